"""The end of a run writes what the user would lose first: the result files, the rerun file
and the archive are there before the mail goes out, so a run stopped during the mail (a
container's stop: SIGTERM, then SIGKILL 10 s later; or a second signal, the fast exit) keeps them. Real runs, a real relay."""
import os
import select
import signal
import socket
import subprocess
import sys
import time
import zipfile

import pytest

from test_command_line import EXAMPLES
from test_run_outcomes import job_file

PASSING = os.path.join(EXAMPLES, "scripts", "passing.py")
CONFIG = """\
email:
  subject: "end order {runtime.job.name}"
  smtp:
    host: 127.0.0.1
    port: %d
    timeout: 120
report:
  xml: True
"""


@pytest.mark.parametrize("stop", ["SIGTERM, SIGKILL 10 s later", "SIGTERM twice"])
def test_a_run_stopped_during_the_mail_keeps_its_files(tmp_path, stop):
    # A relay that takes the connection and never says a word.
    relay = socket.socket()
    relay.bind(("127.0.0.1", 0))
    relay.listen(8)
    config = tmp_path / "config.yaml"
    config.write_text(CONFIG % relay.getsockname()[1])
    runs, archives = tmp_path / "runs", tmp_path / "archives"
    job = job_file(tmp_path, "run(%r, taskid='one')" % PASSING)
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    environment["PYTHONPATH"] = os.environ["BREVIN_STAGE"]
    process = subprocess.Popen(
        [sys.executable, "-m", "halvo.cli.main", "run", "job", job, "--halvo-configuration", str(config),
         "--runs-dir", str(runs), "--archive-dir", str(archives), "--mail-to", "ops@example.test"],
        env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert select.select([relay], [], [], 120)[0], "the run never tried to send its mail"
        held, _ = relay.accept()
        process.send_signal(signal.SIGTERM)
        if stop == "SIGTERM twice":
            time.sleep(1.5)  # a second or more later: the fast exit
            process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)  # what a container's stop does after its grace
            process.wait(timeout=30)
        held.close()
    finally:
        relay.close()
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)

    (run_dir,) = runs.glob("run.*")
    assert {"results.json", "ResultsReport.xml", "rerun.results"} <= set(os.listdir(run_dir))
    (archive,) = archives.glob("*.zip")
    with zipfile.ZipFile(archive) as zipped:
        assert {"results.json", "ResultsReport.xml", "rerun.results"} <= set(zipped.namelist())


# One task of many one-line testcases: the end of a big run.
MANY_CASES = """\
import logging

from halvo import qintal

log = logging.getLogger(__name__)


def check(self):
    log.info("checked %s", type(self).__name__)


for number in range({count}):
    name = "Case%06d" % number
    globals()[name] = type(name, (qintal.Testcase,), {{"__module__": __name__, "check": qintal.test(check)}})
"""
RERUN_FILES = ("results.json", "ResultsReport.xml", "rerun.results")
OPTIONAL_REPORTS = ("TaskLog.job.html", "tolvi.xml")
# The README's bound of the end after a request, with room for a loaded machine.
END_BOUND = 10 + 10


@pytest.mark.parametrize("cases, signalled", [(50000, False), (20000, True)],
                         ids=["whole end", "SIGTERM as the HTML page starts"])
def test_a_big_run_writes_what_a_rerun_needs_before_the_optional_reports(tmp_path, cases, signalled):
    script = tmp_path / "many_cases.py"
    script.write_text(MANY_CASES.format(count=cases))
    job = job_file(tmp_path, "run(%r, taskid='big')" % str(script))
    runs, archives = tmp_path / "runs", tmp_path / "archives"
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    environment["PYTHONPATH"] = os.environ["BREVIN_STAGE"]
    process = subprocess.Popen(
        [sys.executable, "-m", "halvo.cli.main", "run", "job", job, "--halvo-configuration",
         os.path.join(EXAMPLES, "halvo_config.yaml"), "--runs-dir", str(runs), "--archive-dir", str(archives),
         "--no-mail", "--tolvi", "--pagrivel"],
        env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        present_at_the_signal = None
        for line in process.stdout:
            if b"Generating HTML report file" in line and signalled:
                (run_dir,) = runs.glob("run.*")
                present_at_the_signal = {name for name in RERUN_FILES if (run_dir / name).exists()}
                process.send_signal(signal.SIGTERM)
                signalled_at = time.monotonic()
                break
        output = process.stdout.read().decode("utf-8", "replace")
        status = process.wait(timeout=300)
        ended_after = time.monotonic() - signalled_at if signalled else None
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=30)

    (run_dir,) = runs.glob("run.*")
    if signalled:
        assert status == 128 + signal.SIGTERM, output[-3000:]
        assert present_at_the_signal == set(RERUN_FILES)
        assert ended_after < END_BOUND, output[-3000:]
    else:
        assert status == 0, output[-3000:]
    written = {name: (run_dir / name).stat().st_mtime_ns for name in RERUN_FILES + OPTIONAL_REPORTS
               if (run_dir / name).exists()}
    assert set(RERUN_FILES) <= set(written), output[-3000:]
    reports = [written[name] for name in OPTIONAL_REPORTS if name in written]
    assert signalled or len(reports) == len(OPTIONAL_REPORTS), output[-3000:]
    assert all(written[name] < report for name in RERUN_FILES for report in reports)
    rerun = (run_dir / "rerun.results").read_text(encoding="utf-8")
    assert rerun.count("result: PASSED") == cases
    (archive,) = archives.glob("*.zip")
    with zipfile.ZipFile(archive) as zipped:
        assert set(RERUN_FILES) <= set(zipped.namelist())
