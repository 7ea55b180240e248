"""The run's times: durations by the clock that never jumps, every time shown
in one zone, whatever zone a job file or a script sets and however the wall
clock steps."""
import datetime
import json
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

from halvo.reporter.store import Store

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OVERRIDE = os.path.join(ROOT, "examples", "halvo_config.yaml")
START = datetime.datetime(2026, 12, 18, 9, 44, 39)


def spans(tree):
    """(id, start, stop, run time) of the suite and every task and section."""
    def walk(node, name):
        start, stop = (datetime.datetime.fromisoformat(node[key]) for key in ("starttime", "stoptime"))
        yield name, start, stop, node["runtime"]
        for child in node.get("tasks", []) + node["sections"]:
            yield from walk(child, child["id"])
    return list(walk(tree, "suite"))


def assert_one_timeline(found, took):
    """Stops after starts, run times that are the spans, children in their parents' spans, the whole run `took`."""
    (_, suite_start, suite_stop, suite_runtime), *nested = found
    assert 0 <= suite_runtime <= took, found
    for name, start, stop, runtime in found:
        assert stop >= start and (stop - start).total_seconds() == pytest.approx(runtime, abs=1e-5), name
    for name, start, stop, _ in nested:
        assert suite_start <= start <= stop <= suite_stop, name


# The wall-clock time the records of the job process carry after its first (the
# run's start), for a run whose shared clock moves on by 2 s in all.
@pytest.mark.parametrize("later", [
    lambda at: START - datetime.timedelta(hours=11) + at,  # the job file's own zone, 11 h behind
    lambda at: START + datetime.timedelta(hours=14) + at,  # 14 h ahead
    lambda at: START - datetime.timedelta(hours=1) + at,  # the wall clock set back an hour
], ids=["zone behind", "zone ahead", "wall clock stepped back"])
def test_times_follow_the_shared_clock(later):
    store = Store()
    clock = 5000.0

    def record(op, at, **fields):
        when = START if op == "start_testsuite" else later(datetime.timedelta(seconds=at))
        store.record(op, 1, when.isoformat(), fields, clock + at)

    record("start_testsuite", 0, name="job")
    record("start_task", 0.5, id="t", name="t", testscript="s.py")
    record("start_section", 0.75, id="tc", type="Testcase")
    record("stop_section", 1.25, id="tc", result="passed")
    record("stop_task", 1.5, id="t", result="passed")
    record("stop_testsuite", 2)
    found = spans(store.tree())
    assert_one_timeline(found, took=2)
    assert [(name, runtime) for name, _, _, runtime in found] == [("suite", 2), ("t", 1), ("tc", 0.5)]
    assert found[0][1] == START


# POSIX zones: "UTC+11" is 11 hours behind UTC, "UTC-14" 14 hours ahead.
@pytest.mark.parametrize("zone", ["UTC+11", "UTC-14"])
def test_job_file_in_a_zone_of_its_own(tmp_path, zone):
    script = tmp_path / "quick.py"
    script.write_text("from halvo import qintal\n\n\nclass Quick(qintal.Testcase):\n"
                      "    @qintal.test\n    def check(self):\n        pass\n")
    job = tmp_path / "job.py"
    job.write_text("import os\nimport time\nfrom halvo.brevin import run\n\n"
                   "os.environ['TZ'] = %r\ntime.tzset()\n\n\ndef main():\n    run(%r, taskid='quick')\n"
                   % (zone, str(script)))
    started = time.monotonic()
    result = subprocess.run([sys.executable, "-m", "halvo.cli.main", "run", "job", str(job), "--halvo-configuration",
                             OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail", "--no-archive"],
                            env=dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"], TZ="UTC"),
                            capture_output=True, text=True, timeout=300)
    took = time.monotonic() - started
    assert result.returncode == 0, result.stdout + result.stderr
    run_dir = re.search(r"^Run directory: (.*)$", result.stdout, re.M).group(1)
    with open(os.path.join(run_dir, "results.json"), encoding="utf-8") as stream:
        assert_one_timeline(spans(json.load(stream)), took)
    suite = ET.parse(os.path.join(run_dir, "ResultsReport.xml")).getroot().find("testsuite")
    start, stop = (datetime.datetime.fromisoformat(suite.get(key)) for key in ("starttime", "stoptime"))
    assert stop >= start and 0 <= float(suite.get("runtime")) <= took
    elapsed = float(re.search(r"Elapsed time : (\S+)", result.stdout).group(1))
    assert 0 <= elapsed <= took
