"""Time limits and the termination of a task's process tree, with real forks."""
import json
import os
import logging
import signal
from types import SimpleNamespace

import psutil
import pytest

from halvo.brevin import tasks
from halvo.brevin.tasks import Task
from halvo.results import Aborted, Passed
from taskhelpers import dead, script, wait_for, zombie_children

SLEEPER = script("sleeper.py")


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "halvo.brevin.tasks"]


def timeout_text(taskid, limit):
    return ("Task '%s' has exceeded its max runtime of '%s' seconds. It has been terminated forcefully."
            % (taskid, limit))


@pytest.mark.parametrize("limit", [0, 0.25])
def test_time_limit_terminates_and_raises(job_runtime, patient_terminate, limit):
    task = Task(SLEEPER, seconds=60)
    task.start()

    with pytest.raises(TimeoutError) as raised:
        task.wait(limit)

    assert str(raised.value) == timeout_text("Task-1", limit)
    task.join(30)
    assert task.exitcode == -signal.SIGTERM
    # Terminated by the run: Aborted, naming why.
    assert (task.result, task.result.reason, task.error) == (Aborted, "exceeded max runtime of %s s" % limit, None)
    assert task.pid not in zombie_children()


@pytest.mark.parametrize("shortcut", ["module", "manager"])
def test_shortcuts_pass_the_time_limit_on(job_runtime, patient_terminate, shortcut):
    run = tasks.run if shortcut == "module" else job_runtime.tasks.run

    assert run(script("passing.py"), max_runtime=60) == Passed
    with pytest.raises(TimeoutError, match="Task 'Task-2' has exceeded its max runtime of '0.2' seconds"):
        run(SLEEPER, seconds=60, max_runtime=0.2)

    finished, timed_out = job_runtime.tasks
    assert finished.exitcode == 0
    job_runtime.tasks.terminate()
    assert timed_out.exitcode == -signal.SIGTERM and zombie_children() == []


@pytest.mark.parametrize("limit, error", [("ten", TypeError), ([5], TypeError), (-1, ValueError),
                                          (float("nan"), ValueError), (float("inf"), ValueError)])
def test_a_time_limit_that_is_no_number_of_seconds_is_refused_first(job_runtime, limit, error):
    text = "max_runtime must be None or a non-negative number of seconds, not %r" % (limit,)
    for run in (tasks.run, job_runtime.tasks.run):
        with pytest.raises(error) as raised:
            run(SLEEPER, seconds=60, max_runtime=limit)
        assert str(raised.value) == text
    assert job_runtime.tasks.count == 0  # no task was made, none started
    task = Task(SLEEPER, seconds=0.2)
    task.start()
    with pytest.raises(error, match="max_runtime"):
        task.wait(limit)
    assert task.is_alive() and task.termination is None  # refused before waiting: the task goes on
    task.wait(60)
    assert task.exitcode == 0 and task.result == Passed


def test_wait_without_limit_returns_when_the_child_ends(job_runtime):
    task = Task(SLEEPER, seconds=0.5)
    task.start()
    assert task.wait() is None
    assert task.exitcode == 0 and task.result == Passed


def test_process_tree_is_gone_when_wait_raises(job_runtime, patient_terminate, orphans, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, "halvo.brevin.tasks")
    task = Task(script("spawner.py"), workdir=str(tmp_path))
    task.start()
    pids_file = tmp_path / "pids.json"
    wait_for(pids_file.exists, "the task's process tree")
    pids = json.loads(pids_file.read_text())
    orphans.extend(pids.values())
    names = {role: psutil.Process(pid).name() for role, pid in pids.items()}

    with pytest.raises(TimeoutError):
        task.wait(0.1)

    assert all(dead(pid) for pid in pids.values())
    lines = [line for line in messages(caplog) if " child process: " in line]
    assert sorted(lines) == sorted(
        ["terminating task Task-1 child process: " + names[role] for role in ("stubborn", "sleeper", "deep")]
        + ["killing task Task-1 child process: " + names["stubborn"]])
    assert lines[-1].startswith("killing")

    job_runtime.tasks.terminate()
    assert task.exitcode == -signal.SIGTERM and task.pid not in zombie_children()


def test_manager_terminates_and_joins_started_tasks_only(job_runtime, patient_terminate):
    never = Task(SLEEPER, seconds=60)
    running = [Task(SLEEPER, seconds=60), Task(SLEEPER, seconds=60)]
    ended = Task(script("passing.py"))
    for task in running + [ended]:
        task.start()
    ended.join()

    assert set(job_runtime.tasks.active) == set(running)
    job_runtime.tasks.terminate()

    assert [t.exitcode for t in running] == [-signal.SIGTERM, -signal.SIGTERM] and ended.exitcode == 0
    assert never.pid is None and job_runtime.tasks.active == ()
    assert zombie_children() == []
    with pytest.raises(AssertionError, match="can only join a started process"):
        never.wait(1)


def test_a_task_that_ignores_its_terminate_signal_is_gone_when_wait_raises(job_runtime, caplog):
    deaf = Task(script("deaf.py"), taskid="deaf")
    deaf.start()
    with pytest.raises(TimeoutError):
        deaf.wait(1)

    assert not deaf.is_alive() and deaf.exitcode == -signal.SIGKILL
    assert "Task deaf did not end within the grace of 1.0 s after its terminate signal; killing it" in messages(caplog)
    assert (deaf.termination.reason, deaf.termination.max_runtime) == ("time limit", 1)
    assert deaf.result == Aborted  # settled before wait() raised
    assert job_runtime.tasks.active == ()  # not reported again as dangling
    job_runtime.tasks.terminate()
    assert zombie_children() == [] and deaf.termination.reason == "time limit"


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError("process inspection used: " + name)


def test_terminate_without_a_running_process_inspects_nothing(job_runtime, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, "halvo.brevin.tasks")
    never = Task(SLEEPER, seconds=60)
    ended = Task(script("passing.py"))
    ended.start()
    ended.wait()
    monkeypatch.setattr(tasks, "psutil", Untouchable())

    assert never.terminate() is None and ended.terminate() is None
    assert never.pid is None and ended.exitcode == 0 and messages(caplog) == []


def test_terminate_of_a_task_without_descendants_only_signals_it(job_runtime, patient_terminate, caplog):
    caplog.set_level(logging.DEBUG, "halvo.brevin.tasks")
    task = Task(SLEEPER, seconds=60)
    task.start()

    task.terminate()
    task.join(30)

    assert task.exitcode == -signal.SIGTERM and (task.result, task.unfinished) == (Aborted, "terminated by the job file")
    assert messages(caplog) == ["Task Task-1 did not finish: terminated by the job file (aborted)"]


class FakeProcess:
    """A descendant as the inspection facility shows it."""

    def __init__(self, name, vanished=False, obeys=True):
        self.pid = 0
        self._name = name
        self.vanished = vanished
        self.obeys = obeys
        self.signals = []

    def name(self):
        return self._name

    def status(self):
        if self.vanished:
            raise psutil.NoSuchProcess(self.pid)
        ended = "kill" in self.signals or "term" in self.signals and self.obeys
        return psutil.STATUS_ZOMBIE if ended else psutil.STATUS_SLEEPING

    def _signal(self, kind):
        if self.vanished:
            raise psutil.NoSuchProcess(self.pid)
        self.signals.append(kind)

    def terminate(self):
        self._signal("term")

    def kill(self):
        self._signal("kill")


def test_descendants_that_vanish_or_obey_are_not_killed(job_runtime, patient_terminate, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, "halvo.brevin.tasks")
    vanished, obeying, stubborn = (FakeProcess("gone", vanished=True), FakeProcess("obeys"),
                                   FakeProcess("stubborn", obeys=False))
    task = Task(SLEEPER, seconds=60)
    task.start()
    listed = []

    def process(pid):
        listed.append(pid)
        return SimpleNamespace(children=lambda recursive: [vanished, obeying, stubborn] if recursive else [])

    fake = SimpleNamespace(Process=process, NoSuchProcess=psutil.NoSuchProcess,
                           STATUS_ZOMBIE=psutil.STATUS_ZOMBIE,
                           wait_procs=lambda procs, timeout: ([], list(procs)))
    monkeypatch.setattr(tasks, "psutil", fake)

    task.terminate()
    task.join(30)

    assert listed == [task.pid] and task.exitcode == -signal.SIGTERM
    assert (obeying.signals, stubborn.signals) == (["term"], ["term", "kill"])
    assert messages(caplog) == ["terminating task Task-1 child process: gone",
                                "terminating task Task-1 child process: obeys",
                                "terminating task Task-1 child process: stubborn",
                                "killing task Task-1 child process: stubborn",
                                "Task Task-1 did not finish: terminated by the job file (aborted)"]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_task_that_dies_of_the_signal_of_the_runs_request_is_aborted(job_runtime, signum):
    """A terminal or a build server signals the whole process group: a task
    process that has not left it yet dies of the request's signal itself."""
    from halvo.utils.sig_handlers import requests

    task = Task(SLEEPER, seconds=60)
    task.start()
    requests.install()
    try:
        os.kill(os.getpid(), signum)  # the request, kept: no act is set
        os.kill(task.pid, signum)
        task.join(30)
    finally:
        requests.uninstall()

    assert (task.result, task.result.reason) == (Aborted, "terminated by the run on signal %d" % signum)
