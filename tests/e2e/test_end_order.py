"""The end of a run writes what the user would lose first: the result files and the rerun file
before the optional reports (the HTML log page, the JUnit report), and all of them and the archive
before the mail goes out, so a run stopped during the end (a container's stop: SIGTERM, then
SIGKILL 10 s later; or a second signal, the fast exit) keeps them. After a disk full for a while
and in a locale without UTF-8 the files still hold every task. Real runs, a real relay."""
import json
import os
import pathlib
import select
import signal
import socket
import subprocess
import time
import zipfile

import pytest

from test_command_line import EXAMPLES, OVERRIDE, halvo, halvo_command, halvo_environment, run_dir_of
from test_run_ending import start_run, wait_for_file  # noqa: F401 - a fixture
from test_run_outcomes import archive_of, job_file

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


def run_mailing_to_a_silent_relay(tmp_path, **output):
    """(the relay, the run, its runs folder, its archive folder): a run of one
    passing task whose mail goes to a relay that takes the connection and
    never says a word; `output` says where the run's output goes."""
    relay = socket.create_server(("127.0.0.1", 0))
    config = tmp_path / "config.yaml"
    config.write_text(CONFIG % relay.getsockname()[1])
    runs, archives = tmp_path / "runs", tmp_path / "archives"
    job = job_file(tmp_path, "run(%r, taskid='one')" % PASSING)
    process = subprocess.Popen(
        halvo_command(job, "--halvo-configuration", str(config), "--runs-dir", str(runs), "--archive-dir",
                      str(archives), "--mail-to", "ops@example.test"),
        env=halvo_environment(), start_new_session=True, **output)
    return relay, process, runs, archives


@pytest.mark.parametrize("stop", ["SIGTERM, SIGKILL 10 s later", "SIGTERM twice"])
def test_a_run_stopped_during_the_mail_keeps_its_files(tmp_path, stop):
    relay, process, runs, archives = run_mailing_to_a_silent_relay(
        tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    process = subprocess.Popen(
        halvo_command(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(runs), "--archive-dir",
                      str(archives), "--no-mail", "--tolvi", "--pagrivel"),
        env=halvo_environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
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


# A post-job stage that runs before the optional reports (the stage runs the
# plugins in the reverse of their order) and holds the run past most of the
# end's deadline after a request.
LONG_STAGE = """\
import os
import time

from halvo.brevin.plugins.bases import BasePlugin


class SlowStage(BasePlugin):
    def post_job(self, job):
        open(os.environ["SLOW_MARKER"], "w").close()
        time.sleep(7)
"""


def test_optional_reports_that_the_end_leaves_no_time_are_one_line_each(start_run):
    run = start_run(trees=[], tail="run(%r, taskid='one')" % PASSING, slow_stage="post_job", plugin=LONG_STAGE,
                    options=("--tolvi", "--pagrivel"))
    wait_for_file(run, run.slow_marker)

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    not_written = [line for line in run.output.splitlines() if line.startswith("Not written: ")]
    assert not_written == ["Not written: JUnit report (the run was ending)",
                           "Not written: HTML log page (the run was ending)"], run.output + run.errors
    run_dir = run.run_dir()
    assert set(RERUN_FILES) <= set(os.listdir(run_dir))
    assert not {"tolvi.xml", "TaskLog.ending_job.html"} & set(os.listdir(run_dir))
    (archive,) = run.archive_dir.glob("*.zip")
    with zipfile.ZipFile(archive) as zipped:
        assert set(RERUN_FILES) <= set(zipped.namelist())


FAILING = os.path.join(EXAMPLES, "scripts", "failing.py")
# Forty tasks, every fourth failing; the run folder's disk is full from the
# tenth task on and has room again from the thirtieth (with FILL set).
FULL_FOR_A_WHILE = """\
filler = os.path.join(os.environ.get("FILL", ""), "filler")
for number in range(40):
    if number == 10 and os.environ.get("FILL"):
        with open(filler, "wb") as stream:
            try:
                while True:
                    stream.write(bytes(65536))
                    stream.flush()
            except OSError:
                pass
    if number == 30 and os.environ.get("FILL"):
        os.unlink(filler)
    run(%r if number %% 4 == 3 else %r, taskid="t%%02d" %% number)
""" % (FAILING, PASSING)


def test_after_a_disk_full_for_a_while_the_rerun_file_reruns_every_failed_task(tmp_path, mounts):
    runs = mounts.tmpfs(tmp_path / "runs", 3 << 20)
    job = job_file(tmp_path, FULL_FOR_A_WHILE)
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", runs, "--no-mail", "--pagrivel",
                   "--archive-dir", str(tmp_path / "archives"), env={"FILL": runs})

    assert "Tasks: 40 (10 failed, 30 passed)" in result.stdout, result.stdout[-3000:] + result.stderr
    assert "Journal incomplete: report records not kept (No space left on device)" in result.stdout
    not_written = [line for line in result.stdout.splitlines() if line.startswith("Not written: ")]
    # The page is written, or not for a cause of its own, never for the records the journal lost.
    assert all("No space left on device" in line for line in not_written), not_written
    run_dir = run_dir_of(result)
    tasks = json.load(open(os.path.join(run_dir, "results.json"), encoding="utf-8"))["tasks"]
    assert sorted((task["id"], task["result"]) for task in tasks) == [
        ("t%02d" % number, "failed" if number % 4 == 3 else "passed") for number in range(40)]

    rerun = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "again"), "--no-mail",
                  "--rerun-file", os.path.join(run_dir, "rerun.results"))
    assert "Tasks: 10 (10 failed)" in rerun.stdout, rerun.stdout[-3000:] + rerun.stderr


SAYS_READY = """\
import logging

from halvo import qintal

log = logging.getLogger(__name__)


class Réseau(qintal.Testcase):
    @qintal.test
    def prêt(self):
        log.info("réseau prêt")
"""


def test_every_name_and_text_of_a_run_works_in_a_locale_without_utf8(tmp_path):
    script = tmp_path / "says_ready.py"
    script.write_text(SAYS_READY, encoding="utf-8")
    job = job_file(tmp_path, "run(%r, taskid='tâsk_é')\nrun(%r, taskid='plain')" % (str(script), str(script)),
                   name="jöb_ü.py")
    result = halvo(job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail",
                   "--pagrivel", "--tolvi", "--archive-dir", str(tmp_path / "archives"),
                   env={"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONIOENCODING": ""})

    assert result.returncode == 0, result.stdout[-3000:] + result.stderr
    assert "Tasks: 2 (2 passed)" in result.stdout and "Not written" not in result.stdout
    run_dir = run_dir_of(result)
    tasks = json.load(open(os.path.join(run_dir, "results.json"), encoding="utf-8"))["tasks"]
    assert [task["id"] for task in tasks] == ["tâsk_é", "plain"]
    page = pathlib.Path(run_dir, "TaskLog.jöb_ü.html").read_text(encoding="utf-8")
    assert page.count("réseau prêt") == 2
    with zipfile.ZipFile(archive_of(result)) as zipped:
        assert {"jöb_ü.py", "TaskLog.tâsk_é", "rerun.results"} <= set(zipped.namelist())
