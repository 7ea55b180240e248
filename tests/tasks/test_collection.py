"""A task is collected by its process's exit, not by a pipe that what it forked holds open:
a crash with a forked child alive is collected at once, with a time limit and without,
and what it forked is ended with it. Real processes; every wait is bounded."""
import os
import signal
import threading
import time

import pytest

from halvo.brevin import tasks
from halvo.brevin.tasks import Task
from halvo.results import Errored
from taskhelpers import dead, script, wait_for

# A collection that waits for the forked child, or for the time limit, takes longer.
PROMPTLY = 20
LIMIT = 300


def read_pids(path):
    return [int(word) for word in path.read_text().split()] if path.exists() else []


def wait_bounded(task, max_runtime, workdir):
    """task.wait(max_runtime) in a thread, given PROMPTLY seconds; gives how long it took.
    A wait that hangs fails the test once what the task forked is killed to release it."""
    raised = []

    def wait():
        try:
            task.wait(max_runtime)
        except BaseException as error:  # noqa: B036 - handed to the test
            raised.append(error)

    waiter = threading.Thread(target=wait, daemon=True)
    begin = time.monotonic()
    waiter.start()
    waiter.join(PROMPTLY)
    took = time.monotonic() - begin
    if waiter.is_alive():
        for pid in read_pids(workdir / "pids"):
            os.kill(pid, signal.SIGKILL)
        waiter.join(30)
        pytest.fail("the task was not collected within %d s of its crash" % PROMPTLY)
    if raised:
        raise raised[0]
    return took


@pytest.fixture(params=[True, False], ids=["pidfd", "no pidfd"])
def pidfds(request):
    """Every test once with pidfds and once as on a system without them."""
    tasks._offer_pidfds(request.param)
    yield request.param
    tasks._offer_pidfds(True)


@pytest.mark.parametrize("child", ["process", "daemon", "pool", "fork"])
@pytest.mark.parametrize("then, exitcode, reason", [
    ("exit", 3, "exit status 3"),
    ("kill", -signal.SIGKILL, "killed by signal 9"),
    ("segfault", -signal.SIGSEGV, "killed by signal 11"),
])
@pytest.mark.parametrize("max_runtime", [None, LIMIT], ids=["no limit", "limit"])
def test_a_crash_with_a_forked_child_alive_is_collected_at_once(job_runtime, orphans, pidfds, tmp_path, child,
                                                                then, exitcode, reason, max_runtime):
    task = Task(script("forks_then_dies.py"), workdir=str(tmp_path), child=child, then=then)
    task.start()

    took = wait_bounded(task, max_runtime, tmp_path)

    forked = read_pids(tmp_path / "pids")
    orphans.extend(forked)
    assert took < PROMPTLY and task.exitcode == exitcode
    assert (task.result, task.unfinished) == (Errored, reason)
    assert forked and [pid for pid in forked if not dead(pid)] == []


def pidfds_open(pid="self"):
    links = []
    for fd in os.listdir("/proc/%s/fd" % pid):
        try:
            links.append(os.readlink("/proc/%s/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return [link for link in links if "pidfd" in link]


def test_one_pidfd_per_running_task_none_once_collected_and_none_in_a_task(job_runtime, tmp_path):
    before = len(pidfds_open())
    gates = [Task(script("gate.py"), workdir=str(tmp_path)) for _ in range(3)]
    for gate in gates:
        gate.start()
    wait_for((tmp_path / "ready").exists, "the tasks to run")
    assert len(pidfds_open()) == before + 3

    (tmp_path / "inside").mkdir()
    inside = Task(script("descriptors.py"), workdir=str(tmp_path / "inside"))
    inside.start()
    inside.wait(60)
    (tmp_path / "go").touch()
    for gate in gates:
        gate.wait(60)

    assert [link for link in (tmp_path / "inside" / "descriptors").read_text().split() if "pidfd" in link] == []
    assert inside.exitcode == 0 and len(pidfds_open()) == before


def test_a_join_under_way_keeps_waiting_for_its_own_task_after_another_thread_let_go_of_it(
        job_runtime, unkillable, monkeypatch):
    """The run lets go of a task's exit handle (here: it leaves the task behind)
    while another thread's join polls it, and the next task's start takes the
    number it had: the join still waits for its own task, and returns once that ends."""
    from halvo.utils.sig_handlers import requests

    monkeypatch.setattr(tasks, "TASK_KILL_WAIT", 0.5)
    first = Task(script("sleeper.py"), seconds=300)
    first.start()
    unkillable.stick(first.pid)
    requests.install()
    try:
        joined = []
        joining = threading.Thread(target=lambda: joined.append(first.join(LIMIT)), daemon=True)
        joining.start()
        time.sleep(0.3)  # polling the handle by now
        assert unkillable.returns(job_runtime.tasks.terminate, "the end of the task") is None
        assert first.left_behind
        Task(script("sleeper.py"), seconds=300).start()
        os.write(requests._wake_write, b"!")  # the join wakes and polls again
        time.sleep(0.3)
        unkillable.release(first.pid)
        joining.join(PROMPTLY)
        assert not joining.is_alive(), "the join waits for another task"
    finally:
        requests.uninstall()
