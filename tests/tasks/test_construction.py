"""Task construction in the job process: ids, filters, identity. Nothing is forked."""
import argparse
import inspect
import logging
import os
from types import MappingProxyType, SimpleNamespace

import pytest

import halvo.brevin
from halvo.brevin import tasks
from halvo.brevin.tasks import Task, TaskManager
from halvo.results import Passed
from halvo.results.context import TestableId
from taskhelpers import script

PASSING = script("passing.py")


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "halvo.brevin.tasks"]


class OnlyIds:
    """A task-uid matcher with a printable form."""

    def __init__(self, *ids):
        self.ids = ids

    def __call__(self, taskid):
        return taskid in self.ids

    def __str__(self):
        return "only(%s)" % ",".join(self.ids)


def test_module_setup():
    assert tasks.__brevin_infra__ is True
    assert tasks.logger.name == "halvo.brevin.tasks"
    assert tasks.fork_context.get_start_method() == "fork"
    assert Task.__bases__ == (tasks.fork_context.Process,)
    assert (Task.__module__, Task.__qualname__) == ("halvo.brevin.tasks", "Task")
    assert (TaskManager.__module__, TaskManager.__qualname__) == ("halvo.brevin.tasks", "TaskManager")
    assert TaskManager.__bases__ == (tasks.Component,)


@pytest.mark.parametrize("function, signature", [
    (Task.__init__, "(self, testscript, taskid=None, test_harness='halvo.qintal', runtime=None, **kwargs)"),
    (Task.run, "(self)"),
    (Task.error_handler, "(self, e)"),
    (Task._run, "(self, **kwargs)"),
    (Task.start, "(self)"),
    (Task.wait, "(self, max_runtime=None)"),
    (Task.terminate, "(self)"),
    (TaskManager.__init__, "(self, *args, **kwargs)"),
    (TaskManager.__getitem__, "(self, key)"),
    (TaskManager.register, "(self, task)"),
    (TaskManager.Task, "(self, *args, **kwargs)"),
    (TaskManager.run, "(self, *args, max_runtime=None, **kwargs)"),
    (tasks.run, "(*args, max_runtime=None, **kwargs)"),
])
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_automatic_ids_go_on_counting_past_filtered_tasks(job_runtime):
    job_runtime.args.task_uids = lambda taskid: taskid != "Task-3"
    manager = job_runtime.tasks

    made = [Task(PASSING), manager.Task(PASSING), Task(PASSING), Task(PASSING),
            Task(PASSING, taskid="suite/a/b"), Task(PASSING, taskid="")]

    assert [t.taskid for t in manager] == ["Task-1", "Task-2", "Task-4", "suite_a_b", "Task-6"]
    assert made[4].name == "suite_a_b" and list(manager) == [made[0], made[1]] + made[3:]
    assert (manager.count, manager.skipped_task_count) == (5, 1)


def test_task_uid_filter_rejects_with_noop_operations(job_runtime, caplog):
    job_runtime.args.task_uids = OnlyIds("Task-9")
    manager = job_runtime.tasks
    caplog.set_level(logging.DEBUG, "halvo.brevin.tasks")

    task = Task(PASSING, taskid="other", label="x")

    assert messages(caplog) == [("DEBUG", "Task ID other not matching only(Task-9), not executing task other")]
    assert task.start() is None and task.wait(30) is None and task.join(5) is None
    assert task.start is task.join is task.wait
    assert task.result == Passed and task.error is None
    assert not hasattr(task, "rerun_skip")
    assert (manager.count, manager.skipped_task_count) == (0, 1)
    assert task.terminate() is None
    # The shortcuts give Passed at once for such a task.
    assert manager.run(PASSING, taskid="other", max_runtime=0) == Passed
    assert tasks.run(PASSING, taskid="other") == Passed
    assert (manager.count, manager.skipped_task_count) == (0, 3)


def relative(path):
    return os.path.relpath(path)


@pytest.mark.parametrize("selection, kept", [
    ({"T": {"testscript": PASSING}}, True),
    ({"X": {"testscript": PASSING}, "T": {"testscript": PASSING, "sections": ["Ping"]}}, True),
    ({"T": {"testscript": script("mixed.py")}}, False),
    ({"U": {"testscript": PASSING}}, False),
    ({"T": {"testscript": relative(PASSING)}}, False),
    ({}, False),
    # A mapping that is no dict is walked in its order.
    (MappingProxyType({"X": {"testscript": PASSING}, "T": {"testscript": PASSING}}), True),
    (MappingProxyType({"T": {"testscript": script("mixed.py")}}), False),
])
def test_rerun_filter(job_runtime, caplog, selection, kept):
    job_runtime.job.rerun_dict = selection
    manager = job_runtime.tasks
    caplog.set_level(logging.INFO, "halvo.brevin.tasks")

    task = Task(PASSING, taskid="T", label="x")

    assert task.rerun_skip is not kept
    assert (list(manager), manager.skipped_task_count) == (([task], 0) if kept else ([], 1))
    if kept:
        assert messages(caplog) == []
    else:
        assert messages(caplog) == [("INFO", "T does not meet rerun conditions. Therefore, it will be skipped.")]
        # A skipped task keeps its identity but never runs.
        assert (task.taskid, task.uid, task.kwargs) == ("T", TestableId("T"), {"label": "x"})
        assert task.start() is None and task.wait() is None and task.join() is None
        assert not task.is_alive() and task.pid is None and task.result == Passed


def test_rerun_entry_without_testscript_fails(job_runtime):
    job_runtime.job.rerun_dict = {"T": {"sections": []}}
    with pytest.raises(KeyError):
        Task(PASSING, taskid="T")


def test_testscript_is_made_absolute_textually(job_runtime, tmp_path, monkeypatch):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.chdir(tmp_path)

    assert Task("link/../link/./s.py").testscript == str(tmp_path / "link" / "s.py")
    assert Task("nowhere/x.py").testscript == str(tmp_path / "nowhere" / "x.py")
    assert Task(str(tmp_path / "a" / ".." / "b.py")).testscript == str(tmp_path / "b.py")


def test_identity_and_keyword_arguments(job_runtime):
    given = {"label": "a"}
    task = Task(PASSING, **given)
    given["label"] = "b"

    assert task.kwargs == {"label": "a"} and task.kwargs is task.kwargs
    task.kwargs["added"] = 1
    assert task.kwargs == {"label": "a", "added": 1}
    assert task.uid == TestableId("Task-1") and task.uid.parent is None and task.uid is not task.uid
    assert (task.name, task.pid, task.manager, task.runtime) == ("Task-1", None, job_runtime.tasks, job_runtime)
    assert task.harness.__name__ == "halvo.qintal" and task.result == Passed and task.error is None


@pytest.mark.parametrize("failure", ["no job", "no harness"])
def test_failed_construction_counts_nothing(job_runtime, failure):
    manager = job_runtime.tasks
    if failure == "no job":
        job_runtime.job = None
        with pytest.raises(RuntimeError, match=r"^Cannot start a task when no job is running\.$"):
            Task(PASSING)
    else:
        with pytest.raises(ImportError):
            Task(PASSING, test_harness="no_such_harness_for_tasks")
    assert (manager.count, manager.skipped_task_count) == (0, 0)


def test_runtime_choice(job_runtime, monkeypatch):
    other = SimpleNamespace(args=argparse.Namespace(task_uids=lambda taskid: False), job=job_runtime.job,
                            synchro=job_runtime.synchro)
    other.tasks = TaskManager(other)
    monkeypatch.setattr(halvo.brevin, "runtime", other)

    # Without a runtime: the package's one at this moment.
    assert Task(PASSING).runtime is other
    assert tasks.run(PASSING) == Passed and other.tasks.skipped_task_count == 2
    # The manager gives its own, unless the caller names one.
    assert job_runtime.tasks.Task(PASSING).runtime is job_runtime
    assert job_runtime.tasks.Task(PASSING, runtime=other).manager is other.tasks
    assert job_runtime.tasks.Task(PASSING, None, "halvo.qintal", other).manager is other.tasks
    assert job_runtime.tasks.count == 1 and other.tasks.skipped_task_count == 4
