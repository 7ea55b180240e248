"""When the run directory fills up or turns read-only at the end of a run, every step of the end
still runs, each failure is one line, and what was acknowledged can be rebuilt. Real runs on a
small tmpfs or a bind mount (skipped where this process may not mount)."""
import json
import os
import subprocess
import sys
import zipfile

import pytest
from test_command_line import EXAMPLES, OVERRIDE, halvo, run_dir_of
from test_run_outcomes import archive_of, job_file

PASSING = os.path.join(EXAMPLES, "scripts", "passing.py")
FILL = """\
with open(os.path.join(%r, "filler"), "wb") as stream:
    try:
        while True:
            stream.write(bytes(65536))
            stream.flush()
    except OSError:
        pass
import logging
logging.getLogger("job").warning("more than the last page of a log holds: " + "x" * 20000)"""
# A read-only mount of the runs folder over itself: the files open for writing stay
# writable (logs, journal), every file made from now on is refused.
READ_ONLY = "import subprocess\nsubprocess.run(['mount', '--bind', '-o', 'ro', %r, %r], check=True)"


@pytest.mark.parametrize("case, why", [("full disk", "No space left on device"),
                                       ("read-only", "Read-only file system")])
def test_end_of_run_on_a_full_or_read_only_disk(tmp_path, mounts, case, why):
    runs = str(tmp_path / "runs")
    if case == "full disk":
        mounts.tmpfs(runs, 4 << 20)
        tail = FILL % runs
    else:
        mounts.tmpfs(tmp_path / "probe", 4096)  # skips where this process may not mount
        mounts.track(runs)
        tail = READ_ONLY % (runs, runs)
    job = job_file(tmp_path, "run(%r, taskid='one')\nrun(%r, taskid='two')\n%s" % (PASSING, PASSING, tail))
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", runs, "--no-mail",
                   "--archive-dir", str(tmp_path / "archives"))

    assert result.returncode == 1, result.stdout + result.stderr
    assert "Tasks: 2 (2 passed)" in result.stdout
    not_written = [line for line in result.stdout.splitlines() if line.startswith("Not written: ")]
    assert not_written[:2] == ["Not written: results.json (%s)" % why, "Not written: ResultsReport.xml (%s)" % why]
    assert not_written[2:] == ["Not written: rerun.results (%s)" % why]
    # The archive folder has room: the run is archived and named.
    with zipfile.ZipFile(archive_of(result)) as archive:
        assert "results.journal" in archive.namelist()
    # One line per log file that could not be written, and no traceback.
    for text in (result.stdout, result.stderr):
        assert "--- Logging error ---" not in text
    assert "Traceback" not in result.stderr
    log_lines = [line for line in result.stderr.splitlines() if line.startswith(("Log file not written: ",
                                                                                  "Log files not written: "))]
    # Open logs stay writable on the read-only mount; on the full disk the big record fails them.
    assert len(log_lines) == (0 if case == "read-only" else 1), log_lines
    # Nothing half written under a final name.
    run_dir = run_dir_of(result)
    names = os.listdir(run_dir)
    assert not {"results.json", "ResultsReport.xml", "rerun.results"} & set(names)
    assert not [name for name in names if name.endswith(".part")]

    # With room again, the journal rebuilds the report of both tasks.
    if case == "full disk":
        os.unlink(os.path.join(runs, "filler"))
    else:
        subprocess.run(["umount", runs], check=True)
    rebuilt = subprocess.run([sys.executable, "-m", "halvo.reporter", run_dir], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"]), timeout=60)
    assert rebuilt.returncode == 0, rebuilt.stderr
    tasks = json.load(open(os.path.join(run_dir, "results.json")))["tasks"]
    assert [(task["id"], task["result"]) for task in tasks] == [("one", "passed"), ("two", "passed")]


# A task that logs 400 KB.
CHATTY = """\
import logging

from halvo import qintal

log = logging.getLogger(__name__)


class Chat(qintal.Testcase):
    @qintal.test
    def talk(self):
        for line in range(400):
            log.info("line %d %s", line, "y" * 1000)
"""


@pytest.mark.parametrize("case, why", [("logs fill the disk", "No space left on device"),
                                       ("full between tasks", "No space left on device"),
                                       ("read-only between tasks", "Read-only file system")])
def test_a_disk_that_fills_or_turns_read_only_while_tasks_run(tmp_path, mounts, case, why):
    runs = str(tmp_path / "runs")
    if case == "read-only between tasks":
        mounts.tmpfs(tmp_path / "probe", 4096)  # skips where this process may not mount
        mounts.track(runs)
        between = READ_ONLY % (runs, runs)
    else:
        mounts.tmpfs(runs, 3 << 20)
        between = "" if case == "logs fill the disk" else FILL % runs
    chatty = tmp_path / "chatty.py"
    chatty.write_text(CHATTY)
    tasks = 10 if case == "logs fill the disk" else 4
    job = job_file(tmp_path, "run(%r, taskid='first')\n%s\nfor n in range(%d):\n    run(%r, taskid='t%%d' %% n)"
                   % (PASSING, between, tasks, str(chatty)))
    level = "INFO" if case == "full between tasks" else "WARNING"  # the mail is logged at INFO
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", runs, "--no-mail", "--loglevel", level,
                   "--archive-dir", str(tmp_path / "archives"))

    assert result.returncode == 1, result.stdout[-5000:] + result.stderr
    # Each task's result is what its test did: a record or a log that could not be stored is no error.
    assert "Tasks: %d (%d passed)" % (tasks + 1, tasks + 1) in result.stdout
    for text in (result.stdout, result.stderr):
        assert "Traceback" not in text and "--- Logging error ---" not in text
        assert "an unhandled exception has interrupted execution" not in text
    lines = result.stdout.splitlines() + result.stderr.splitlines()
    not_written = [line for line in lines if line.startswith("Not written: ")]
    assert not_written == ["Not written: %s (%s)" % (name, why)
                           for name in ("results.json", "ResultsReport.xml", "rerun.results")]
    log_lines = [line for line in lines if line.startswith(("Log file not written: ", "Log files not written: "))]
    assert len(log_lines) == 1, log_lines  # one line for the run, however many files
    said = [line for line in lines if "Report records not kept" in line]
    assert len(said) <= 1
    if case == "full between tasks":  # the journal has no room for the later tasks' records
        assert said and "Journal incomplete: report records not kept (%s)" % why in lines
        # The mail's counts come from the reports: it says so, with each task's own result.
        mail = result.stdout[result.stdout.index("Records Not Kept"):]
        assert "    - first: passed\n" in mail and "    - t3: passed\n" in mail
    with zipfile.ZipFile(archive_of(result)) as archive:
        assert "results.journal" in archive.namelist()
