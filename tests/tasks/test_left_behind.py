"""A process that no kill ends (stuck in the kernel: a hung disk, a hard network mount)
is not waited for once the run's bounds are spent, and never again: a task process's task
is aborted, reported once, and the run goes on. Real processes; every wait is bounded."""
import logging
import os
import signal
import subprocess
import sys

import psutil
import pytest

from halvo.brevin import tasks
from halvo.brevin.tasks import Task
from halvo.results import Aborted, Passed
from halvo.utils.sig_handlers import requests
from taskhelpers import dead, script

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
                                                                       monkeypatch, ending):
    caplog.set_level(logging.WARNING, "halvo.brevin.tasks")
    monkeypatch.setattr(tasks, "TASK_KILL_WAIT", 0.5)
    end, why = ENDINGS[ending]
    task = Task(script("sleeper.py"), seconds=300)
    task.start()
    assert task.left_behind is False
    unkillable.stick(task.pid)
    task.result = Passed  # stored before the run ended it: a task left behind never counts as passed

    raised = unkillable.returns(lambda: end(job_runtime, task), ending)

    assert isinstance(raised, TimeoutError) if ending == "time limit" else raised is None
    reason = why + "; its process could not be ended"
    assert not dead(task.pid)  # still running, and no longer waited for
    assert (task.result, task.result.reason, task.unfinished, task.left_behind) == (Aborted, reason, reason, True)
    assert "Task Task-1 could not be ended: its process (pid %d) is left behind" % task.pid in caplog.messages
    # Every later look at it is as at an ended task: none waits, none ends it again.
    for again in (task.join, task.wait, job_runtime.tasks.terminate, lambda: job_runtime.tasks.active):
        assert unkillable.returns(again, "a later look") is None
    assert job_runtime.tasks.active == () and not task.is_alive()

    # It dies later while the job process runs: nothing changes, nothing is reported twice.
    unkillable.release(task.pid)
    assert unkillable.returns(task.join, "the join of a task left behind") is None and not task.is_alive()
    ends = [fields for name, fields in client.calls if name == "end_task"]
    assert [(fields["id"], fields["result"], fields["reason"]) for fields in ends] == [("Task-1", "aborted", reason)]
    assert task.result == Aborted and task.unfinished == reason


def test_a_process_given_up_on_is_never_signalled_nor_waited_for_again(job_runtime, unkillable, monkeypatch, caplog):
    """What the job file started carries the run's cookie: its sweep gives up on a
    process that no kill ends (within 2 s of its kill once a request is made), and
    a later sweep leaves it alone."""
    caplog.set_level(logging.WARNING, "halvo.brevin.tasks")
    manager = job_runtime.tasks
    manager._mark_run()
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
    unkillable.stick(process.pid)
    signals = []
    kill = os.kill
    monkeypatch.setattr(os, "kill", lambda pid, signum: (signals.append((pid, signum)), kill(pid, signum)))
    requests.install()
    try:
        os.kill(os.getpid(), signal.SIGTERM)  # the request, kept: no act is set
        assert unkillable.returns(manager._sweep_remains, "the sweep") is None
        assert (process.pid, signal.SIGKILL) in signals and process.poll() is None
        given_up = ("The process of the job file %s (pid %d) could not be ended; it is left behind"
                    % (psutil.Process(process.pid).name(), process.pid))
        assert given_up in caplog.messages

        signals.clear()
        manager._mark_run()
        assert unkillable.returns(manager._sweep_remains, "the sweep again") is None
        assert [pid for pid, _ in signals if pid == process.pid] == []
        assert caplog.messages.count(given_up) == 1
    finally:
        requests.uninstall()
        unkillable.release(process.pid)
        process.wait(30)
