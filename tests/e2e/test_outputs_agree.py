"""Every output of a run tells the same truth: tasks the run ended, tasks that
never started, sections cut off, scripts that break at import. Real runs of
the halvo command."""
import json
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET

import psutil
import pytest
import yaml
from test_command_line import OVERRIDE, halvo, read, run_dir_of

from halvo.reporter import journal

# A test that waits on a tool with a time-out of its own: the run kills the
# tool at the task's limit, the wait returns and the script goes on to pass.
TOOL_SCRIPT = """
import subprocess
from halvo import qintal


class Tool(qintal.Testcase):
    @qintal.test
    def wait_for_tool(self):
        subprocess.run(["sleep", "100"], timeout=60)
"""

# A fork bomb bounded by depth: every process waits for its children, so the
# root returns (and passes) once the run has killed the leaves.
BOMB_SCRIPT = """
import os
import time
from halvo import qintal


def grow(depth):
    if depth == 0:
        time.sleep(100)
        return
    children = []
    for _ in range(2):
        pid = os.fork()
        if pid == 0:
            grow(depth - 1)
            os._exit(0)
        children.append(pid)
    for pid in children:
        os.waitpid(pid, 0)


class Bomb(qintal.Testcase):
    @qintal.test
    def bomb(self):
        grow(4)
"""

# The job keeps what each task's `result` reads in the job process.
LIMITED_JOB = """
import json
import os
from halvo.brevin import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    results = {}
    for number in range(%(tasks)d):
        task = Task(os.path.join(HERE, "script.py"), taskid="limited%%d" %% number)
        task.start()
        try:
            task.wait(%(limit)d)
        except TimeoutError:
            pass
        results[task.taskid] = str(task.result)
    with open(os.path.join(HERE, "results-in-job.json"), "w") as out:
        json.dump(results, out)
"""


def cases_in(tree):
    return [case for task in tree["tasks"] for case in task["sections"] if case.get("type") == "Testcase"]


@pytest.mark.parametrize("script, tasks, limit", [(TOOL_SCRIPT, 1, 2), (BOMB_SCRIPT, 3, 5)],
                         ids=["tool with its own time-out", "fork bomb"])
def test_task_the_run_ended_is_aborted_whatever_its_script_reported_after(tmp_path, script, tasks, limit):
    (tmp_path / "script.py").write_text(script)
    job = tmp_path / "job.py"
    job.write_text(LIMITED_JOB % {"tasks": tasks, "limit": limit})
    result = halvo(str(job), "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                   "--no-mail", "--no-archive", "--tolvi")
    assert result.returncode == 1, result.stdout + result.stderr
    reason = "exceeded max runtime of %d s" % limit
    assert "Tasks: %d (%d aborted; did not finish: " % (tasks, tasks) in result.stdout
    assert "    Passed     : 0" in result.stdout and "    Aborted    : %d" % tasks in result.stdout

    in_job = json.loads((tmp_path / "results-in-job.json").read_text())
    assert set(in_job.values()) == {"aborted"}
    run_dir = run_dir_of(result)
    tree = json.loads(read(run_dir, "results.json"))
    assert {(task["result"], task["reason"]) for task in tree["tasks"]} == {("aborted", reason)}
    assert {case["result"] for case in cases_in(tree)} == {"aborted"}
    assert (tree["summary"]["passed"], tree["summary"]["aborted"]) == (0, tasks)
    report = ET.parse(os.path.join(run_dir, "ResultsReport.xml")).getroot()
    assert (report.find("passed").text, report.find("aborted").text) == ("0", str(tasks))
    rerun = yaml.safe_load(read(run_dir, "rerun.results"))
    assert {entry["result"] for entry in rerun.values()} == {"ABORTED"}
    junit = ET.parse(os.path.join(run_dir, "tolvi.xml")).getroot()
    assert sum(int(suite.get("errors")) for suite in junit) >= tasks


SOAK_SCRIPT = """
import logging
import time
from halvo import qintal

log = logging.getLogger("soak")


class Soak(qintal.Testcase):
    @qintal.test
    def soak(self):
        log.info("soaking the link now")
        time.sleep(100)
"""


def test_section_cut_off_by_the_time_limit_shows_its_log(tmp_path):
    script = tmp_path / "soak.py"
    script.write_text(SOAK_SCRIPT)
    job = tmp_path / "job.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n    run(%r, taskid='soak', max_runtime=2)\n"
                   % str(script))
    result = halvo(str(job), "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                   "--no-mail", "--no-archive", "--pagrivel")
    assert result.returncode == 1, result.stdout + result.stderr
    run_dir = run_dir_of(result)

    def logged(section):
        logs = section["logs"]
        with open(logs["file"], "rb") as log:
            log.seek(logs["begin"])
            return log.read(logs["size"]).decode()

    (task,) = json.loads(read(run_dir, "results.json"))["tasks"]
    (case,) = task["sections"]
    (step,) = case["sections"]
    assert step["result"] == "aborted" and "soaking the link now" in logged(step) and "soaking" in logged(case)
    assert "soaking the link now" in read(run_dir, "TaskLog.job.html")
    # A rebuild from the journal closes the slice alike.
    rebuilt = journal.replay(os.path.join(run_dir, journal.JOURNAL_FILE)).tree()
    assert rebuilt["tasks"][0]["sections"][0]["sections"][0]["logs"] == step["logs"]


# A script that keeps a clock of its own: it sets its time zone in its first
# testcase (as for matching a device's clock) or once the run has cut the
# second one (the wall clock stepping back, as at the autumn change). The cut
# one ignores the run's terminate signal and, once the run has killed its
# tool, goes on to pass within the grace; so does the third.
ZONED_SCRIPT = """
import os
import signal
import subprocess
import time
from halvo import qintal


def set_zone(zone):
    if zone:
        os.environ["TZ"] = zone
        time.tzset()


class BeforeTheLimit(qintal.Testcase):
    @qintal.test
    def quick(self):
        set_zone(%(at_start)r)


class CutByTheLimit(qintal.Testcase):
    @qintal.test
    def wait_for_tool(self):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        subprocess.run(["sleep", "100"], timeout=60)
        set_zone(%(after_cut)r)


class AfterTheCut(qintal.Testcase):
    @qintal.test
    def quick(self):
        pass
"""


# POSIX zones: "UTC+12" is 12 hours behind UTC, "UTC-14" 14 hours ahead.
@pytest.mark.parametrize("job_zone, at_start, after_cut", [("UTC+12", "UTC-14", None), ("UTC-12", None, "UTC+14")],
                         ids=["script's zone a day ahead of the job's", "script's clock a day back after the cut"])
def test_sections_are_cut_off_by_the_shared_clock_not_the_wall_clock(tmp_path, job_zone, at_start, after_cut):
    script = tmp_path / "zoned.py"
    script.write_text(ZONED_SCRIPT % {"at_start": at_start, "after_cut": after_cut})
    job = tmp_path / "job.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n    run(%r, taskid='zoned', max_runtime=2)\n"
                   % str(script))
    result = halvo(str(job), "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                   "--no-mail", "--no-archive", env={"TZ": job_zone})
    assert result.returncode == 1, result.stdout + result.stderr
    run_dir = run_dir_of(result)
    with open(os.path.join(run_dir, journal.JOURNAL_FILE), encoding="utf-8") as kept:
        records = [json.loads(line) for line in kept]
    # The script did report the cut test passed, after the run had ended it.
    assert [record["fields"]["result"] for record in records
            if record["op"] == "stop_section" and record["fields"]["id"] == "wait_for_tool"] == ["passed"]

    def outcome(tree):
        (task,) = tree["tasks"]
        return task["result"], [(case["id"], case["result"], case["sections"][0]["result"])
                                for case in task["sections"]]

    expected = ("aborted", [("BeforeTheLimit", "passed", "passed"), ("CutByTheLimit", "aborted", "aborted"),
                            ("AfterTheCut", "aborted", "aborted")])
    assert outcome(json.loads(read(run_dir, "results.json"))) == expected
    # A rebuild from the journal, by a process in yet another zone, comes to the same.
    rebuilt = subprocess.run([sys.executable, "-m", "halvo.reporter", run_dir], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"], TZ="UTC"), timeout=60)
    assert rebuilt.returncode == 0, rebuilt.stderr
    assert outcome(json.loads(read(run_dir, "results.json"))) == expected


def test_script_that_fails_at_import_has_its_log_and_its_error_on_the_page(tmp_path):
    broken = tmp_path / "broken.py"
    broken.write_text("import no_such_module_here\n")
    quiet = tmp_path / "quiet.py"
    quiet.write_text("# no testcases yet: nothing is logged\n")
    job = tmp_path / "job.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n    run(%r, taskid='broken')\n"
                   "    run(%r, taskid='quiet')\n" % (str(broken), str(quiet)))
    result = halvo(str(job), "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                   "--no-mail", "--no-archive", "--pagrivel")
    assert result.returncode == 1, result.stdout + result.stderr
    run_dir = run_dir_of(result)
    tasks = {task["id"]: task for task in json.loads(read(run_dir, "results.json"))["tasks"]}
    assert set(tasks) == {"broken", "quiet"}
    # Every log a record names is there; the broken script's says why it broke.
    for task in tasks.values():
        assert task["logfile"] is None or os.path.isfile(task["logfile"]), task["id"]
    assert tasks["broken"]["logfile"] == os.path.join(run_dir, "TaskLog.broken")
    assert "No module named 'no_such_module_here'" in read(run_dir, "TaskLog.broken")
    # The page shows the error of the task that ended before its first section, escaped.
    page = read(run_dir, "TaskLog.job.html")
    assert "No module named &#39;no_such_module_here&#39;" in page and "&lt;module&gt;" in page


# main() returns while a thread it started goes on starting tasks, one at a time.
THREAD_JOB = """
import os
import threading
import time
from halvo.brevin import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def keep_starting():
    number = 0
    while True:
        Task(os.path.join(HERE, "quick.py"), taskid="quick%d" % number).start()
        number += 1
        time.sleep(0.05)


def main():
    threading.Thread(target=keep_starting).start()  # the interpreter waits for it at exit
    time.sleep(1)
"""


def test_tasks_started_after_the_job_file_ended_are_refused_and_outputs_agree(tmp_path):
    (tmp_path / "quick.py").write_text("from halvo import qintal\n\n\nclass Quick(qintal.Testcase):\n"
                                       "    @qintal.test\n    def quick(self):\n        pass\n")
    job = tmp_path / "job.py"
    job.write_text(THREAD_JOB)
    result = halvo(str(job), "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                   "--no-mail", "--no-archive", "--tolvi")
    assert "not started: the job file has ended" in result.stdout + result.stderr
    (summary,) = [line for line in result.stdout.splitlines() if line.startswith("Tasks: ")]
    counts = dict((name, int(number)) for number, name in
                  (part.split(" ", 1) for part in summary.split(" (", 1)[1].split(";")[0].rstrip(")").split(", ")))
    # Refused before the summary or after it: either way never a result of its own,
    # and the status says what the summary counts.
    not_started = counts.pop("not started", 0)
    assert not_started <= 1
    # (a task still running when the job file ended is aborted by the run: that fails it too)
    assert result.returncode == int(bool(not_started or set(counts) - {"passed"})), result.stdout + result.stderr
    run_dir = run_dir_of(result)
    tree = json.loads(read(run_dir, "results.json"))
    in_tree = {}
    for task in tree["tasks"]:
        in_tree[task["result"]] = in_tree.get(task["result"], 0) + 1
    assert counts == in_tree
    started = sum(counts.values())
    assert int(summary.split()[1]) == started + not_started
    assert len(yaml.safe_load(read(run_dir, "rerun.results"))) == started
    assert len(ET.parse(os.path.join(run_dir, "tolvi.xml")).getroot()) == started


# A task whose process no kill of the job process reaches, as one stuck in the
# kernel (a hung disk, a hard network mount): the job file makes its own kills
# of that pid fail, and the job file ends without waiting for the task.
STUCK_JOB = """
import os
import signal

from halvo.brevin import Task, run, tasks

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    stuck = Task(os.path.join(HERE, "script.py"), taskid="stuck")
    stuck.start()
    with open(os.path.join(HERE, "stuck.pid"), "w") as out:
        out.write(str(stuck.pid))
    kill = os.kill

    def kill_unless_stuck(pid, signum):
        if pid == stuck.pid and signum in (signal.SIGTERM, signal.SIGKILL):
            return
        kill(pid, signum)

    os.kill = kill_unless_stuck
    tasks.TASK_KILL_WAIT = 0.5
    run(os.path.join(HERE, "quick.py"), taskid="quick")
"""


def test_a_task_whose_process_cannot_be_ended_is_aborted_in_every_output_and_not_waited_for(tmp_path):
    (tmp_path / "script.py").write_text(SOAK_SCRIPT)
    (tmp_path / "quick.py").write_text("from halvo import qintal\n\n\nclass Quick(qintal.Testcase):\n"
                                       "    @qintal.test\n    def quick(self):\n        pass\n")
    job = tmp_path / "job.py"
    job.write_text(STUCK_JOB)
    try:
        result = halvo(str(job), "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                       "--no-mail", "--no-archive")
    finally:
        pid = int((tmp_path / "stuck.pid").read_text())
        try:  # it died with the job process, or it dies now (a forked task shows the job's command)
            if "halvo.cli.main" in psutil.Process(pid).cmdline():
                os.kill(pid, signal.SIGKILL)
        except psutil.Error:
            pass
    assert result.returncode == 1, result.stdout + result.stderr
    reason = "terminated by the run at the end of the job file; its process could not be ended"
    (summary,) = [line for line in result.stdout.splitlines() if line.startswith("Tasks: ")]
    assert summary == ("Tasks: 2 (1 aborted, 1 passed; did not finish: stuck (%s); process left behind: stuck (pid %d))"
                       % (reason, pid))
    assert "    Passed     : 1" in result.stdout and "    Aborted    : 1" in result.stdout  # the mail
    run_dir = run_dir_of(result)
    assert "Task stuck could not be ended: its process (pid %d) is left behind" % pid in read(run_dir, "JobLog.job")
    tree = json.loads(read(run_dir, "results.json"))
    rebuilt = journal.replay(os.path.join(run_dir, journal.JOURNAL_FILE)).tree()
    for kept in (tree, rebuilt):
        results = {task["id"]: (task["result"], task.get("reason")) for task in kept["tasks"]}
        assert results == {"stuck": ("aborted", reason), "quick": ("passed", None)}
        assert {case["result"] for case in cases_in(kept) if case["id"] != "Quick"} == {"aborted"}
    rerun = yaml.safe_load(read(run_dir, "rerun.results"))
    assert (rerun["stuck"]["result"], rerun["stuck"]["testcases"][0]["result"]) == ("ABORTED", "ABORTED")
