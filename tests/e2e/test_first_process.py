"""The command as the first process of a PID namespace (a container without an init), with real
runs in a namespace of their own: the orphans of the run are reaped, signals to PID 1 reach the run,
the run's status and lines come out as they do outside, and a terminal's Ctrl-C and reads reach the
run as the foreground job."""
import os
import pty
import select
import signal
import subprocess
import sys
import threading
import time

import psutil
import pytest

from test_run_ending import (EXAMPLES, ROOT, assert_one_line_or_the_whole_end, assert_wrapped_up,  # noqa: F401
                             start_run, wait_for_file)

NAMESPACE = ("unshare", "--pid", "--fork", "--mount-proc", "--kill-child")


def unshare_refusal():
    try:
        probe = subprocess.run([*NAMESPACE, "true"], capture_output=True, text=True, timeout=30)
    except FileNotFoundError:
        return "no unshare command"
    return None if probe.returncode == 0 else "unshare not permitted here: " + probe.stderr.strip()


REFUSAL = unshare_refusal()
pytestmark = pytest.mark.skipif(REFUSAL is not None, reason=str(REFUSAL))


@pytest.fixture(autouse=True)
def buffered(monkeypatch):
    monkeypatch.delenv("PYTHONUNBUFFERED", raising=False)


# The command's entries: `python -m halvo.cli.main` (Run's own), and the installed `halvo` and `brevin`
# (Run gives them "-m halvo.cli.main run job JOBFILE ...").
ENTRIES = {
    "module": (sys.executable,),
    "halvo": (sys.executable, "-c", "import sys; del sys.argv[1:3]; from halvo.cli.launch import halvo; halvo()"),
    "brevin": (sys.executable, "-c", "import sys; del sys.argv[1:5]; sys.argv[1:] = ['-' + word[2:].replace('-', '_') "
               "if word.startswith('--') else word for word in sys.argv[1:]]; "
               "from halvo.cli.launch import brevin; brevin()"),  # with its one-dash options
}

# Children that a test script leaves running when it crashes: the run ends them, and
# they come to PID 1 (the job process is no subreaper).
CRASHING = """\
import os
import subprocess

from halvo import qintal


class Crash(qintal.Testcase):
    @qintal.test
    def crash(self):
        for _ in range(2):
            subprocess.Popen(["sleep", "0.2"])
        os._exit(3)
"""
# Orphans of the job file and of crashing tasks; once they have ended, what is
# still a zombie in the namespace is written down (at most 30 s later).
ORPHANS = """\
import os
import subprocess
import time

from halvo.brevin import run

WORK = {work!r}


def processes():
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % name) as stat:
                head, _, tail = stat.read().rpartition(")")
        except FileNotFoundError:  # ended since the listing
            continue
        state, parent = tail.split()[:2]
        yield name, head.partition("(")[2], state, parent


def zombies():
    return ["%s (%s, parent %s)" % (pid, name, parent) for pid, name, state, parent in processes() if state == "Z"]


def main():
    with open(os.path.join(WORK, "identity"), "w") as identity:
        identity.write("%d %d" % (os.getpid(), os.getppid()))
    for _ in range(100):
        subprocess.run("sleep 0.2 &", shell=True)
    for number in range(20):
        run(os.environ["CRASHING"], taskid="crash%d" % number)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (zombies() or any(name == "sleep" for _, name, _, _ in processes())):
        time.sleep(0.05)
    with open(os.path.join(WORK, "zombies"), "w") as found:
        found.write("\\n".join(zombies()))
"""


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_pid_1_reaps_every_orphan_and_the_run_is_its_child(start_run, tmp_path, entry):
    crashing = tmp_path / "crashing.py"
    crashing.write_text(CRASHING)
    run = start_run(trees=[], job=ORPHANS, wrapper=NAMESPACE, interpreter=ENTRIES[entry],
                    env={"CRASHING": str(crashing)})

    assert run.finish(timeout=180) == 1, run.output + run.errors  # crashed tasks: the run failed
    assert "Tasks: 20 (20 errored;" in run.output, run.output
    assert (run.work / "zombies").read_text() == ""
    assert (run.work / "identity").read_text() == "2 1"  # the job process: PID 1's child


def namespace_init(run):
    """The host pid of the namespace's PID 1, once it has blocked its signals: they show blocked
    until its fork, and from then on it has a child (the kernel shows the signals that it waits for
    as not blocked)."""
    deadline = time.monotonic() + 60
    wrapper = psutil.Process(run.process.pid).exe()
    while True:
        assert time.monotonic() < deadline and run.process.poll() is None, "no PID 1"
        for init in psutil.Process(run.process.pid).children():
            try:
                if init.exe() == wrapper:
                    continue  # not the command yet: the wrapper's child may block signals until its exec
                with open("/proc/%d/status" % init.pid) as status:
                    blocked = next(line for line in status if line.startswith("SigBlk:"))
                if int(blocked.split()[1], 16) & (1 << (signal.SIGTERM - 1)) or init.children():
                    return init.pid
            except (FileNotFoundError, psutil.NoSuchProcess):
                pass
        time.sleep(0.001)


# A task that sleeps until the run ends it. (The trees of other tests note their pids, which
# are the namespace's, not this process's: nothing here notes a pid from inside.)
SLEEPS = """\
import os

from halvo.brevin import Task


def main():
    task = Task({sleeper!r}, taskid="sleeper", seconds=120)
    task.start()
    open(os.path.join({work!r}, "running"), "w").close()
    task.wait()
"""
# Seconds after PID 1 has blocked its signals: around the fork, the run's own handlers and the run's start.
EARLY = [(signal.SIGTERM, 0.0), (signal.SIGTERM, 0.005), (signal.SIGINT, 0.02), (signal.SIGTERM, 0.05),
         (signal.SIGHUP, 0.1), (signal.SIGTERM, 0.3)]


def test_a_signal_to_pid_1_right_after_its_start_is_not_lost(start_run):
    runs = []
    for signum, delay in EARLY:
        run = start_run(trees=[], job=SLEEPS, wrapper=NAMESPACE)
        init = namespace_init(run)
        time.sleep(delay)
        os.kill(init, signum)
        runs.append((run, signum))
    for run, signum in runs:
        assert_one_line_or_the_whole_end(run, signum)


def children_of(pid):
    """What /proc lists as children of `pid` (cheap enough to ask between two signals)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as listed:
            return [int(word) for word in listed.read().split()]
    except FileNotFoundError:
        raise ProcessLookupError(pid) from None


def test_signals_to_pid_1_from_its_start_on_are_one_request(start_run):
    """SIGTERM to PID 1 as fast as it goes, from its start to a third of a second past its fork: some
    reach the run's process while it starts, before its handlers are in, and none may end it by the
    signal itself. (Those that come before PID 1 has blocked them are lost, as in any process's
    start-up.)"""
    run = start_run(trees=[], job=SLEEPS, wrapper=NAMESPACE)
    deadline = time.monotonic() + 60
    init = forked = None
    try:
        while forked is None or time.monotonic() < forked + 0.3:
            assert time.monotonic() < deadline, "PID 1 never forked"
            if init is None:
                init = next(iter(children_of(run.process.pid)), None)
            else:
                os.kill(init, signal.SIGTERM)
                if forked is None and children_of(init):
                    forked = time.monotonic()
    except ProcessLookupError:
        pass  # the run has ended

    assert_one_line_or_the_whole_end(run, signal.SIGTERM)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_to_pid_1_during_the_run_wraps_it_up(start_run, signum):
    run = start_run(trees=[], job=SLEEPS, wrapper=NAMESPACE)
    init = namespace_init(run)
    wait_for_file(run, run.work / "running")

    os.kill(init, signum)

    assert run.finish() == 128 + signum, run.output + run.errors
    assert_wrapped_up(run)
    assert "Run ended by %s" % signal.Signals(signum).name in run.errors
    assert "Traceback" not in run.output + run.errors
    assert "Tasks: 1 (1 aborted" in run.output


def closing(run):
    """The lines from the task counts on, and the last line of standard error."""
    return run.output[run.output.rindex("Tasks: "):], run.errors.splitlines()[-1:]


@pytest.mark.parametrize("tail", [
    "run(%r)" % os.path.join(EXAMPLES, "scripts", "passing.py"),
    "run(%r)" % os.path.join(EXAMPLES, "scripts", "failing.py"),
    "sys.exit(3)",
])
def test_the_status_and_the_closing_lines_are_those_of_a_run_outside(start_run, tail):
    job = "import sys\n\nfrom halvo.brevin import run\n\n\ndef main():\n    {tail}\n"
    inside = start_run(trees=[], tail=tail, job=job, wrapper=NAMESPACE)
    outside = start_run(trees=[], tail=tail, job=job)

    assert inside.finish() == outside.finish(), inside.output + inside.errors
    assert closing(inside) == closing(outside)


def test_a_job_process_killed_gives_pid_1_the_status_of_its_signal(start_run):
    run = start_run(trees=[], job=SLEEPS, wrapper=NAMESPACE)
    init = namespace_init(run)
    wait_for_file(run, run.work / "running")
    (job,) = psutil.Process(init).children()

    job.kill()

    assert run.process.wait(timeout=60) == 128 + signal.SIGKILL


# Under a terminal: the job file asks a question and counts the Ctrl-C it gets for a second.
ASKS = """\
import os
import signal
import time

WORK = {work!r}


def count(signum, frame):
    with open(os.path.join(WORK, "interrupts"), "a") as interrupts:
        interrupts.write("SIGINT\\n")


def main():
    signal.signal(signal.SIGINT, count)
    print("name?", flush=True)
    line = input()
    with open(os.path.join(WORK, "typed"), "w") as typed:
        typed.write(line)
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(WORK, "interrupts")) and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(1.0)
"""
# How the command comes to be PID 1 under the terminal, given the command's words.
UNDER_A_TERMINAL = {
    # A container's init: PID 1 leads the session the terminal belongs to.
    "leads the session": lambda command: [*NAMESPACE, "setsid", "--ctty", *command],
    # A script in a terminal runs it, then reads the terminal itself.
    "started by a script": lambda command: [
        "setsid", "--wait", "--ctty", "sh", "-c",
        'trap "echo trapped" INT; ' + " ".join(NAMESPACE) + ' "$@"; echo "status $?"; read line; echo "read $line"',
        "sh", *command],
}


class Terminal:
    """A run of ASKS under a terminal of its own (a pty) that the test types into and reads."""

    def __init__(self, tmp_path, how):
        self.work = tmp_path / "work"
        self.work.mkdir()
        self.runs = tmp_path / "runs"
        job = tmp_path / "asks.py"
        job.write_text(ASKS.format(work=str(self.work)))
        command = UNDER_A_TERMINAL[how]([
            sys.executable, "-m", "halvo.cli.main", "run", "job", str(job),
            "--halvo-configuration", os.path.join(EXAMPLES, "halvo_config.yaml"),
            "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"), "--runs-dir", str(self.runs),
            "--archive-dir", str(tmp_path / "archive"), "--no-mail"])
        environment = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"],
                           PATH=os.pathsep.join([os.path.join(ROOT, "bin"), os.environ["PATH"]]))
        self.master, terminal = pty.openpty()
        self.process = subprocess.Popen(command, stdin=terminal, stdout=terminal, stderr=terminal, env=environment,
                                        start_new_session=True)
        os.close(terminal)
        self.shown = []
        self.hang_up = threading.Event()  # the reader closes the terminal's side of the test
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        try:
            while not self.hang_up.is_set():
                if select.select([self.master], [], [], 0.05)[0]:
                    self.shown.append(os.read(self.master, 4096).decode(errors="replace"))
        except OSError:  # the terminal's last holder is gone
            pass
        finally:
            os.close(self.master)

    def screen(self):
        return "".join(self.shown)

    def wait_for(self, shown, what):
        deadline = time.monotonic() + 60
        while not shown():
            assert time.monotonic() < deadline and self.reader.is_alive(), "never %s: %r" % (what, self.screen())
            time.sleep(0.02)

    def answer(self):
        self.wait_for(lambda: "name?" in self.screen(), "asked")
        os.write(self.master, b"someone\n")
        typed = self.work / "typed"
        # The job file makes the file, then writes it: the line is read once it is there.
        self.wait_for(lambda: typed.exists() and typed.read_text(), "read by the job file")
        assert typed.read_text() == "someone"

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=60)
        self.hang_up.set()
        self.reader.join(10)


@pytest.fixture
def under_a_terminal(tmp_path):
    terminals = []

    def start(how):
        terminals.append(Terminal(tmp_path, how))
        return terminals[-1]

    yield start
    for terminal in terminals:
        terminal.end()


@pytest.mark.parametrize("how", sorted(UNDER_A_TERMINAL))
def test_under_a_terminal_the_run_reads_it_and_gets_each_ctrl_c_once(under_a_terminal, how):
    terminal = under_a_terminal(how)
    terminal.answer()

    os.write(terminal.master, b"\x03")

    if how == "started by a script":
        terminal.wait_for(lambda: "status 0" in terminal.screen(), "ended")
        os.write(terminal.master, b"again\n")
        terminal.wait_for(lambda: "read again" in terminal.screen(), "read by the script")
    assert terminal.process.wait(timeout=60) == 0, terminal.screen()
    assert (terminal.work / "interrupts").read_text() == "SIGINT\n"
    assert "Tasks: 0 (no tasks)" in terminal.screen()


def test_a_hangup_of_the_terminal_of_pid_1_ends_the_run(under_a_terminal):
    # The kernel signals the hangup to the session's leader, PID 1.
    terminal = under_a_terminal("leads the session")
    terminal.answer()

    terminal.hang_up.set()

    # The status too: the last flush to a terminal that is gone must not turn it into 120.
    assert terminal.process.wait(timeout=60) == 128 + signal.SIGHUP
    (run_dir,) = terminal.runs.glob("run.*")
    assert (run_dir / "results.json").exists()
    assert "SIGHUP received" in "".join(log.read_text() for log in run_dir.glob("JobLog.*"))
