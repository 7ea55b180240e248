"""How a run ends, with real processes: SIGTERM to the job or to its process group, Ctrl-C once
and twice, a killed job process, and sys.exit from the job file. Each run starts process trees
that try to outlive it; every pid the run started must be gone (or a zombie) afterwards."""
import json
import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import psutil
import pytest
from test_run_outcomes import STALL

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
TREE = os.path.join(ROOT, "tests", "tasks", "scripts", "tree.py")
SLEEPER = os.path.join(ROOT, "tests", "tasks", "scripts", "sleeper.py")
PASSING = os.path.join(EXAMPLES, "scripts", "passing.py")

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
# A job file that takes the first request and goes on: its trees were started
# before, and the request ended them; a later signal must end the run at once.
GOES_ON = """\
import os
import time

from halvo.brevin import Task

WORK = {work!r}


def main():
    tasks = []
    for taskid, shape, then in {trees!r}:
        workdir = os.path.join(WORK, taskid)
        os.makedirs(workdir)
        tasks.append(Task({tree!r}, taskid=taskid, workdir=workdir, shape=shape, then=then))
        tasks[-1].start()
    open(os.path.join(WORK, "sleeping"), "w").close()
    try:
        time.sleep(300)
    except BaseException:
        open(os.path.join(WORK, "went_on"), "w").close()
    time.sleep(300)
"""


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


def read_all(stream):
    """A thread that reads `stream` to its end, and the list its text goes into."""
    text = []
    thread = threading.Thread(target=lambda: text.append(stream.read()), daemon=True)
    thread.start()
    return thread, text


class Run:
    """One `halvo run job` in a session of its own, so its process group can be signalled.
    `job` replaces the job file's text (formatted like JOB); `wrapper` is a command that runs it."""

    def __init__(self, tmp_path, trees, tail="pass", slow_stage=None, job=None, wrapper=(), plugin=SLOW_PLUGIN,
                 options=(), interpreter=(sys.executable,), env=None, stalled_reader=False):
        self.work = tmp_path / "work"
        self.work.mkdir()
        self.trees = trees
        job_text = (job or JOB).format(work=str(self.work), trees=trees, tree=TREE, tail=tail, passing=PASSING,
                                       sleeper=SLEEPER)
        job = tmp_path / "ending_job.py"
        job.write_text(job_text)
        self.archive_dir = tmp_path / "archive"
        self.runs = tmp_path / "runs"
        command = [*wrapper, *interpreter, "-m", "halvo.cli.main", "run", "job", str(job),
                   "--halvo-configuration", os.path.join(EXAMPLES, "halvo_config.yaml"),
                   "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"),
                   "--runs-dir", str(self.runs), "--archive-dir", str(self.archive_dir), "--no-mail", *options]
        # `halvo` on the search path: the live viewer is started by that name.
        environment = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"],
                           PATH=os.pathsep.join([os.path.join(ROOT, "bin"), os.environ["PATH"]]), **(env or {}))
        environment.pop("PYTHONUNBUFFERED", None)  # buffered standard streams, as users run it
        if slow_stage:
            # A plugin that holds the run in one job stage, so a signal can be sent there.
            self.slow_marker = tmp_path / "in_stage"
            (tmp_path / "slow_plugin.py").write_text(plugin)
            config = tmp_path / "config.yaml"
            config.write_text(SLOW_CONFIG)
            command[command.index("--halvo-configuration") + 1] = str(config)
            environment.update(PYTHONPATH=os.pathsep.join([environment["PYTHONPATH"], str(tmp_path)]),
                               SLOW_STAGE=slow_stage, SLOW_MARKER=str(self.slow_marker))
        self.process = subprocess.Popen(command, env=environment,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        # The output is read as it comes, as a terminal or a log collector reads it; a stalled
        # reader reads nothing until the run has ended, and the run drops what the pipe cannot hold.
        self.readers = [] if stalled_reader else [read_all(self.process.stdout), read_all(self.process.stderr)]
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
        if not self.readers:
            self.output, self.errors = self.process.communicate(timeout=timeout)
        else:
            deadline = time.monotonic() + timeout
            self.process.wait(timeout=timeout)
            for thread, _ in self.readers:
                thread.join(max(0.0, deadline - time.monotonic()))
                if thread.is_alive():  # a process left holds the output open
                    raise subprocess.TimeoutExpired(self.process.args, timeout)
            self.output, self.errors = ("".join(text) for _, text in self.readers)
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

    def start(trees=HANGING, tail="pass", slow_stage=None, **options):
        folder = tmp_path / ("run%d" % len(runs))  # runs of one test may run side by side
        folder.mkdir()
        run = Run(folder, trees, tail, slow_stage, **options)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.end()


def wait_for_file(run, path):
    deadline = time.monotonic() + 60
    while not path.exists():
        assert time.monotonic() < deadline and run.process.poll() is None, "never made: %s" % path.name
        time.sleep(0.02)


def written_text(run, path):
    """The text a process of the run writes to `path`, once it is there (the
    file exists before its text does)."""
    deadline = time.monotonic() + 60
    while not (path.exists() and path.read_text()):
        assert time.monotonic() < deadline and run.process.poll() is None, "never written: %s" % path.name
        time.sleep(0.02)
    return path.read_text()


def signal_and_time(run, signum):
    """Signals the run: (its exit status, the seconds from the signal to its end)."""
    began = time.monotonic()
    run.signal(signum)
    status = run.process.wait(timeout=60)
    return status, time.monotonic() - began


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
    (signal.SIGHUP, False),  # the terminal or the ssh session is gone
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


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_the_same_signal_a_second_or_more_later_ends_the_run_at_once(start_run, signum):
    run = start_run(job=GOES_ON)
    run.wait_for_trees()
    wait_for_file(run, run.work / "sleeping")
    run.signal(signum)
    first = time.monotonic()
    wait_for_file(run, run.work / "went_on")  # the job file took the request and goes on
    time.sleep(max(0.0, first + 2 - time.monotonic()))

    run.signal(signum)
    status = run.finish(timeout=30)  # the job file would sleep for 300 s more

    assert status == 128 + signum, run.output + run.errors
    assert "%s again" % signal.Signals(signum).name in run.errors and "Traceback" not in run.output + run.errors
    run.assert_nothing_left()  # the trees die with the job process


def stop_task_processes(run):
    """Stops every task process (SIGSTOP, as a debugger or a stuck library would) and waits until it is."""
    for taskid, _, _ in run.trees:
        task_process = int((run.work / taskid / "pids").read_text().split()[0])
        os.kill(task_process, signal.SIGSTOP)
        deadline = time.monotonic() + 30
        while psutil.Process(task_process).status() != psutil.STATUS_STOPPED:
            assert time.monotonic() < deadline, "task process %d never stopped" % task_process
            time.sleep(0.02)


def stop_helpers(run):
    """Stops the run's helper processes (the job process's children that are no task process)."""
    tasks = {int((run.work / taskid / "pids").read_text().split()[0]) for taskid, _, _ in run.trees}
    helpers = [child for child in psutil.Process(run.process.pid).children() if child.pid not in tasks]
    assert len(helpers) >= 2  # the shared-object manager and the report server at least
    for helper in helpers:
        helper.send_signal(signal.SIGSTOP)
    for helper in helpers:
        deadline = time.monotonic() + 30
        while helper.status() != psutil.STATUS_STOPPED:
            assert time.monotonic() < deadline, "helper %d never stopped" % helper.pid
            time.sleep(0.02)


@pytest.mark.parametrize("signum, stopped", [(signal.SIGKILL, None), (signal.SIGHUP, None),
                                             (signal.SIGKILL, stop_task_processes), (signal.SIGKILL, stop_helpers)])
def test_helpers_and_task_trees_die_with_the_job_process(start_run, signum, stopped):
    run = start_run()
    run.wait_for_trees()
    if stopped:
        stopped(run)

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
    wait_for_file(run, run.slow_marker)

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert_wrapped_up(run)
    # Before the job file the run ends there; after it the job file has run whole.
    assert (run.work / "daemon").exists() == (stage == "post_job")
    assert "Traceback" not in run.output + run.errors
    run.assert_nothing_left()


# ---------------------------------------------------------------- one request, at any moment

QUIET = [("daemon", "daemon", "hang")]


def test_timeout_gets_the_whole_end_every_time(start_run):
    # GNU timeout sends SIGTERM to the job and then to its whole process group,
    # microseconds apart: one request. Five runs side by side, twice.
    for _ in range(2):
        runs = [start_run(trees=QUIET, wrapper=("timeout", "--preserve-status", "4")) for _ in range(5)]
        for run in runs:
            assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
            assert_wrapped_up(run)
            assert "Run ended by SIGTERM" in run.errors and "again" not in run.errors
            run.assert_nothing_left()


LEFT_RUNNING = """\
import threading
import time


def main():
    threading.Thread(target=time.sleep, args=(3600,), name="poller").start()  # never joined
"""


@pytest.mark.parametrize("signum", [None, signal.SIGTERM])
def test_a_thread_that_the_job_file_left_running_does_not_keep_the_command(start_run, signum):
    run = start_run(trees=[], job=LEFT_RUNNING, slow_stage="post_job" if signum else None)
    if signum:
        wait_for_file(run, run.slow_marker)
        run.signal(signum)

    assert run.finish(timeout=60) == (128 + signum if signum else 0), run.output + run.errors
    assert "not waited for: thread of the job file still running after the end of the run: poller" in run.errors
    assert_wrapped_up(run)


def test_a_signal_to_the_job_and_then_to_its_group_is_one_request(start_run):
    run = start_run(trees=QUIET)
    run.wait_for_trees()

    run.signal(signal.SIGTERM, group=False)
    time.sleep(0.2)
    run.signal(signal.SIGTERM)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert_wrapped_up(run)
    assert "again" not in run.errors and "Traceback" not in run.output + run.errors
    run.assert_nothing_left()


@pytest.mark.parametrize("first, then", [
    (signal.SIGTERM, signal.SIGHUP),  # a service manager's stop
    (signal.SIGINT, signal.SIGHUP),  # a terminal closed right after Ctrl-C
    (signal.SIGHUP, signal.SIGTERM),
])
def test_a_burst_of_different_signals_is_one_request_with_the_first_ones_status(start_run, first, then):
    run = start_run(trees=QUIET)
    run.wait_for_trees()

    run.signal(first, group=False)
    time.sleep(0.05)
    run.signal(then, group=False)

    assert run.finish() == 128 + first, run.output + run.errors
    assert_wrapped_up(run)
    assert "Run ended by %s" % signal.Signals(first).name in run.errors and "again" not in run.errors
    run.assert_nothing_left()


@pytest.mark.parametrize("first, then", [
    (signal.SIGTERM, signal.SIGHUP),  # a service manager's stop
    (signal.SIGINT, signal.SIGHUP),  # a terminal closed right after Ctrl-C
])
@pytest.mark.parametrize("together", [False, True])  # True: pending together while the process is held stopped
def test_signals_at_once_end_with_the_first_ones_status(start_run, first, then, together):
    runs = [start_run(trees=QUIET) for _ in range(3)]
    for run in runs:
        run.wait_for_trees()
    for run in runs:
        if together:
            os.kill(run.process.pid, signal.SIGSTOP)
        os.kill(run.process.pid, first)
        os.kill(run.process.pid, then)
        if together:
            os.kill(run.process.pid, signal.SIGCONT)

    for run in runs:
        assert run.finish() == 128 + first, run.output + run.errors
        assert run.errors.splitlines()[-1].startswith("Run ended by %s" % signal.Signals(first).name), run.errors
        assert_wrapped_up(run)
        run.assert_nothing_left()


def read_terminal(master, process, timeout=60):
    """What the process wrote to its terminal, until it closed it."""
    deadline = time.monotonic() + timeout
    screen = b""
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "the terminal stayed open: %r" % screen[-2000:]
        if not select.select([master], [], [], min(left, 1))[0]:
            continue
        try:
            piece = os.read(master, 65536)
        except OSError:  # every end of the terminal's other side is closed
            break
        if not piece:
            break
        screen += piece
    process.wait(timeout=max(1, deadline - time.monotonic()))
    return screen.decode(errors="replace").replace("\r\n", "\n")


def test_on_a_terminal_the_closing_line_is_the_last_line(tmp_path):
    job = tmp_path / "exits.py"
    job.write_text("import sys\n\n\ndef main():\n    sys.exit(3)\n")
    environment = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"],
                       PATH=os.pathsep.join([os.path.join(ROOT, "bin"), os.environ["PATH"]]))
    environment.pop("PYTHONUNBUFFERED", None)
    master, terminal = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "halvo.cli.main", "run", "job", str(job),
         "--halvo-configuration", os.path.join(EXAMPLES, "halvo_config.yaml"),
         "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"), "--runs-dir", str(tmp_path / "runs"),
         "--archive-dir", str(tmp_path / "archive"), "--no-mail"],
        stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal, env=environment, start_new_session=True)
    os.close(terminal)
    try:
        screen = read_terminal(master, process)
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
            process.wait()

    assert process.returncode == 3, screen
    lines = [line for line in screen.splitlines() if line.strip()]
    assert "Pro Tip" in lines and lines[-1] == "Job file asked to exit with status 3", screen


def test_in_a_file_the_closing_line_is_the_last_line(start_run, tmp_path):
    output_file = tmp_path / "screen.txt"
    run = start_run(trees=[], job="import sys\n\n\ndef main():\n    sys.exit(3)\n",
                    wrapper=("sh", "-c", 'out=$1; shift; exec "$@" > "$out" 2>&1', "sh", str(output_file)))

    assert run.finish() == 3
    screen = output_file.read_text()
    lines = [line for line in screen.splitlines() if line.strip()]
    assert "Pro Tip" in lines and lines[-1] == "Job file asked to exit with status 3", screen


BUSY = f"""\
import os

from halvo.brevin import Task


def main():
    started = os.open(os.path.join({{work!r}}, "started"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    tasks = []
    for number in range(600):
        task = Task({os.path.join(EXAMPLES, "scripts", "passing.py")!r}, taskid="quick%d" % number)
        task.start()
        os.write(started, b".")
        tasks.append(task)
    for task in tasks:
        task.wait()
"""


def test_one_sigterm_stops_a_job_that_starts_task_after_task(start_run):
    # Signalled once each run has started that many tasks: the job process then
    # mostly forks tasks, collects them, logs and reports, the steps a signal
    # must not break into.
    for batch in ((1, 40, 120, 250), (10, 80, 160, 200)):
        runs = {start_run(trees=[], job=BUSY): after for after in batch}
        at_signal = {}
        deadline = time.monotonic() + 60
        while len(at_signal) < len(runs):
            for run, after in runs.items():
                started = run.work / "started"
                count = started.stat().st_size if started.exists() else 0
                if run not in at_signal and count >= after:
                    at_signal[run] = count
                    run.signal(signal.SIGTERM, group=False)
                assert run in at_signal or run.process.poll() is None, run.errors
            assert time.monotonic() < deadline, "too few tasks started"
            time.sleep(0.005)
        for run, count in at_signal.items():
            assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
            assert_wrapped_up(run)
            assert "Traceback" not in run.errors and "Exception ignored" not in run.errors
            # No task is started once the request is taken (a few may have started
            # between the count's reading and the signal).
            assert (run.work / "started").stat().st_size <= count + 50


def handles_sigterm(pid):
    """True once the process has its own SIGTERM handler."""
    with open("/proc/%d/status" % pid) as status:
        caught = next(line for line in status if line.startswith("SigCgt:"))
    return bool(int(caught.split()[1], 16) & (1 << (signal.SIGTERM - 1)))


# Seconds after the command has its handlers: before, while and after the run is made.
FIRST_SECOND = [(signal.SIGTERM, 0.0), (signal.SIGTERM, 0.05), (signal.SIGINT, 0.1), (signal.SIGTERM, 0.15),
                (signal.SIGTERM, 0.2), (signal.SIGINT, 0.3), (signal.SIGTERM, 0.45), (signal.SIGTERM, 0.7)]


def test_a_signal_in_the_first_second_gives_one_line_or_the_whole_end(start_run):
    runs = []
    for signum, delay in FIRST_SECOND:
        run = start_run(trees=QUIET)
        deadline = time.monotonic() + 60
        while not handles_sigterm(run.process.pid):
            assert time.monotonic() < deadline and run.process.poll() is None, "no handler"
            time.sleep(0.002)
        time.sleep(delay)
        run.signal(signum)
        runs.append((run, signum))
    for run, signum in runs:
        assert_one_line_or_the_whole_end(run, signum)
        run.assert_nothing_left()


def assert_one_line_or_the_whole_end(run, signum):
    """A signal early in the command: one line before the run directory is made, the whole end after."""
    assert run.finish() == 128 + signum, run.output + run.errors
    name = signal.Signals(signum).name
    if list(run.runs.glob("run.*")):  # the run was made, and gets the whole end
        assert_wrapped_up(run)
        assert "Run ended by %s" % name in run.errors and "Traceback" not in run.errors
        # Post-job stages whose pre-job stage the request kept from running have nothing to do.
        assert " ERROR: " not in run.output, run.output
    else:
        assert run.output == "" and run.errors.splitlines() == [
            "halvo run job: %s before the run started: nothing was run" % name]


# The interpreter is up, with what the command loads before its signals are taken (the two small modules,
# the command's code compiled: runpy would compile it again after the stop), and stops itself right before
# the command's first line, which then runs as `python -m` runs it.
STOPPED_START = ("import importlib.util, os, signal, sys, types, halvo.cli.launch, halvo.utils.sig_handlers; "
                 "spec = importlib.util.find_spec('halvo.cli.main'); code = spec.loader.get_code(spec.name); "
                 "main = types.ModuleType('__main__'); main.__file__ = spec.origin; "
                 "sys.modules['__main__'] = main; del sys.argv[1:3]; sys.argv[0] = spec.origin; "
                 "os.kill(os.getpid(), signal.SIGSTOP); exec(code, main.__dict__)")
# Seconds after the command's first line: its imports and start, which used to pass before its handlers.
FIRST_MOMENTS = [(signal.SIGINT, 0.01), (signal.SIGINT, 0.02), (signal.SIGTERM, 0.04), (signal.SIGHUP, 0.05),
                 (signal.SIGINT, 0.07), (signal.SIGTERM, 0.1)]


def test_a_signal_in_the_commands_first_moments_gives_one_line(start_run):
    runs = []
    for signum, delay in FIRST_MOMENTS:
        run = start_run(trees=QUIET, interpreter=(sys.executable, "-c", STOPPED_START))
        process = psutil.Process(run.process.pid)
        deadline = time.monotonic() + 60
        while process.status() != psutil.STATUS_STOPPED:
            assert time.monotonic() < deadline and run.process.poll() is None, "never stopped"
            time.sleep(0.002)
        process.resume()
        time.sleep(delay)
        run.signal(signum)
        runs.append((run, signum))
    for run, signum in runs:
        assert_one_line_or_the_whole_end(run, signum)


CRASHING = """\
import os

from halvo import qintal


class Crash(qintal.Testcase):
    @qintal.test
    def crash(self):
        os._exit(3)
"""
SERVER_STOPPED = """\
import os
import signal
import subprocess
import time

from halvo.brevin import Task


def state(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rpartition(")")[2].split()[0]


def main(runtime):
    crashed = Task(os.path.join({work!r}, "crashing.py"), taskid="crashed")
    crashed.start()
    while state(crashed.pid) != "Z":  # its outcome is reported when its exit is collected
        time.sleep(0.01)
    server = runtime.reporter.server.pid
    os.kill(server, signal.SIGSTOP)
    subprocess.Popen(["sh", "-c", "sleep 1; kill -TERM %d; sleep 1; kill -CONT %d" % (os.getpid(), server)])
    runtime.reporter.client.add_testsuite_extra(note="sent while the report server is stopped")
    time.sleep(300)
"""


def test_a_signal_while_the_job_waits_for_the_report_server(start_run):
    # The request waits for the answer; ending the crashed task's tree then
    # reports its outcome through the same client.
    run = start_run(trees=[], job=SERVER_STOPPED)
    (run.work / "crashing.py").write_text(CRASHING)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert_wrapped_up(run)
    assert "crashed (exit status 3)" in run.output
    run.assert_nothing_left()


SERVER_STOPPED_FOR_GOOD = """\
import os
import signal
import time

from halvo.brevin import Task

WAITING = '''
import os
import time

from halvo import qintal


class Wait(qintal.Testcase):
    @qintal.test
    def wait(self, go):
        while not os.path.exists(go):
            time.sleep(0.05)
'''


def main(runtime):
    script = os.path.join({work!r}, "waiting.py")
    with open(script, "w") as stream:
        stream.write(WAITING)
    tasks = [Task(script, taskid="w%d" % n, go=os.path.join({work!r}, "never")) for n in range(2)]
    for task in tasks:
        task.start()
    journal = os.path.join(runtime.directory, "results.journal")
    while open(journal).read().count("start_section") < 4:  # each testcase and its step
        time.sleep(0.05)
    {tail}
    open(os.path.join({work!r}, "stopped"), "w").close()
    for task in tasks:
        task.wait()
"""


@pytest.mark.parametrize("unanswering", ["os.kill(runtime.reporter.server.pid, signal.SIGSTOP)", STALL])
def test_a_signal_while_the_report_server_answers_nothing_wraps_the_run_up_within_seconds(start_run, unanswering):
    # The server is held stopped, or its process runs and answers nothing,
    # beside running tasks: once the request is made, the run gives up on the
    # server within seconds, far below the bounds of either, and the end is
    # made from the journal.
    run = start_run(trees=[], job=SERVER_STOPPED_FOR_GOOD, tail=textwrap.indent(unanswering, "    ").lstrip())
    wait_for_file(run, run.work / "stopped")

    status, took = signal_and_time(run, signal.SIGTERM)

    assert run.finish() == status == 128 + signal.SIGTERM, run.output + run.errors
    assert took < 5, took
    assert_wrapped_up(run)
    assert "Traceback" not in run.output + run.errors
    lost, ended = run.errors.splitlines()
    assert lost.startswith("Run ended early: the report server (pid ") and "answered nothing within 2 s after " \
        "SIGTERM" in lost
    assert ended.startswith("Run ended by SIGTERM")
    mail = run.output[run.output.index("Run Ended Early"):]
    assert mail.splitlines()[2] == lost + "." and "Jobfile terminated by SIGTERM" in mail
    assert "missing): w0, w1" in mail or "missing): w1, w0" in mail
    reason = "terminated by the run on signal 15"
    tree = json.loads((pathlib.Path(run.run_dir()) / "results.json").read_text())
    assert sorted((task["id"], task["result"], task["reason"]) for task in tree["tasks"]) == [
        ("w0", "aborted", reason), ("w1", "aborted", reason)]
    assert "Tasks: 2 (2 aborted;" in run.output
    run.assert_nothing_left()  # the server too


STOPS_SERVER = """\
import os
import signal
import subprocess

from halvo.brevin.plugins.bases import BasePlugin


class SlowStage(BasePlugin):
    def pre_job(self, job):
        server = self.runtime.reporter.server.pid
        os.kill(server, signal.SIGSTOP)
        subprocess.Popen(["sh", "-c", "sleep 1; kill -TERM %d; sleep 1; kill -CONT %d" % (os.getpid(), server)])
"""


def test_a_signal_while_the_run_loop_waits_for_the_report_server_keeps_the_job_file_out(start_run):
    # The run loop's own record of the job waits for the server, in C++ code
    # that runs the job file next: the request is taken before that.
    run = start_run(trees=QUIET, slow_stage="pre_job", plugin=STOPS_SERVER)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert_wrapped_up(run)
    assert not (run.work / "daemon").exists()
    run.assert_nothing_left()


# ---------------------------------------------------------------- requests where users run jobs

def job_log(run):
    return "".join(log.read_text(errors="replace") for log in run.runs.glob("run.*/JobLog.*"))


def wait_for_status(run, timeout=60):
    """The exit status, without reading the run's output (whose reader may have stalled)."""
    try:
        return run.process.wait(timeout=timeout)
    finally:
        run.finish()


TRACED = """\
import logging
import os
import sys

log = logging.getLogger("traced")


def main():
    tracer = sys.gettrace()
    open(os.path.join({work!r}, "logging"), "w").close()
    try:
        for number in range(10 ** 7):
            log.info("line %d: a request may land inside this write", number)
    except BaseException:
        pass
    with open(os.path.join({work!r}, "tracer"), "w") as out:
        out.write("%s %s" % (tracer is not None, sys.gettrace() is tracer))
"""


def test_a_request_under_a_tracer_is_taken_and_leaves_the_tracer_running(start_run, tmp_path):
    coverage = (sys.executable, "-m", "coverage", "run", "--data-file", str(tmp_path / "coverage.data"))
    run = start_run(trees=[], job=TRACED, options=("--loglevel", "WARNING"), interpreter=coverage)
    wait_for_file(run, run.work / "logging")
    time.sleep(0.5)

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert (run.work / "tracer").read_text() == "True True"  # coverage (or a debugger) keeps running
    assert "SIGTERM received" in job_log(run)
    assert_wrapped_up(run)


CHATTY = """\
import logging
import os

from halvo.brevin import Task

log = logging.getLogger("chatty")


def main():
    Task({chatty_script!r}, taskid="talker", lines=10 ** 7).start()  # a task process writes to the screen too
    open(os.path.join({work!r}, "logging"), "w").close()
    for number in range(10 ** 7):
        log.info("line %d for a log collector that has stalled", number)
"""
# A test script that logs and prints `lines` lines.
CHATTY_SCRIPT = """\
import logging

from halvo import qintal

log = logging.getLogger(__name__)


class Talk(qintal.Testcase):
    @qintal.test
    def talk(self, lines):
        for number in range(lines):
            log.info("task line %d", number)
            print("printed line %d" % number)
"""


def dropped_lines(run):
    """The lines of standard output that the job log says were dropped."""
    found = re.search(r"Screen output dropped, .*: standard output (\d+) lines", job_log(run))
    assert found, "no dropped lines logged"
    return int(found.group(1))


@pytest.fixture
def chatty_script(tmp_path):
    script = tmp_path / "chatty_script.py"
    script.write_text(CHATTY_SCRIPT)
    return str(script)


def stalled_run(start_run, chatty_script, **options):
    """A run that logs without end to an output pipe that the test never reads,
    signalled once the pipe is full and the job process waits inside a log write."""
    run = start_run(trees=[], job=CHATTY.replace("{chatty_script!r}", repr(chatty_script)), stalled_reader=True,
                    **options)
    wait_for_file(run, run.work / "logging")
    time.sleep(1)
    run.signal(signal.SIGTERM, group=False)
    return run


def test_one_signal_with_a_stalled_output_reader_gets_the_whole_end(start_run, chatty_script):
    run = stalled_run(start_run, chatty_script)

    assert wait_for_status(run, timeout=30) == 128 + signal.SIGTERM  # the job process would log for hours
    run_dir = next(run.runs.glob("run.*"))
    assert {"results.json", "rerun.results"} <= set(os.listdir(run_dir))
    assert [name for name in os.listdir(run.archive_dir) if name.endswith(".zip")]
    assert "Run ended by SIGTERM" in run.errors and "again" not in run.errors
    assert dropped_lines(run) > 0
    assert "Traceback" not in run.errors
    run.assert_nothing_left()


def test_a_later_signal_with_a_stalled_output_reader_still_ends_the_wrap_up_at_once(start_run, chatty_script):
    run = stalled_run(start_run, chatty_script, slow_stage="post_job")  # the wrap-up holds for 3 s
    first = time.monotonic()
    wait_for_file(run, run.slow_marker)
    time.sleep(max(0.0, first + 1.5 - time.monotonic()))

    run.signal(signal.SIGTERM, group=False)

    assert wait_for_status(run, timeout=30) == 128 + signal.SIGTERM
    assert "SIGTERM again" in run.errors


STALLS = """\
import logging

from halvo.brevin import run

log = logging.getLogger("chatty")


def main():
    for number in range(5000):
        log.info("line %d for a log collector that has stalled", number)
    run({chatty_script!r}, taskid="talker", lines=5000)
    print("a line printed after the task")
"""


def test_a_stalled_output_reader_without_any_signal_holds_the_run_up_only_for_the_stall_bound(
        start_run, chatty_script):
    run = start_run(trees=[], job=STALLS.replace("{chatty_script!r}", repr(chatty_script)), stalled_reader=True)

    assert wait_for_status(run, timeout=60) == 0  # the stall is 5 s; a run that waits never ends
    assert dropped_lines(run) > 0
    run_dir = next(run.runs.glob("run.*"))
    results = json.loads((run_dir / "results.json").read_text())
    assert [task["result"] for task in results["tasks"]] == ["passed"]
    # The run's files have every record the screen did not take.
    assert (run_dir / "TaskLog.talker").read_text().count("task line ") == 5000
    assert job_log(run).count("for a log collector that has stalled") == 5000


GONE_READER = """\
import logging

from halvo.brevin import run

log = logging.getLogger("chatty")


def main():
    for number in range(6):
        log.info("starting task %d", number)
        run({chatty_script!r}, taskid="talker%d" % number, lines=200)
"""


def test_an_output_reader_that_has_gone_drops_the_screen_and_the_run_goes_on(start_run, chatty_script):
    # `halvo run job job.py | head -3`: the pipe's reader leaves after three lines.
    wrapper = ("bash", "-c", '"$@" | head -3; exit "${PIPESTATUS[0]}"', "bash")
    run = start_run(trees=[], job=GONE_READER.replace("{chatty_script!r}", repr(chatty_script)), wrapper=wrapper)

    assert run.finish() == 0, run.errors[-3000:]
    assert len(run.output.splitlines()) == 3
    assert "Logging error" not in run.errors and "Traceback" not in run.errors
    results = json.loads((next(run.runs.glob("run.*")) / "results.json").read_text())
    assert [(task["id"], task["result"]) for task in results["tasks"]] == [
        ("talker%d" % number, "passed") for number in range(6)]
    assert dropped_lines(run) > 0


# ---------------------------------------------------------------- temporary folders

NESTS = """\
import os
import subprocess
import time

WORK = {work!r}
INNER = '''
import os
import time

from halvo.brevin import Task


def main():
    # A task that ignores its terminate signal: this run's own end outlasts the grace of the outer run.
    os.makedirs(%r)
    Task(%r, taskid="deaf", workdir=%r, shape="stubborn", then="deaf").start()
    open(%r, "w").close()
    time.sleep(300)
'''


def main():
    inner, running = os.path.join(WORK, "inner_job.py"), os.path.join(WORK, "inner_running")
    with open(inner, "w") as out:
        out.write(INNER % (os.path.join(WORK, "deaf"), {tree!r}, os.path.join(WORK, "deaf"), running))
    subprocess.Popen(["halvo", "run", "job", inner, "--runs-dir", {long_runs!r}, "--no-mail",
                      "--archive-dir", os.path.join(WORK, "inner_archive")])
    deadline = time.monotonic() + 60
    while not os.path.exists(running) and time.monotonic() < deadline:
        time.sleep(0.05)
"""


def long_runs_dir(tmp_path, name):
    """A runs folder whose run directories are too long for a socket path."""
    return str(tmp_path / name / ("r" * 100))


def private_temporary_folder(tmp_path):
    folder = tmp_path / "tmp"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("how", ["killed", "nested"])
def test_a_run_that_is_killed_or_ended_by_its_outer_run_leaves_no_temporary_folder(start_run, tmp_path, how):
    temporary = private_temporary_folder(tmp_path)
    if how == "killed":
        run = start_run(trees=QUIET, options=("--runs-dir", long_runs_dir(tmp_path, "outer")),
                        env={"TMPDIR": str(temporary)})
        run.wait_for_trees()
        run.signal(signal.SIGKILL, group=False)
    else:
        # The job file runs `halvo run job` itself and returns: the end of the job file ends it.
        job = NESTS.replace("{long_runs!r}", repr(long_runs_dir(tmp_path, "inner")))
        run = start_run(trees=[], job=job, env={"TMPDIR": str(temporary)})
        wait_for_file(run, run.work / "inner_running")
        run.note_processes()
    run.finish()

    run.assert_nothing_left()
    assert os.listdir(temporary) == []


SWALLOWS = """\
import os
import time

from halvo.brevin import run


def main():
    open(os.path.join({work!r}, "sleeping"), "w").close()
    try:
        time.sleep(60)
    except:  # noqa: E722 - a job file that swallows everything
        pass
    for attempt in range(3):
        try:
            run({passing!r}, taskid="after%d" % attempt)
        except:  # noqa: E722
            open(os.path.join({work!r}, "refused%d" % attempt), "w").close()
"""


def test_a_swallowed_request_still_stops_every_later_task(start_run):
    run = start_run(trees=[], job=SWALLOWS)
    wait_for_file(run, run.work / "sleeping")

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert sorted(os.listdir(run.work)) == ["refused0", "refused1", "refused2", "sleeping"]
    assert "Tasks: 0 (no tasks)" in run.output and "Run ended by SIGTERM" in run.errors
    assert_wrapped_up(run)


SWALLOWS_THEN_WAITS = """\
import os
import time

from halvo.brevin import Task


def main():
    task = Task({sleeper!r}, taskid="slow", seconds=120)
    task.start()
    open(os.path.join({work!r}, "sleeping"), "w").close()
    try:
        time.sleep(60)
    except:  # noqa: E722
        pass
    try:
        task.wait()
    except:  # noqa: E722
        open(os.path.join({work!r}, "broken_off"), "w").close()
"""


def test_a_wait_after_a_swallowed_request_is_broken_off_at_once(start_run):
    run = start_run(trees=[], job=SWALLOWS_THEN_WAITS)
    wait_for_file(run, run.work / "sleeping")

    status, took = signal_and_time(run, signal.SIGTERM)

    assert run.finish() == status == 128 + signal.SIGTERM, run.output + run.errors
    assert took < 20 and (run.work / "broken_off").exists()
    assert "did not finish: slow (terminated by the run on signal 15)" in run.output
    assert_wrapped_up(run)
    run.assert_nothing_left()


DROPS = """\
import os
import time
import weakref


class Connection:
    def __del__(self):
        time.sleep(0.002)  # a close that waits for its peer


class Resource:
    pass


def drop():
    {drop}


def main():
    open(os.path.join({{work!r}}, "dropping"), "w").close()
    try:
        while True:
            drop()
    finally:  # a clean-up of the job file's own that drops objects too
        for _ in range(100):
            drop()
        open(os.path.join({{work!r}}, "cleaned"), "w").close()
"""


@pytest.mark.parametrize("drop", ["Connection()", "weakref.finalize(Resource(), time.sleep, 0.002)"])
def test_a_request_raised_where_the_interpreter_drops_it_still_ends_the_run(start_run, drop):
    # Most of the time the job file runs the drop's code: the request lands there.
    runs = [start_run(trees=[], job=DROPS.format(drop=drop)) for _ in range(3)]
    for number, run in enumerate(runs):
        wait_for_file(run, run.work / "dropping")
        time.sleep(0.1 * number)
        run.signal(signal.SIGTERM, group=False)
    for run in runs:
        assert run.finish(timeout=30) == 128 + signal.SIGTERM, run.output + run.errors
        assert_wrapped_up(run)
        assert "Exception ignored" not in run.errors and "Traceback" not in run.errors
        assert (run.work / "cleaned").exists()  # the job file's clean-up ran whole


THREADS = """\
import threading

from halvo.brevin import Task, run


def worker(number):
    for step in range(5):
        run({passing!r}, taskid="w%d_%d" % (number, step))
    task = Task({passing!r}, taskid="w%d_5" % number)
    task.start()
    task.wait(60)


def main():
    threads = [threading.Thread(target=worker, args=(number,)) for number in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
"""
POOL = """\
from concurrent.futures import ThreadPoolExecutor

from halvo.brevin import run


def main():
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda number: run({passing!r}, taskid="p%d" % number), range(40)))
    assert len(results) == 40
"""


@pytest.mark.parametrize("job, tasks", [(THREADS, 48), (POOL, 40)])
def test_tasks_run_from_threads_and_pools_end_with_their_true_result(start_run, job, tasks):
    runs = [start_run(trees=[], job=job) for _ in range(3)]
    for run in runs:
        assert run.finish() == 0, run.output + run.errors
        assert "Tasks: %d (%d passed)" % (tasks, tasks) in run.output
        assert "Traceback" not in run.output + run.errors


WORKERS = """\
import os
import threading

from halvo.brevin import run


def worker(number):
    for step in range(10 ** 6):
        run({sleeper!r}, taskid="w%d_%d" % (number, step), seconds=0.5)


def main():
    threads = [threading.Thread(target=worker, args=(number,)) for number in range(4)]
    for thread in threads:
        thread.start()
    open(os.path.join({work!r}, "running"), "w").close()
    for thread in threads:
        thread.join()
"""


def test_a_request_stops_the_tasks_that_worker_threads_start(start_run):
    import datetime
    import json
    import re

    run = start_run(trees=[], job=WORKERS)
    wait_for_file(run, run.work / "running")
    time.sleep(1.5)

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    stamp = re.search(r"^(\S+ \S+): \[\d+\]: WARNING: halvo.cli: SIGTERM received", job_log(run), re.M).group(1)
    acted = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S,%f")
    tasks = json.loads((run.runs / os.path.basename(run.run_dir()) / "results.json").read_text())["tasks"]
    # A task takes half a second: one that passed and ended well after the
    # request was taken started after it.
    late = [task["id"] for task in tasks if task["result"] == "passed"
            and datetime.datetime.fromisoformat(task["stoptime"]) > acted + datetime.timedelta(seconds=0.3)]
    assert tasks and late == []
    assert_wrapped_up(run)
    run.assert_nothing_left()


AT_EXIT = """\
import atexit
import os
import time


def last_words():
    open(os.path.join({work!r}, "exiting"), "w").close()
    time.sleep(30)


def main():
    atexit.register(last_words)
"""


def test_a_signal_after_every_file_is_written_still_gives_its_status(start_run):
    run = start_run(trees=[], job=AT_EXIT)
    wait_for_file(run, run.work / "exiting")

    run.signal(signal.SIGTERM, group=False)

    assert wait_for_status(run, timeout=20) == 128 + signal.SIGTERM
    assert_wrapped_up(run)


# Kept by the interpreter until its teardown, after the command's last line.
TEARDOWN = """\
import os
import sys
import time


class SlowToGo:
    # What it uses is bound here: the module's names may be gone by then.
    def __del__(self, marker=os.path.join({work!r}, "tearing_down"), touch=os.open, close=os.close,
                flags=os.O_CREAT | os.O_WRONLY, sleep=time.sleep):
        close(touch(marker, flags))
        sleep(3)


def main():
    sys.slow_to_go = SlowToGo()
"""


def test_a_signal_in_the_teardown_after_the_last_line_leaves_the_status(start_run):
    run = start_run(trees=[], job=TEARDOWN)
    wait_for_file(run, run.work / "tearing_down")

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 0, run.output + run.errors  # not ended by the signal
    assert_wrapped_up(run)


# ---------------------------------------------------------------- what the job file starts

KEEPS = """\
import json
import os
import subprocess

from halvo.brevin import Task
from halvo.brevin.tasks import PROCESS_COOKIE

WORK = {work!r}


def cookie_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as environ:
        for entry in environ.read().split(b"\\0"):
            if entry.startswith(PROCESS_COOKIE.encode() + b"="):
                return entry.split(b"=", 1)[1].decode()
    return None


def background(command, name):
    path = os.path.join(WORK, name)
    subprocess.run("%s > /dev/null 2>&1 & echo $! > %s" % (command, path), shell=True, check=True)
    with open(path) as pid:
        return int(pid.read())


def running(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rpartition(")")[2].split()[0] != "Z"


def main():
    daemon = background("sleep 300", "daemon")
    kept = background("%s=kept sleep 300" % PROCESS_COOKIE, "kept")
    for taskid, shape, then in {trees!r}:
        os.makedirs(os.path.join(WORK, taskid))
        task = Task({tree!r}, taskid=taskid, workdir=os.path.join(WORK, taskid), shape=shape, then=then)
        task.start()
        task.wait()
    children = [int(pid) for tid in os.listdir("/proc/self/task")
                for pid in open("/proc/self/task/%s/children" % tid).read().split()]
    with open(os.path.join(WORK, "seen.json"), "w") as out:
        json.dump({{"run": os.environ[PROCESS_COOKIE], "daemon": running(daemon), "kept": kept,
                   "helpers": [cookie_of(pid) for pid in children]}}, out)
"""


def test_what_the_job_file_starts_outlives_a_dying_task_and_ends_with_the_run(start_run):
    run = start_run(trees=[("dies", "session", "exit")], job=KEEPS,
                    options=["--liveview", "--liveview-host", "127.0.0.1"])
    assert run.finish() == 1, run.output + run.errors  # the task errored
    seen = json.loads((run.work / "seen.json").read_text())
    daemon, kept = int((run.work / "daemon").read_text()), seen["kept"]
    try:
        assert not dead(kept)
    finally:
        os.kill(kept, signal.SIGKILL)

    assert seen["daemon"] and dead(daemon)
    # The shared-object manager, the report server and the viewer carry the value the job
    # process inherited, not the run's cookie: the end of the job file leaves them alone.
    assert len(seen["helpers"]) == 3
    assert [cookie for cookie in seen["helpers"] if cookie and cookie.startswith(seen["run"])] == []
    run.assert_nothing_left()


# A task whose process no kill of the job process reaches, as one stuck in the
# kernel (a hung disk): the job file makes its own kills of that pid fail.
STUCK = """\
import os
import signal

from halvo.brevin import Task


def main():
    task = Task({sleeper!r}, taskid="stuck", seconds=300)
    task.start()
    with open(os.path.join({work!r}, "stuck"), "w") as out:
        out.write(str(task.pid))
    kill = os.kill

    def kill_unless_stuck(pid, signum):
        if pid == task.pid and signum in (signal.SIGTERM, signal.SIGKILL):
            return
        kill(pid, signum)

    os.kill = kill_unless_stuck
    task.wait()
"""


def test_a_signal_with_a_task_that_no_kill_ends_wraps_the_run_up_within_seconds(start_run):
    # Once the request is made a killed task process that has not ended within
    # seconds is stuck, not slow: the run leaves it behind and wraps up.
    run = start_run(trees=[], job=STUCK)
    pid = int(written_text(run, run.work / "stuck"))
    run.started.add(pid)  # ended by the fixture, by its pid, if still there

    status, took = signal_and_time(run, signal.SIGTERM)

    assert run.finish() == status == 128 + signal.SIGTERM, run.output + run.errors
    assert took < 10, took
    assert_wrapped_up(run)
    reason = "terminated by the run on signal 15; its process could not be ended"
    assert "did not finish: stuck (%s); process left behind: stuck (pid %d))" % (reason, pid) in run.output
    tree = json.loads((pathlib.Path(run.run_dir()) / "results.json").read_text())
    assert [(task["id"], task["result"], task["reason"]) for task in tree["tasks"]] == [("stuck", "aborted", reason)]


# A task whose child no kill of the run reaches, as one stuck in the kernel (a hung disk,
# the freezer): the job file makes the kills of that pid fail, in the job process and in
# the task process forked from it.
STUCK_CHILD = """\
import os
import signal

from halvo.brevin import Task

WORK = {work!r}
kill = os.kill


def stuck():
    try:
        with open(os.path.join(WORK, "stuck", "pids")) as pids:
            return [int(word) for word in pids.read().split()][2:]  # the task process, the builder, its child
    except OSError:
        return []


def kill_unless_stuck(pid, signum):
    if signum in (signal.SIGTERM, signal.SIGKILL) and pid in stuck():
        return
    kill(pid, signum)


os.kill = kill_unless_stuck


def main():
    workdir = os.path.join(WORK, "stuck")
    os.makedirs(workdir)
    task = Task({tree!r}, taskid="stuck", workdir=workdir, shape="session", then="hang")
    task.start()
    task.wait()
"""


def test_a_signal_with_a_child_that_no_kill_ends_wraps_the_run_up_within_seconds(start_run):
    # The child is given up on once, within the end's deadline, and never waited for again.
    run = start_run(trees=[("stuck", "session", "hang")], job=STUCK_CHILD)
    run.wait_for_trees()
    child = int((run.work / "stuck" / "pids").read_text().split()[2])

    status, took = signal_and_time(run, signal.SIGTERM)

    assert run.finish() == status == 128 + signal.SIGTERM, run.output + run.errors
    assert took < 10, took
    assert_wrapped_up(run)
    assert not dead(child)  # left behind, by its pid to the fixture
    job_log = next(pathlib.Path(run.run_dir()).glob("JobLog.*")).read_text()
    left = [line for line in job_log.splitlines() if "(pid %d) could not be ended; it is left behind" % child in line]
    assert len(left) == 1 and "task stuck child process" in left[0], job_log
    tree = json.loads((pathlib.Path(run.run_dir()) / "results.json").read_text())
    assert [(task["id"], task["result"]) for task in tree["tasks"]] == [("stuck", "aborted")]


# A multiprocessing child of the job file that it neither joins nor ends (not a daemon):
# multiprocessing's exit hook would wait for it without end. `deaf` ignores the terminate.
LINGERING_CHILD = """\
import multiprocessing
import os
import signal
import time

WORK = {work!r}


def linger(deaf):
    if deaf:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    open(os.path.join(WORK, "lingering"), "w").close()
    time.sleep(300)


def main():
    child = multiprocessing.Process(target=linger, args=({tail},), name="lingerer")
    child.start()
    while not os.path.exists(os.path.join(WORK, "lingering")):
        time.sleep(0.01)
    with open(os.path.join(WORK, "pid"), "w") as out:
        out.write(str(child.pid))
    os.rename(os.path.join(WORK, "pid"), os.path.join(WORK, "child"))
    if os.path.exists(os.path.join(WORK, "hold")):
        time.sleep(300)
"""


@pytest.mark.parametrize("deaf", [False, True], ids=["obeys", "deaf"])
@pytest.mark.parametrize("signum", [None, signal.SIGTERM], ids=["job file ends", "SIGTERM"])
def test_a_multiprocessing_child_the_job_file_left_is_ended_with_the_run(start_run, tmp_path, signum, deaf):
    hold = signum is not None
    run = start_run(trees=[], job=LINGERING_CHILD, tail=repr(deaf))
    if hold:
        (run.work / "hold").touch()  # before the job file looks: it sleeps until the signal
    child = int(written_text(run, run.work / "child"))
    run.started.add(child)

    if signum is None:
        began = time.monotonic()
        status = run.process.wait(timeout=60)
        took = time.monotonic() - began
    else:
        status, took = signal_and_time(run, signum)

    assert run.finish() == status == (0 if signum is None else 128 + signum), run.output + run.errors
    assert took < 10, took
    assert dead(child)
    assert "Tasks: " in run.output
    ended = "process of the job file still running after the end of the run, ended: lingerer (pid %d)" % child
    assert (ended in run.errors) == (signum is None or deaf), run.errors
