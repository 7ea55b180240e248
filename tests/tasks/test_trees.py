"""Process trees that try to outlive their task: double-forked daemons, children in
sessions of their own, grandchildren that ignore SIGTERM and keep starting children.
Real processes; every pid a tree recorded must be gone (or a zombie) afterwards."""
import json
import os
import signal
import subprocess
import threading
import time

import psutil
import pytest

from halvo.brevin import tasks
from halvo.brevin.tasks import Task
from halvo.results import Passed
from taskhelpers import dead, log_records, script, wait_for, zombie_children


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


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("then, exitcode", [("exit", 3), ("kill", -signal.SIGKILL), ("segfault", -signal.SIGSEGV)])
def test_a_task_that_dies_abruptly_leaves_no_process(job_runtime, start_tree, shape, then, exitcode):
    task, workdir = start_tree(shape, then)

    task.wait(60)

    assert task.exitcode == exitcode
    assert_gone(workdir)


def test_a_task_reaps_its_orphans_while_it_runs_and_leaves_its_own_children_alone(job_runtime, tmp_path):
    task = Task(script("orphans.py"), workdir=str(tmp_path), count=200)
    task.start()
    task.wait(120)

    result = json.loads((tmp_path / "result.json").read_text())
    assert result["running"] == [] and result["zombies"] < 20
    assert result["code"] == 7 and task.exitcode == 0


def test_a_task_started_from_a_thread_that_ended_lives_on(job_runtime, tasklog, tmp_path):
    started = []

    def start():
        started.append(Task(script("gate.py"), workdir=str(tmp_path)))
        started[0].start()
        wait_for((tmp_path / "ready").exists, "the task to run")

    starter = threading.Thread(target=start)
    starter.start()
    starter.join()
    (tmp_path / "go").touch()  # the task goes on once the thread that started it has ended

    started[0].wait(60)

    assert (started[0].exitcode, started[0].result) == (0, Passed)
    assert ("INFO", "Finished task execution: Task-1") in log_records(tasklog, "halvo.brevin.tasks")


def test_the_children_scan_reads_every_thread_and_is_bounded_by_the_tree_not_the_host(tmp_path):
    # A fake /proc: far more children than any fixed table would hold, split over
    # threads, with numbers across the reader's chunk boundaries.
    pid = 4242
    expected = []
    for tid, count in [(4242, 9000), (4250, 0), (4251, 11000), (4260, 1)]:
        folder = tmp_path / str(pid) / "task" / str(tid)
        folder.mkdir(parents=True)
        pids = list(range(100000 + len(expected), 100000 + len(expected) + count))
        expected.extend(pids)
        (folder / "children").write_text("".join("%d " % child for child in pids))
    (tmp_path / str(pid) / "task" / "not-a-thread").mkdir()
    (tmp_path / str(pid) / "task" / "4270").mkdir()  # a thread that ended meanwhile

    assert sorted(tasks._children(pid, str(tmp_path))) == expected
    assert tasks._children(pid + 1, str(tmp_path)) == []


@pytest.mark.parametrize("keywords, own_group", [({}, True), ({"pdb": True}, False)])
def test_a_task_has_a_process_group_of_its_own_unless_its_debugger_needs_the_terminal(
        job_runtime, tmp_path, keywords, own_group):
    # A group of its own: when the job process dies, the kernel wakes the group if stopped.
    # The debugger reads the terminal, whose foreground group is the job's.
    task = Task(script("gate.py"), workdir=str(tmp_path), **keywords)
    task.start()
    wait_for((tmp_path / "ready").exists, "the task to run")

    group = os.getpgid(task.pid)
    (tmp_path / "go").touch()
    task.wait(60)

    assert group == (task.pid if own_group else os.getpgrp())


class Unreadable:
    """The inspection facility failing on every process."""
    NoSuchProcess = psutil.NoSuchProcess

    def Process(self, pid):
        raise OSError("inspection failed for %d" % pid)


def test_what_a_collection_could_not_end_the_end_of_the_run_sweeps(job_runtime, start_tree, monkeypatch, caplog):
    task, workdir = start_tree("respawner", then="exit")
    monkeypatch.setattr(tasks, "psutil", Unreadable())

    task.wait(60)

    assert task.exitcode == 3 and [pid for pid in recorded(workdir)[2:] if not dead(pid)]
    assert any(r.getMessage().startswith("Processes left by task Task-1 not ended: ") for r in caplog.records)
    monkeypatch.undo()
    job_runtime.tasks._sweep_remains()
    assert_gone(workdir)


def is_subreaper():
    import ctypes

    flag = ctypes.c_int(0)
    ctypes.CDLL(None, use_errno=True).prctl(37, ctypes.byref(flag), 0, 0, 0)  # PR_GET_CHILD_SUBREAPER
    return flag.value != 0


def test_a_start_whose_fork_fails_leaves_the_job_process_as_it_was(job_runtime, tmp_path, monkeypatch):
    before = is_subreaper()
    task = Task(script("gate.py"), workdir=str(tmp_path))

    def no_fork():
        raise BlockingIOError(11, "Resource temporarily unavailable")

    with monkeypatch.context() as patched:
        patched.setattr(tasks, "fork", no_fork)
        with pytest.raises(BlockingIOError):
            task.start()
    assert is_subreaper() == before

    # Nothing of the failed start is left: the task starts and ends normally.
    (tmp_path / "go").touch()
    task.start()
    task.wait(60)
    assert task.exitcode == 0 and is_subreaper() == before


def cookie_of(pid):
    """The value of the cookie variable that a process started with, or None."""
    with open("/proc/%d/environ" % pid, "rb") as environ:
        for entry in environ.read().split(b"\0"):
            name, _, value = entry.partition(b"=")
            if name.decode() == tasks.PROCESS_COOKIE:
                return value.decode()
    return None


def read_pids(path):
    return [int(word) for word in path.read_text().split()]


@pytest.fixture
def job_file(job_runtime):
    """While the job file runs: what this process starts carries the run's cookie. Whatever
    the test, the end of the job file comes. Gives the cookie value this process had before."""
    before = os.environ.get(tasks.PROCESS_COOKIE)
    job_runtime.tasks._mark_run()
    yield before
    job_runtime.tasks._sweep_remains()


@pytest.fixture
def kept(orphans):
    """Pids a test keeps on purpose: it checks them, then they are ended like any orphan."""
    return orphans


@pytest.mark.parametrize("kind", ["session", "group", "setsid"])
@pytest.mark.parametrize("then, exitcode", [("exit", 3), ("kill", -signal.SIGKILL), ("segfault", -signal.SIGSEGV)])
def test_helpers_of_a_task_that_dies_before_any_child_ended_are_ended(job_runtime, kept, tmp_path, kind, then,
                                                                      exitcode):
    task = Task(script("helpers_then_die.py"), workdir=str(tmp_path), kind=kind, then=then)
    task.start()
    task.wait(60)

    helpers, keep = read_pids(tmp_path / "pids"), read_pids(tmp_path / "kept")
    kept.extend(helpers + keep)
    assert task.exitcode == exitcode
    assert [pid for pid in helpers if not dead(pid)] == []
    # Another value of the cookie keeps a process, through the task's end and the run's.
    job_runtime.tasks._sweep_remains()
    assert [pid for pid in keep if not dead(pid)] == keep


@pytest.mark.parametrize("then, max_runtime", [("end", 60), ("hang", 0.5), ("exit", 60)])
@pytest.mark.parametrize("kept_apart", [True, False], ids=["own session", "task's group"])
def test_a_process_started_with_another_cookie_outside_the_task_group_is_kept_however_the_task_ends(
        job_runtime, kept, tmp_path, then, max_runtime, kept_apart):
    task = Task(script("helpers_then_die.py"), workdir=str(tmp_path), kind="session", then=then,
                kept_apart=kept_apart)
    task.start()
    wait_for((tmp_path / "pids").exists, "the helpers")
    try:
        task.wait(max_runtime)
    except TimeoutError:
        assert then == "hang"

    helpers, keep = read_pids(tmp_path / "pids"), read_pids(tmp_path / "kept")
    kept.extend(helpers + keep)
    assert [pid for pid in helpers if not dead(pid)] == []
    job_runtime.tasks._sweep_remains()
    assert [pid for pid in keep if not dead(pid)] == (keep if kept_apart else [])


def test_hundreds_of_helpers_of_a_task_that_dies_are_all_ended(job_runtime, kept, tmp_path):
    task = Task(script("helpers_then_die.py"), workdir=str(tmp_path), kind="session", then="kill", count=300,
                first_ended=True)
    task.start()
    task.wait(120)

    helpers = read_pids(tmp_path / "pids")
    kept.extend(helpers + read_pids(tmp_path / "kept"))
    assert len(helpers) == 300 and [pid for pid in helpers if not dead(pid)] == []


def start_daemon(workdir, how):
    """What a job file may start for later tasks: a shell's background command (an orphan
    at once) or a child it forks itself that runs a program. Gives the pid once the
    program runs: its environment shows in /proc from its exec on, which on a loaded
    machine may come after the task has ended."""
    if how == "background":
        pidfile = workdir / "daemon"
        subprocess.run("sleep 300 > /dev/null 2>&1 & echo $! > %s" % pidfile, shell=True, check=True)
        daemon = int(pidfile.read_text())
    else:
        daemon = os.fork()
        if daemon == 0:
            try:
                os.execvp("sleep", ["sleep", "300"])
            finally:
                os._exit(127)
    wait_for(lambda: read_cmdline(daemon) == b"sleep\x00300\x00", "the daemon's exec", limit=60)
    return daemon


def read_cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as stream:
        return stream.read()


@pytest.mark.parametrize("how", ["background", "forked"])
@pytest.mark.parametrize("when", ["before the task", "while the task runs", "after a task that passed"])
def test_what_the_job_file_starts_ends_with_the_run_whenever_it_started(job_runtime, job_file, kept, tmp_path, how,
                                                                       when):
    daemon = None
    if when == "after a task that passed":
        passing = Task(script("passing.py"))
        passing.start()
        passing.wait(60)
    elif when == "before the task":
        daemon = start_daemon(tmp_path, how)
    dying = Task(script("tree.py"), workdir=str(tmp_path), shape="session", then="exit")
    dying.start()
    wait_for((tmp_path / "ready").exists, "the task's tree")
    if daemon is None:
        daemon = start_daemon(tmp_path, how)
    kept.extend(recorded(tmp_path) + [daemon])
    dying.wait(60)

    # No task's end touches what the job file started: it carries the run's cookie, not the task's.
    assert dying.exitcode == 3 and [pid for pid in recorded(tmp_path)[2:] if not dead(pid)] == []
    assert not dead(daemon) and cookie_of(daemon) == os.environ[tasks.PROCESS_COOKIE]
    job_runtime.tasks._sweep_remains()
    assert dead(daemon)
    assert os.environ.get(tasks.PROCESS_COOKIE) == job_file


def test_the_job_process_is_no_subreaper_so_its_own_background_commands_leave_no_zombies(job_file, tmp_path):
    task = Task(script("gate.py"), workdir=str(tmp_path))
    task.start()
    wait_for((tmp_path / "ready").exists, "the task to run")

    pidfile = tmp_path / "background"
    for _ in range(20):
        subprocess.run("sleep 0.1 & echo $! >> %s" % pidfile, shell=True, check=True)
    background = read_pids(pidfile)
    wait_for(lambda: all(dead(pid) for pid in background), "the background commands to end")

    assert not is_subreaper()
    assert [pid for pid in zombie_children() if pid in background] == []
    (tmp_path / "go").touch()
    task.wait(60)


def test_a_task_with_many_children_running_leaves_its_own_children_to_the_code_that_started_them(
        job_runtime, tmp_path):
    task = Task(script("busy_children.py"), workdir=str(tmp_path), alive=200, runs=300)
    task.start()
    task.wait(120)

    result = json.loads((tmp_path / "result.json").read_text())
    assert result["statuses"] == [n % 7 for n in range(300)]
    assert result["helpers"] == [-signal.SIGKILL] and task.exitcode == 0


def test_every_program_of_a_task_carries_the_task_cookie_below_the_run_cookie(job_runtime, job_file, kept, tmp_path):
    run_cookie = os.environ[tasks.PROCESS_COOKIE]
    started = []
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
        started.append(Task(script("tree.py"), taskid=name, workdir=str(tmp_path / name), shape="daemon"))
        started[-1].start()
    for task in started:
        wait_for((tmp_path / task.taskid / "ready").exists, "the task's tree")
        kept.extend(recorded(tmp_path / task.taskid))
    # The daemon a program of the task double-forked into a session of its own.
    cookies = [cookie_of(recorded(tmp_path / task.taskid)[-1]) for task in started]
    job_runtime.tasks.terminate()
    job_runtime.tasks._sweep_remains()

    assert cookies[0] != cookies[1] and all(found.startswith(run_cookie + "/") for found in cookies)
