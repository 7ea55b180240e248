"""How a run ends, with real processes: SIGTERM to the job or to its process group, Ctrl-C once
and twice, a killed job process, and sys.exit from the job file. Each run starts process trees
that try to outlive it; every pid the run started must be gone (or a zombie) afterwards."""
import os
import signal
import subprocess
import sys
import time

import psutil
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
TREE = os.path.join(ROOT, "tests", "tasks", "scripts", "tree.py")

JOB = """\
import os
import sys

from halvo.brevin import Task, run

WORK = {work!r}


def main():
    tasks = []
    for taskid, shape, then in {trees!r}:
        workdir = os.path.join(WORK, taskid)
        os.makedirs(workdir)
        tasks.append(Task({tree!r}, taskid=taskid, workdir=workdir, shape=shape, then=then))
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait()
    {tail}
"""
SLOW_PLUGIN = """\
import os
import time

from halvo.brevin.plugins.bases import BasePlugin


class SlowStage(BasePlugin):
    def _hold(self, stage):
        if os.environ["SLOW_STAGE"] == stage:
            open(os.environ["SLOW_MARKER"], "w").close()
            time.sleep(3)

    def pre_job(self, job):
        self._hold("pre_job")

    def post_job(self, job):
        self._hold("post_job")
"""
SLOW_CONFIG = """\
email:
  subject: "ending {runtime.job.name}"
plugins:
  SlowStage:
    order: 1000
    enabled: True
    module: slow_plugin
"""
HANGING = [("deaf", "stubborn", "deaf"), ("daemon", "daemon", "hang"), ("respawner", "respawner", "hang")]


def dead(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def describe(pid):
    try:
        process = psutil.Process(pid)
        return pid, process.status(), process.ppid(), " ".join(process.cmdline())
    except psutil.NoSuchProcess:
        return pid, "gone"


class Run:
    """One `halvo run job` in a session of its own, so its process group can be signalled."""

    def __init__(self, tmp_path, trees, tail="pass", slow_stage=None):
        self.work = tmp_path / "work"
        self.work.mkdir()
        self.trees = trees
        job = tmp_path / "ending_job.py"
        job.write_text(JOB.format(work=str(self.work), trees=trees, tree=TREE, tail=tail))
        self.archive_dir = tmp_path / "archive"
        self.runs = tmp_path / "runs"
        command = [sys.executable, "-m", "halvo.cli.main", "run", "job", str(job),
                   "--halvo-configuration", os.path.join(EXAMPLES, "halvo_config.yaml"),
                   "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"),
                   "--runs-dir", str(self.runs), "--archive-dir", str(self.archive_dir), "--no-mail"]
        environment = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"])
        if slow_stage:
            # A plugin that holds the run in one job stage, so a signal can be sent there.
            self.slow_marker = tmp_path / "in_stage"
            (tmp_path / "slow_plugin.py").write_text(SLOW_PLUGIN)
            config = tmp_path / "config.yaml"
            config.write_text(SLOW_CONFIG)
            command[command.index("--halvo-configuration") + 1] = str(config)
            environment.update(PYTHONPATH=os.pathsep.join([environment["PYTHONPATH"], str(tmp_path)]),
                               SLOW_STAGE=slow_stage, SLOW_MARKER=str(self.slow_marker))
        self.process = subprocess.Popen(command, env=environment,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        self.started = set()
        self.output = self.errors = ""

    def wait_for_trees(self):
        deadline = time.monotonic() + 60
        for taskid, _, _ in self.trees:
            while not (self.work / taskid / "ready").exists():
                assert time.monotonic() < deadline and self.process.poll() is None, "no tree for " + taskid
                time.sleep(0.05)
        self.note_processes()

    def note_processes(self):
        """Every process of the run now: the job's descendants (tasks, helpers) and the trees' pids."""
        try:
            self.started |= {p.pid for p in psutil.Process(self.process.pid).children(recursive=True)}
        except psutil.NoSuchProcess:
            pass
        for taskid, _, _ in self.trees:
            pids = self.work / taskid / "pids"
            if pids.exists():
                self.started |= {int(word) for word in pids.read_text().split()}

    def wait_for_log(self, text):
        deadline = time.monotonic() + 60
        while not any(text in log.read_text(errors="replace") for log in self.runs.glob("run.*/JobLog.*")):
            assert time.monotonic() < deadline and self.process.poll() is None, "never logged: " + text
            time.sleep(0.02)

    def signal(self, signum, group=True):
        self.note_processes()
        if group:
            os.killpg(self.process.pid, signum)
        else:
            self.process.send_signal(signum)

    def finish(self, timeout=60):
        self.output, self.errors = self.process.communicate(timeout=timeout)
        self.note_processes()
        return self.process.returncode

    def assert_nothing_left(self, limit=10):
        deadline = time.monotonic() + limit
        left = [pid for pid in self.started if not dead(pid)]
        while left and time.monotonic() < deadline:
            time.sleep(0.05)
            left = [pid for pid in left if not dead(pid)]
        assert left == [], "left running: %s" % [describe(pid) for pid in left]

    def run_dir(self):
        for line in self.output.splitlines():
            if line.startswith("Run directory: "):
                return line[len("Run directory: "):]
        raise AssertionError("no run directory printed:\n%s\n%s" % (self.output, self.errors))

    def end(self):
        """Whatever the run left behind goes, by process id."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for pid in self.started:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


@pytest.fixture
def start_run(tmp_path):
    runs = []

    def start(trees=HANGING, tail="pass", slow_stage=None):
        run = Run(tmp_path, trees, tail, slow_stage)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.end()


def assert_wrapped_up(run):
    run_dir = run.run_dir()
    assert {"results.json", "rerun.results"} <= set(os.listdir(run_dir))
    # The post-job stages ran: the job-name link and the task-results folder are gone.
    assert os.listdir(run.runs) == [os.path.basename(run_dir)] and "taskresults" not in os.listdir(run_dir)
    assert [name for name in os.listdir(run.archive_dir) if name.endswith(".zip")]
    assert "Tasks: " in run.output


@pytest.mark.parametrize("signum, group", [
    (signal.SIGTERM, False),  # to the job process alone
    (signal.SIGTERM, True),  # to the process group, as `timeout` does
    (signal.SIGINT, True),  # Ctrl-C: the terminal signals the group
])
def test_a_signal_wraps_the_run_up_and_leaves_no_process(start_run, signum, group):
    run = start_run()
    run.wait_for_trees()

    run.signal(signum, group)

    assert run.finish() == 128 + signum, run.output + run.errors
    assert_wrapped_up(run)
    assert "Run ended by %s" % signal.Signals(signum).name in run.errors
    assert "Traceback" not in run.output + run.errors  # one line says what ended the run
    run.assert_nothing_left()


def test_a_second_ctrl_c_ends_the_run_at_once(start_run):
    run = start_run()
    run.wait_for_trees()

    run.signal(signal.SIGINT)
    run.wait_for_log("SIGINT received")  # the deaf trees hold this first wrap-up for its graces
    run.signal(signal.SIGINT)
    begin = time.monotonic()
    status = run.finish(timeout=30)

    assert status == 128 + signal.SIGINT, run.output + run.errors
    assert time.monotonic() - begin < 10  # bound against hanging on the tasks, not a speed goal
    assert "SIGINT again" in run.errors and "Traceback" not in run.output + run.errors
    run.assert_nothing_left()


def stop_task_processes(run):
    """Stops every task process (SIGSTOP, as a debugger or a stuck library would) and waits until it is."""
    for taskid, _, _ in run.trees:
        task_process = int((run.work / taskid / "pids").read_text().split()[0])
        os.kill(task_process, signal.SIGSTOP)
        deadline = time.monotonic() + 30
        while psutil.Process(task_process).status() != psutil.STATUS_STOPPED:
            assert time.monotonic() < deadline, "task process %d never stopped" % task_process
            time.sleep(0.02)


@pytest.mark.parametrize("signum, stopped", [(signal.SIGKILL, False), (signal.SIGHUP, False),
                                             (signal.SIGKILL, True)])
def test_helpers_and_task_trees_die_with_the_job_process(start_run, signum, stopped):
    run = start_run()
    run.wait_for_trees()
    if stopped:
        stop_task_processes(run)

    run.signal(signum, group=False)
    run.finish()

    run.assert_nothing_left()


@pytest.mark.parametrize("tree_then, tail, status", [
    ("end", "sys.exit(0)", 0),
    ("end", "sys.exit(3)", 3),
    ("end", "run(%r, taskid='failing')\n    sys.exit(0)" % os.path.join(EXAMPLES, "scripts", "failing.py"), 1),
])
def test_sys_exit_from_the_job_file_gets_the_whole_end(start_run, tree_then, tail, status):
    run = start_run(trees=[("daemon", "daemon", tree_then)], tail=tail)

    assert run.finish() == status, run.output + run.errors
    assert_wrapped_up(run)
    assert "Job file asked to exit with status" in run.errors
    run.assert_nothing_left()


@pytest.mark.parametrize("stage", ["pre_job", "post_job"])
def test_a_signal_before_or_after_the_job_file_still_wraps_the_run_up(start_run, stage):
    run = start_run(trees=[("daemon", "daemon", "end")], slow_stage=stage)
    deadline = time.monotonic() + 60
    while not run.slow_marker.exists():
        assert time.monotonic() < deadline and run.process.poll() is None, "the slow stage never ran"
        time.sleep(0.02)

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert_wrapped_up(run)
    # Before the job file the run ends there; after it the job file has run whole.
    assert (run.work / "daemon").exists() == (stage == "post_job")
    assert "Traceback" not in run.output + run.errors
    run.assert_nothing_left()
