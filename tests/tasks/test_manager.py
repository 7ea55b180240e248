"""The task manager: registry, lookups, roll-ups and the run shortcuts' warning."""
import logging

import pytest

from halvo.brevin import tasks
from halvo.brevin.tasks import Task, TaskManager
from halvo.results import Errored, Failed, Passed
from taskhelpers import script

PASSING = script("passing.py")


def test_empty_manager(runtime):
    manager = TaskManager(runtime)

    assert (manager.runtime, manager.count, len(manager), list(manager)) == (runtime, 0, 0, [])
    assert (manager.active, manager.errors, manager.error_str) == ((), (), "")
    assert manager.result == 0 and type(manager.result) is int
    assert manager.terminate() is None and manager.skipped_task_count == 0


def test_lookup(job_runtime):
    manager = job_runtime.tasks
    first, second, third = Task(PASSING, taskid="a"), Task(PASSING, taskid="b"), Task(PASSING, taskid="a")

    assert manager[0] is first and manager[-1] is third and manager[True] is second
    assert manager[1:] == [second, third]
    assert manager["a"] is first and manager["b"] is second
    with pytest.raises(IndexError):
        manager[3]
    for key in ("zzz", 1.0, ("a",)):
        with pytest.raises(ValueError) as raised:
            manager[key]
        assert str(raised.value) == "No such task known: %s" % (key,)


def test_errors_and_result_roll_up(job_runtime):
    manager = job_runtime.tasks
    ok, broken, empty, bad = (Task(PASSING) for _ in range(4))
    broken.error, broken.result = "Traceback: one", Errored
    empty.error = ""
    bad.error, bad.result = "Traceback: two", Failed

    assert manager.errors == (broken, bad)
    assert manager.error_str == "(2 failed to run)"
    assert manager.result == Errored
    assert ok.result == Passed and ok.error is None and manager.active == ()


def test_register_message(job_runtime, caplog):
    manager = job_runtime.tasks
    caplog.set_level(logging.INFO)
    manager.register_message("device cleaned")
    manager.register_message("clean skipped", "")
    assert [r.getMessage() for r in caplog.records] == ["device cleaned", "clean skipped"]


WARNING = ("Attempting to run task with testbed argument inside jobfile. This may result in pre-job plugins "
           "using a different testbed than intended.\nUse --testbed-file argument to ensure consistency.")


@pytest.mark.parametrize("shortcut, keywords, warned", [
    ("module", {"testbed": None}, True),
    ("module", {"testbed": {"name": "x"}}, True),
    ("module", {}, False),
    ("manager", {"testbed": None}, False),
])
def test_testbed_warning_of_the_module_run(job_runtime, caplog, shortcut, keywords, warned):
    # A filtered task keeps the shortcut from forking.
    job_runtime.args.task_uids = lambda taskid: False
    caplog.set_level(logging.DEBUG, "halvo.brevin.tasks")
    run = tasks.run if shortcut == "module" else job_runtime.tasks.run

    assert run(PASSING, **keywords) == Passed

    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert warnings == ([WARNING] if warned else [])
