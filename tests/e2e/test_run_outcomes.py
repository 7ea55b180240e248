"""What a run reports survives: unfinished tasks, a dead report server, shared ids,
many tasks, and the run's own files and folders. Real runs of the halvo command."""
import json
import os
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import psutil
import pytest
import yaml
from test_command_line import EXAMPLES, OVERRIDE, ROOT, halvo, halvo_command, halvo_environment, read, run_dir_of

SCRIPTS = os.path.join(EXAMPLES, "scripts")
TESTBED = os.path.join(EXAMPLES, "testbed.yaml")


def job_file(tmp_path, body, name="job.py"):
    path = tmp_path / name
    path.write_text("import os\nfrom halvo.brevin import Task, run\n\ndef main():\n" +
                    "".join("    %s\n" % line for line in body.splitlines()))
    return str(path)


def archive_of(result):
    (line,) = [line for line in result.stdout.splitlines() if line.startswith("Archive: ")]
    return line[len("Archive: "):]


def test_killed_task_is_aborted_everywhere_and_rerun_from_the_archive(tmp_path):
    runs = str(tmp_path / "runs")
    common = ["--testbed-file", TESTBED, "--halvo-configuration", OVERRIDE, "--runs-dir", runs, "--no-mail"]
    result = halvo(os.path.join(EXAMPLES, "jobs", "demo_job.py"), *common, "--tolvi", "--pagrivel")
    assert result.returncode == 1, result.stdout + result.stderr
    run_dir = run_dir_of(result)
    reason = "exceeded max runtime of 2 s"

    # Console summary and mail counts.
    assert "1 aborted" in result.stdout and "did not finish: overrun (%s)" % reason in result.stdout
    assert "    Aborted    : 1" in result.stdout
    # The result tree: the task and the testcase it cut off, with stop times.
    tree = json.loads(read(run_dir, "results.json"))
    (overrun,) = [task for task in tree["tasks"] if task["id"] == "overrun"]
    (soak,) = overrun["sections"]
    for node in (overrun, soak, soak["sections"][0]):
        assert (node["result"], node["reason"]) == ("aborted", reason) and node["stoptime"], node["id"]
    assert tree["summary"]["aborted"] == 1
    assert ET.parse(os.path.join(run_dir, "ResultsReport.xml")).getroot().find("aborted").text == "1"
    # The rerun file selects it by default.
    rerun = yaml.safe_load(read(run_dir, "rerun.results"))
    assert rerun["overrun"]["result"] == "ABORTED" and rerun["overrun"]["testcases"][0]["result"] == "ABORTED"
    # JUnit: not a clean suite, and one case names the reason.
    suites = {suite.get("name"): suite for suite in ET.parse(os.path.join(run_dir, "tolvi.xml")).getroot()}
    overrun_suite = suites["5_overrun.py"]
    assert overrun_suite.get("errors") == "2"
    assert overrun_suite[-1].get("name") == "002_task_aborted"
    assert overrun_suite[-1].find("error").get("message") == "Task aborted: " + reason
    # The HTML log page.
    page = read(run_dir, "TaskLog.demo_job.html")
    assert "Did not finish: " + reason in page and "None" not in page

    again = halvo(os.path.join(EXAMPLES, "jobs", "demo_job.py"), *common, "--rerun-file", archive_of(result))
    started = [line.rsplit(": ", 1)[1] for line in again.stdout.splitlines() if "Starting task execution" in line]
    assert sorted(started) == ["erroring", "failing", "overrun"], again.stdout


def test_task_whose_script_cannot_be_loaded_is_rerun(tmp_path):
    broken = tmp_path / "broken.py"
    broken.write_text("def oops(:\n")
    job = job_file(tmp_path, "run(%r, taskid='broken')\nrun(%r, taskid='fine')"
                   % (str(broken), os.path.join(SCRIPTS, "passing.py")))
    common = ["--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail", "--tolvi"]
    result = halvo(job, *common)
    run_dir = run_dir_of(result)
    rerun = yaml.safe_load(read(run_dir, "rerun.results"))
    assert rerun["broken"] == {"result": "ERRORED", "testcases": [], "testscript": str(broken)}
    (suite,) = [s for s in ET.parse(os.path.join(run_dir, "tolvi.xml")).getroot() if s.get("name") == "1_broken.py"]
    assert suite.get("errors") == "1" and "Caught error" in suite[0].find("error").get("message")

    again = halvo(job, *common, "--rerun-file", os.path.join(run_dir, "rerun.results"))
    assert "Starting task execution: broken" in again.stdout
    assert "Starting task execution: fine" not in again.stdout


def test_tasks_sharing_an_id_keep_both_entries(tmp_path):
    script = tmp_path / "check.py"
    script.write_text("from halvo import qintal\n\nclass Check(qintal.Testcase):\n    @qintal.test\n"
                      "    def check(self, fail=False):\n        assert not fail\n")
    job = job_file(tmp_path, "run(%r, taskid='same', fail=True)\nrun(%r, taskid='same')" % (str(script), str(script)))
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail",
                   "--no-archive")
    run_dir = run_dir_of(result)
    tasks = json.loads(read(run_dir, "results.json"))["tasks"]
    assert [(t["id"], t["fullid"], t["result"]) for t in tasks] == [("same", "same", "failed"),
                                                                    ("same", "same#2", "passed")]
    assert tasks[1]["sections"][0]["fullid"] == "same#2.Check"
    # One key in the rerun file, and the failure of the first is not lost.
    rerun = yaml.safe_load(read(run_dir, "rerun.results"))
    assert rerun["same"]["testcases"] == [{"name": "Check", "result": "FAILED"}, {"name": "Check", "result": "PASSED"}]


def test_killing_the_report_server_keeps_every_finished_result(tmp_path):
    (tmp_path / "nap.py").write_text("import time\nfrom halvo import qintal\n\nclass Nap(qintal.Testcase):\n"
                                     "    @qintal.test\n    def nap(self):\n        time.sleep(0.2)\n")
    job = job_file(tmp_path, "for n in range(200):\n    run(%r, taskid='t%%d' %% n)" % str(tmp_path / "nap.py"))
    command = halvo_command(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                            "--no-mail", "--no-archive")
    job_process = subprocess.Popen(command, env=halvo_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
    try:
        deadline = time.monotonic() + 60
        journal = None
        while time.monotonic() < deadline and not journal:
            found = list((tmp_path / "runs").glob("run.*/results.journal"))
            journal = found and found[0].read_text().count('"stop_task"') >= 3 and found[0]
            time.sleep(0.05)
        assert journal, "no task finished in time"
        (server,) = [p for p in psutil.Process(job_process.pid).children()
                     if "halvo.reporter.server" in " ".join(p.cmdline())]
        server.kill()
        stdout, stderr = job_process.communicate(timeout=120)
    finally:
        if job_process.poll() is None:
            job_process.kill()
            job_process.wait()
    assert job_process.returncode == 1, stdout + stderr
    (line,) = stderr.strip().splitlines()
    assert line.startswith("Run ended early: the report server (pid %d) died: killed by signal 9" % server.pid)
    started = stdout.count("Starting task execution")
    assert started < 200 and stdout.count("Traceback") <= 2  # the job file's error: on screen and in the mail
    # The task refused after the server died is no pass: the summary and the mail say it did not run.
    (summary,) = [line for line in stdout.splitlines() if line.startswith("Tasks: ")]
    assert summary.startswith("Tasks: %d (" % (started + 1)) and "1 not started" in summary, summary
    assert "%d passed" % (started + 1) not in summary
    assert "Total Tasks    : %d (1 failed to run)" % (started + 1) in stdout
    tree = json.loads(read(run_dir_of(subprocess.CompletedProcess(command, 1, stdout, stderr)), "results.json"))
    finished = [task for task in tree["tasks"] if task["result"] == "passed"]
    # Every task that finished before the server died; at most the one running then is incomplete.
    assert len(finished) >= started - 1 and len(tree["tasks"]) <= started


WAITS_FOR_GO = """\
import os
import time

from halvo import qintal


class Wait(qintal.Testcase):
    @qintal.test
    def wait(self, go):
        while not os.path.exists(go):
            time.sleep(0.05)
"""


# The job file holds the server up through a connection that reads no answer
# (tests/reporter/stalling.py): it answers nobody while its process sleeps.
STALL = """\
import sys
sys.path.insert(0, %r)
from stalling import stall
held = stall(runtime.reporter.client.socketpath)""" % os.path.join(ROOT, "tests", "reporter")


@pytest.mark.parametrize("before, action, why", [
    ("", "os.kill(runtime.reporter.server.pid, %d)" % signal.SIGKILL, "died: killed by signal 9"),
    ("", "os.kill(runtime.reporter.server.pid, %d)" % signal.SIGSTOP, "stayed stopped for 10 s"),
    ("from halvo.reporter import watch; watch.SILENCE_BOUND = 2  # every task inherits it", STALL,
     "answered nothing for 2 s")])
def test_a_report_server_lost_beside_running_tasks_loses_no_result(tmp_path, before, action, why):
    # Three tasks are inside their testcase when the server is killed, held
    # stopped or made silent; then they finish. Each started task has one
    # result, the same in every output, and the mail says what the summary says.
    (tmp_path / "wait.py").write_text(WAITS_FOR_GO)
    job = job_file(tmp_path, "\n".join([
        "import signal, time",
        "from halvo.brevin import runtime",
        before,
        "go = %r" % str(tmp_path / "go"),
        "tasks = [Task(%r, taskid='t%%d' %% n, go=go) for n in range(3)]" % str(tmp_path / "wait.py"),
        "for task in tasks:",
        "    task.start()",
        "journal = os.path.join(runtime.directory, 'results.journal')",
        "while open(journal).read().count('start_section') < 6:  # each testcase and its step",
        "    time.sleep(0.05)",
        action,
        "open(go, 'w').close()",
        "for task in tasks:",
        "    task.wait()"]))
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail",
                   "--archive-dir", str(tmp_path / "archives"))
    output = result.stdout + result.stderr
    assert result.returncode == 1, output

    # Said once, in one line; the run's closing line names it again.
    (line,) = result.stderr.splitlines()
    server = int(line.split("(pid ")[1].split(")")[0])
    lost = "the report server (pid %d) %s" % (server, why)
    assert line.startswith("Run ended early: " + lost)
    (said,) = [text for text in result.stdout.splitlines()
               if "the report server (pid" in text and "Run ended early" not in text]
    assert lost in said and "Traceback" not in output
    assert not psutil.pid_exists(server) or psutil.Process(server).status() == psutil.STATUS_ZOMBIE
    # The mail opens with the summary's line and names the tasks that ran at the loss.
    mail = result.stdout[result.stdout.index("Run Ended Early"):]
    assert mail.splitlines()[2] == line + "."  # under the title's frame
    incomplete = "Tasks whose results may be incomplete (their outcome is kept; testcases they reported after " \
                 "the loss are missing): "
    (tasks,) = [text[len(incomplete):] for text in mail.splitlines() if text.startswith(incomplete)]
    assert sorted(tasks.split(", ")) == ["t0", "t1", "t2"]

    run_dir = run_dir_of(result)
    assert "Tasks: 3 (3 passed)" in result.stdout
    assert "Total Tasks    : 3" in result.stdout and "    Passed     : 3" in result.stdout
    assert "    TOTAL      : 3" in result.stdout
    tree = json.loads(read(run_dir, "results.json"))
    assert sorted((task["id"], task["result"]) for task in tree["tasks"]) == [("t0", "passed"), ("t1", "passed"),
                                                                             ("t2", "passed")]
    for task in tree["tasks"]:
        # Its testcase was open when the server was lost and ended unheard: missing, not given the task's result.
        assert task["sections"] == [] and task["stoptime"] and not task.get("reason"), task["id"]
    assert (tree["summary"]["passed"], tree["summary"]["total"]) == (3, 3)
    assert ET.parse(os.path.join(run_dir, "ResultsReport.xml")).getroot().find("passed").text == "3"
    rerun = yaml.safe_load(read(run_dir, "rerun.results"))
    assert rerun == {"t%d" % n: {"result": "PASSED", "testcases": [], "testscript": str(tmp_path / "wait.py")}
                     for n in range(3)}
    assert archive_of(result)


def test_many_sequential_tasks_hold_no_descriptor_each(tmp_path):
    count = 2000
    (tmp_path / "empty.py").write_text("")
    body = ("fds = []\n"
            "for n in range(%d):\n"
            "    run(%r, taskid='t%%d' %% n)\n"
            "    if n in (99, %d):\n"
            "        fds.append(len(os.listdir('/proc/self/fd')))\n"
            "open(%r, 'w').write(repr(fds))" % (count, str(tmp_path / "empty.py"), count - 1,
                                                  str(tmp_path / "fds")))
    job = job_file(tmp_path, body)
    environment = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"])
    command = ("ulimit -n 256 && exec %s -m halvo.cli.main run job %s --halvo-configuration %s --runs-dir %s "
               "--no-mail --no-archive --loglevel WARNING" % (sys.executable, job, OVERRIDE, tmp_path / "runs"))
    result = subprocess.run(["bash", "-c", command], env=environment, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "Tasks: %d (%d passed)" % (count, count) in result.stdout
    after_100, after_all = eval((tmp_path / "fds").read_text())
    assert after_all <= after_100 + 2, (after_100, after_all)


def test_archive_that_cannot_be_written_is_one_line_and_not_named(tmp_path):
    # The job file puts a file where the archive folder would be made.
    blocker = tmp_path / "archives"
    job = job_file(tmp_path, "open(%r, 'w').write('in the way')" % str(blocker))
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail",
                   "--archive-dir", str(blocker))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Archive: " not in result.stdout
    (line,) = result.stderr.strip().splitlines()
    assert line.startswith("Archive not written: cannot write the archive %s/" % blocker)
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".part")]


@pytest.mark.parametrize("case", ["missing testbed file", "testbed file is a folder", "testbed file is not YAML",
                                  "runs folder under a file", "archive folder is a file",
                                  "archive folder leads into a run"])
def test_user_errors_found_before_the_run_are_one_line(tmp_path, case):
    job = job_file(tmp_path, "pass")
    runs = tmp_path / "runs"
    args = [job, "--halvo-configuration", OVERRIDE, "--no-mail"]
    if case == "missing testbed file":
        args += ["--testbed-file", str(tmp_path / "none.yaml")]
    elif case == "testbed file is a folder":
        args += ["--testbed-file", str(tmp_path)]
    elif case == "testbed file is not YAML":
        (tmp_path / "testbed.yaml").write_text("devices:\n  edge1: {os: iosxe\n  edge2: {}\n")
        args += ["--testbed-file", str(tmp_path / "testbed.yaml")]
    elif case == "runs folder under a file":
        (tmp_path / "file").write_text("")
        runs = tmp_path / "file" / "runs"
    elif case == "archive folder is a file":
        (tmp_path / "archives").write_text("")
        args += ["--archive-dir", str(tmp_path / "archives")]
    else:
        other = tmp_path / "elsewhere" / "run.other"
        other.mkdir(parents=True)
        (other / "results.journal").write_text("")
        (tmp_path / "archives").symlink_to(other)
        args += ["--archive-dir", str(tmp_path / "archives")]
    result = halvo(*args, "--runs-dir", str(runs))
    assert result.returncode == 2, result.stdout + result.stderr
    (line,) = result.stderr.strip().splitlines()
    assert line.startswith("halvo run job: error: ")
    if case == "testbed file is not YAML":
        assert "'%s' is not valid YAML: line 3, column 8: " % (tmp_path / "testbed.yaml") in line
    assert not runs.exists()


def test_script_name_not_in_the_file_system_encoding_is_kept_for_the_rerun(tmp_path):
    raw = os.path.join(os.fsencode(str(tmp_path)), b"check\xff.py")
    with open(raw, "w") as stream:
        stream.write("from halvo import qintal\n\nclass Check(qintal.Testcase):\n    @qintal.test\n"
                     "    def check(self):\n        assert False\n")
    job = job_file(tmp_path, "run(os.fsdecode(%r), taskid='odd')" % raw)
    common = ["--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail"]
    result = halvo(job, *common)
    assert result.returncode == 1 and "Tasks: 1 (1 failed)" in result.stdout, result.stdout + result.stderr
    assert "Not written" not in result.stdout and "Traceback" not in result.stderr
    run_dir = run_dir_of(result)
    rerun = yaml.safe_load(read(run_dir, "rerun.results"))
    assert os.fsencode(rerun["odd"]["testscript"]) == raw

    again = halvo(job, *common, "--rerun-file", archive_of(result))
    assert "Starting task execution: odd" in again.stdout and "Tasks: 1 (1 failed)" in again.stdout, again.stdout


@pytest.mark.parametrize("limit, count", [(64, 30), (128, 40)])
def test_a_run_short_of_descriptors_ends_with_its_files_and_summary(tmp_path, limit, count):
    # The job file starts tasks until no descriptor is left and keeps what it
    # took: it meets the lack (its error names it), and the run still ends its
    # tasks and writes its files.
    import resource

    (tmp_path / "nap.py").write_text("import time\nfrom halvo import qintal\n\nclass Nap(qintal.Testcase):\n"
                                     "    @qintal.test\n    def nap(self):\n        time.sleep(0.3)\n")
    job = job_file(tmp_path, "\n".join([
        "tasks = [Task(%r, taskid='t%%d' %% n) for n in range(%d)]" % (str(tmp_path / "nap.py"), count),
        "try:",
        "    for task in tasks:",
        "        task.start()",
        "finally:",
        "    while True:  # every descriptor left, never given back",
        "        try:",
        "            os.open(os.devnull, os.O_RDONLY)",
        "        except OSError:",
        "            break",
        "for task in tasks:",
        "    task.wait()"]))
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail",
                   "--archive-dir", str(tmp_path / "archives"),
                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    output = result.stdout + result.stderr
    assert result.returncode == 1, output
    assert "OSError: [Errno 24] Too many open files" in result.stdout
    assert "the report server (pid" not in output and result.stderr == "", output
    run_dir = run_dir_of(result)
    tree = json.loads(read(run_dir, "results.json"))
    started = len(tree["tasks"])
    assert 0 < started < count and all(task["result"] for task in tree["tasks"])
    (summary,) = [line for line in result.stdout.splitlines() if line.startswith("Tasks: ")]
    assert summary.startswith("Tasks: %d (" % count) and "%d not started" % (count - started) in summary
    assert os.path.exists(os.path.join(run_dir, "ResultsReport.xml")) and archive_of(result)


@pytest.mark.parametrize("limit", [24, 32])
def test_a_process_allowed_few_descriptors_runs_its_tasks(tmp_path, limit):
    # What the run holds back for its end never keeps it from starting a task.
    import resource

    passing = os.path.join(SCRIPTS, "passing.py")
    job = job_file(tmp_path, "run(%r, taskid='one')\nrun(%r, taskid='two')" % (passing, passing))
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail",
                   "--archive-dir", str(tmp_path / "archives"),
                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr
    assert "Tasks: 2 (2 passed)" in result.stdout and "Traceback" not in result.stdout + result.stderr
    tasks = json.loads(read(run_dir_of(result), "results.json"))["tasks"]
    assert [(task["id"], task["result"]) for task in tasks] == [("one", "passed"), ("two", "passed")]


TWO_CASES = WAITS_FOR_GO + """

class Second(qintal.Testcase):
    @qintal.test
    def second(self):
        time.sleep(0.1)
"""


@pytest.mark.parametrize("signalled", [False, True])
def test_a_frozen_report_server_leaves_one_result_per_task_everywhere(tmp_path, signalled):
    # Tasks run four at a time when the server freezes for good (a hung disk, a
    # freezer): it answers nobody and no kill ends it (here: it is held up by a
    # connection that reads no answer, and the job process's kills of it do
    # not land). Every started task still has one result, the same in every
    # output; after a SIGTERM no wait for the server outlasts its bound.
    (tmp_path / "two.py").write_text(TWO_CASES)
    frozen = tmp_path / "frozen"
    job = job_file(tmp_path, "\n".join([
        "import signal, sys, time",
        "from halvo.brevin import runtime",
        "from halvo.reporter import server, watch",
        "sys.path.insert(0, %r)" % os.path.join(ROOT, "tests", "reporter"),
        "from stalling import stall",
        "" if signalled else "watch.SILENCE_BOUND, watch.DEATH_TIMEOUT, server.STOP_TIMEOUT = 2, 1, 1",
        "kill, frozen = os.kill, runtime.reporter.server.pid",
        "def stuck(pid, signum):",
        "    if pid != frozen or signum not in (signal.SIGTERM, signal.SIGKILL):",
        "        kill(pid, signum)",
        "for chunk in range(5):",
        "    tasks = [Task(%r, taskid='t%%d' %% (4 * chunk + n), go=%r if chunk == 1 else '/') for n in range(4)]"
        % (str(tmp_path / "two.py"), str(frozen)),
        "    for task in tasks:",
        "        task.start()",
        "    if chunk == 1:  # once each of these tasks is inside its first testcase",
        "        journal = os.path.join(runtime.directory, 'results.journal')",
        "        while open(journal).read().count('start_section') < 24:",
        "            time.sleep(0.01)",
        "        sys.modules['stalling'].held = stall(runtime.reporter.client.socketpath)  # for good",
        "        os.kill = stuck",
        "        open(%r, 'w').close()" % str(frozen),
        "    for task in tasks:",
        "        task.wait()"]))
    command = halvo_command(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                            "--no-mail", "--archive-dir", str(tmp_path / "archives"))
    job_process = subprocess.Popen(command, env=halvo_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
    try:
        deadline = time.monotonic() + 120
        while not frozen.exists():
            assert time.monotonic() < deadline and job_process.poll() is None, "the server was never frozen"
            time.sleep(0.05)
        if signalled:
            job_process.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        stdout, stderr = job_process.communicate(timeout=120)
        ended = time.monotonic() - sent
    finally:
        if job_process.poll() is None:
            job_process.kill()
            job_process.wait()
    output = stdout + stderr
    assert job_process.returncode == (143 if signalled else 1), output
    assert "Traceback" not in stderr
    why = "answered nothing within 2 s after SIGTERM" if signalled else "answered nothing for 2 s"
    assert "Run ended early: the report server (pid %d) %s" % (frozen_pid(stderr), why) in stderr
    if signalled:
        # Each wait for the server after the request is bounded (2 s): the
        # ending of the tasks, the lost server's and the report files fit well
        # within this; before, the end waited 10 s more for the server to die.
        assert ended < 8, output

    run_dir = run_dir_of(subprocess.CompletedProcess(command, job_process.returncode, stdout, stderr))
    tree = json.loads(read(run_dir, "results.json"))
    results = {task["id"]: task["result"] for task in tree["tasks"]}
    assert len(results) == len(tree["tasks"]) >= 8 and None not in results.values(), results
    (summary,) = [line for line in stdout.splitlines() if line.startswith("Tasks: ")]
    counted = {}
    for result in results.values():
        counted[result] = counted.get(result, 0) + 1
    for result, number in counted.items():
        assert "%d %s" % (number, result) in summary, (summary, counted)
    xml = ET.parse(os.path.join(run_dir, "ResultsReport.xml")).getroot()
    for result in ("passed", "failed", "aborted", "errored", "total"):
        assert int(xml.find(result).text) == tree["summary"][result], result
    rerun = yaml.safe_load(read(run_dir, "rerun.results"))
    assert set(rerun) == set(results)
    for task, entry in rerun.items():
        assert entry.get("result", results[task].upper()) == results[task].upper(), (task, entry)
        assert all(case["result"] for case in entry["testcases"]), (task, entry)


def frozen_pid(stderr):
    return int(stderr.split("the report server (pid ")[1].split(")")[0])
