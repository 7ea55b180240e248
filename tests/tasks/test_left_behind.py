"""A task process that no kill ends (stuck in the kernel: a hung disk, a hard network
mount) is not waited for once the run's bounds are spent: its task is aborted, reported
once, and the run goes on. Real processes; every wait is bounded."""
import logging
import os
import signal
import threading
from types import SimpleNamespace

import pytest

from halvo.brevin import tasks
from halvo.brevin.tasks import Task
from halvo.results import Aborted, Passed
from taskhelpers import dead, script, wait_for

# Far more than the ending takes on a loaded machine (graces and the short kill wait).
PROMPTLY = 30


@pytest.fixture
def unkillable(monkeypatch, job_runtime):
    """.stick(pid): from here on this process's kills of `pid` do not land, as for a process
    in uninterruptible sleep: it runs on after them; .release(pid) kills it for real. The
    run waits 0.5 s for killed task processes; what is stuck is released after the test."""
    monkeypatch.setattr(tasks, "TASK_KILL_WAIT", 0.5)
    kill = os.kill
    stuck = set()

    def kill_unless_stuck(pid, signum):
        if pid in stuck and signum in (signal.SIGTERM, signal.SIGKILL):
            return
        kill(pid, signum)

    monkeypatch.setattr(os, "kill", kill_unless_stuck)
    yield SimpleNamespace(stick=stuck.add, release=lambda pid: release(kill, pid))
    for pid in stuck:
        release(kill, pid)


def release(kill, pid):
    """Kills `pid` for real and waits (bounded) until it is collected."""
    try:
        kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    wait_for(lambda: dead(pid), "the stuck process to die")
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass  # collected by the process library already


def bounded(call, what):
    """call() in a thread given PROMPTLY seconds: what it raised, or None. One that
    hangs fails the test (its thread is left to the stuck process's end)."""
    raised = []

    def run():
        try:
            call()
        except BaseException as error:  # noqa: B036 - handed to the test
            raised.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(PROMPTLY)
    if thread.is_alive():
        pytest.fail("%s did not return within %d s: it waits for a process that cannot be ended" % (what, PROMPTLY))
    return raised[0] if raised else None


ENDINGS = {
    "end of job file": (lambda runtime, task: runtime.tasks.terminate(),
                        "terminated by the run at the end of the job file"),
    "time limit": (lambda runtime, task: task.wait(0.2), "exceeded max runtime of 0.2 s"),
    "signal": (lambda runtime, task: runtime.tasks.end_process_trees("signal", signum=signal.SIGTERM),
               "terminated by the run on signal 15"),
    "job file": (lambda runtime, task: task.terminate(), "terminated by the job file"),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_a_task_process_that_survives_its_kills_is_left_behind_aborted(job_runtime, unkillable, client, caplog,
                                                                       ending):
    caplog.set_level(logging.WARNING, "halvo.brevin.tasks")
    end, why = ENDINGS[ending]
    task = Task(script("sleeper.py"), seconds=300)
    task.start()
    unkillable.stick(task.pid)
    task.result = Passed  # stored before the run ended it: a task left behind never counts as passed

    raised = bounded(lambda: end(job_runtime, task), ending)

    assert isinstance(raised, TimeoutError) if ending == "time limit" else raised is None
    reason = why + "; its process could not be ended"
    assert not dead(task.pid)  # still running, and no longer waited for
    assert (task.result, task.result.reason, task.unfinished, task.left_behind) == (Aborted, reason, reason, True)
    assert "Task Task-1 could not be ended: its process (pid %d) is left behind" % task.pid in caplog.messages
    # Every later look at it is as at an ended task: none waits, none ends it again.
    for again in (task.join, task.wait, job_runtime.tasks.terminate, lambda: job_runtime.tasks.active):
        assert bounded(again, "a later look") is None
    assert job_runtime.tasks.active == () and not task.is_alive()

    # It dies later while the job process runs: nothing changes, nothing is reported twice.
    unkillable.release(task.pid)
    assert bounded(task.join, "the join of a task left behind") is None and not task.is_alive()
    ends = [fields for name, fields in client.calls if name == "end_task"]
    assert [(fields["id"], fields["result"], fields["reason"]) for fields in ends] == [("Task-1", "aborted", reason)]
    assert task.result == Aborted and task.unfinished == reason
