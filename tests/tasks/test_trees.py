"""Process trees that try to outlive their task: double-forked daemons, children in
sessions of their own, grandchildren that ignore SIGTERM and keep starting children.
Real processes; every pid a tree recorded must be gone (or a zombie) afterwards."""
import time

import psutil
import pytest

from halvo.brevin.tasks import Task
from taskhelpers import dead, script, wait_for

TREE = script("tree.py")
SHAPES = ["daemon", "session", "respawner", "stubborn"]


def recorded(workdir):
    path = workdir / "pids"
    return [int(word) for word in path.read_text().split()] if path.exists() else []


@pytest.fixture
def start_tree(tmp_path, orphans):
    made = []

    def start(shape, then="hang", taskid=None):
        workdir = tmp_path / (taskid or shape)
        workdir.mkdir()
        task = Task(TREE, taskid=taskid, workdir=str(workdir), shape=shape, then=then)
        task.start()
        wait_for((workdir / "ready").exists, "the %s tree" % shape)
        made.append(workdir)
        return task, workdir

    yield start
    for workdir in made:
        orphans.extend(recorded(workdir))


def assert_gone(workdir):
    pids = recorded(workdir)
    assert pids and [pid for pid in pids if not dead(pid)] == []


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("then", ["hang", "deaf"])
def test_time_limit_ends_the_whole_tree_before_wait_raises(job_runtime, start_tree, shape, then):
    task, workdir = start_tree(shape, then)

    with pytest.raises(TimeoutError):
        task.wait(0.1)

    assert_gone(workdir)
    assert not task.is_alive() and task.termination.reason == "time limit"
    assert job_runtime.tasks.active == ()


@pytest.mark.parametrize("shape", ["daemon", "session", "respawner"])
def test_a_task_that_ends_takes_what_it_left_running_with_it(job_runtime, start_tree, shape):
    task, workdir = start_tree(shape, then="end")

    task.wait(60)

    assert task.exitcode == 0 and task.termination is None
    assert_gone(workdir)


def test_clean_up_ends_many_deaf_trees_with_one_shared_grace(job_runtime, start_tree):
    started = [start_tree("stubborn", "deaf", taskid="deaf%d" % n) for n in range(20)]

    begin = time.monotonic()
    job_runtime.tasks.terminate()
    took = time.monotonic() - begin

    # One grace for the descendants and one for the task processes, not one per task;
    # the bound only guards against a per-task wait, it is no speed goal.
    assert took < 15, took
    for task, workdir in started:
        assert_gone(workdir)
        assert task.termination.reason == "clean-up" and task.exitcode is not None


def test_a_signal_marks_every_task_whose_end_was_not_yet_seen(job_runtime, start_tree):
    running, _ = start_tree("stubborn")
    collected, uncollected = Task(script("passing.py")), Task(script("passing.py"))
    for task in (collected, uncollected):
        task.start()
    collected.join(30)
    # Ended (a signal to the group may have ended it) but not yet collected by the job process.
    wait_for(lambda: psutil.Process(uncollected.pid).status() == psutil.STATUS_ZOMBIE, "the task's end")

    job_runtime.tasks.end_process_trees("signal", signum=15)

    assert (running.termination.reason, running.termination.signal) == ("signal", 15)
    assert uncollected.termination.reason == "signal" and collected.termination is None
    assert not running.is_alive()
