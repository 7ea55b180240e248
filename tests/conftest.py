import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

# Users' shells do not set PYTHONUNBUFFERED (this environment does): the
# commands that tests start run with buffered standard streams, as users run them.
os.environ.pop("PYTHONUNBUFFERED", None)

# Tests import the staged build tree (compiled modules beside the stand-in host);
# commands they start find it through BREVIN_STAGE, made absolute here.
_STAGE = os.path.abspath(os.environ.get("BREVIN_STAGE") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "stage"))
os.environ["BREVIN_STAGE"] = _STAGE
if _STAGE not in sys.path:
    sys.path.insert(0, _STAGE)


@pytest.fixture
def patient_terminate(monkeypatch):
    """Task processes get all the time they need to end on their terminate signal:
    a test that expects them to end by it does not hang on how soon a loaded
    machine runs them. The kill after the usual grace is tested on its own."""
    from halvo.brevin import tasks

    monkeypatch.setattr(tasks, "TASK_PROCESS_GRACE", 120.0)


@pytest.fixture
def unkillable(monkeypatch):
    """For processes that no kill ends (stuck in the kernel: a hung disk, a hard
    network mount). `.stick(pid)`: from here on this process's terminate and kill
    signals to `pid` do not land; it runs on after them. `.release(pid)` kills it
    for real (what is still stuck is released after the test). `.returns(call, what)`
    runs call() in a thread given RETURNS_WITHIN seconds and gives what it raised, or
    None; one that hangs waiting for the stuck process fails the test."""
    import signal
    import threading
    import time

    import psutil

    kill = os.kill
    stuck = set()

    def kill_unless_stuck(pid, signum):
        if pid in stuck and signum in (signal.SIGTERM, signal.SIGKILL):
            return
        kill(pid, signum)

    def release(pid):
        stuck.discard(pid)
        try:
            kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if psutil.Process(pid).status() == psutil.STATUS_ZOMBIE:
                    break
            except psutil.NoSuchProcess:
                break
            time.sleep(0.02)
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass  # not ours to collect, or collected by its owner

    def returns(call, what):
        raised = []

        def run():
            try:
                call()
            except BaseException as error:  # noqa: B036 - handed to the test
                raised.append(error)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join(RETURNS_WITHIN)
        if thread.is_alive():
            pytest.fail("%s did not return within %d s: it waits for a process that cannot be ended"
                        % (what, RETURNS_WITHIN))
        return raised[0] if raised else None

    monkeypatch.setattr(os, "kill", kill_unless_stuck)
    yield SimpleNamespace(stick=stuck.add, release=release, returns=returns)
    for pid in list(stuck):
        release(pid)


# Far more than an ending that gives up on a stuck process takes on a loaded machine.
RETURNS_WITHIN = 30


@pytest.fixture
def runtime(tmp_path):
    """A fresh runtime whose run-information directory is a temporary one."""
    from halvo.brevin.main import BrevinRuntime

    rt = BrevinRuntime(directory=str(tmp_path))
    previous = _activate(rt)
    yield rt
    _activate(previous)
    rt.shutdown()


def _activate(rt):
    import halvo.brevin

    previous, halvo.brevin.runtime = halvo.brevin.runtime, rt
    return previous


@pytest.fixture
def argv(monkeypatch):
    """Set the process arguments for one test."""

    def set_argv(*args):
        monkeypatch.setattr(sys, "argv", list(args))

    return set_argv


@pytest.fixture
def mounts():
    """Small file systems for tests of a full disk or a read-only folder:
    `mounts.tmpfs(path, size)` mounts a tmpfs of `size` bytes at `path`;
    `mounts.track(path)` names a path that something the test ran mounts on.
    All are unmounted after the test; the test is skipped where this process
    may not mount (not root, no mount namespace)."""
    mounted = []

    def mount(args, path):
        os.makedirs(path, exist_ok=True)
        done = subprocess.run(["mount"] + args + [str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip("cannot mount here (%s)" % (done.stderr.strip() or "mount failed"))
        mounted.append(str(path))
        return str(path)

    class Mounts:
        @staticmethod
        def tmpfs(path, size):
            return mount(["-t", "tmpfs", "-o", "size=%d" % size, "tmpfs"], path)

        @staticmethod
        def track(path):
            mounted.append(str(path))
            return str(path)

    yield Mounts
    for path in reversed(mounted):
        subprocess.run(["umount", "-l", path], capture_output=True)
