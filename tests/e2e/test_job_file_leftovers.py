"""What the job file keeps of its own to the end never holds the command: a multiprocessing pool kept open
(its exit hook would finalize it), an exit handler that blocks. Real runs; every pool worker notes its pid,
so that none may outlive the run."""
import os
import time

import pytest
from test_run_ending import dead, describe, start_run  # noqa: F401 - start_run is a fixture

POOL_JOB = """\
import atexit
import multiprocessing
import os
import signal
import threading
import time

WORK = {work!r}


def note_worker():
    open(os.path.join(WORK, "worker.%d" % os.getpid()), "w").close()


def square(x):
    return x * x


POOL = multiprocessing.Pool(2, initializer=note_worker)  # a module global, never closed


def main():
    assert POOL.map(square, range(20)) == [x * x for x in range(20)]
    {tail}
"""
# What the job file does once its pool has worked.
KEPT_OPEN = "pass"
# Its workers die while idle: one of them holds the pool's queue lock, and the
# pool's thread starts new ones.
WORKERS_KILLED = """for worker in list(POOL._pool):
        os.kill(worker.pid, signal.SIGKILL)
    time.sleep(0.5)"""
EXIT_HANDLER_BLOCKS = "atexit.register(threading.Event().wait)"


def worker_pids(run):
    return [int(name.split(".")[1]) for name in os.listdir(run.work) if name.startswith("worker.")]


def assert_no_worker_left(run):
    """Every pool worker the job file ever had is gone (a zombie that the init reaps counts as gone)."""
    workers = worker_pids(run)
    run.started |= set(workers)  # ended by the fixture, by pid, if the test fails
    assert workers
    deadline = time.monotonic() + 10
    left = [pid for pid in workers if not dead(pid)]
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = [pid for pid in left if not dead(pid)]
    assert left == [], "pool workers left running: %s" % [describe(pid) for pid in left]


@pytest.mark.parametrize("tail, said", [
    pytest.param(KEPT_OPEN, None, id="pool_kept_open"),
    pytest.param(WORKERS_KILLED, "halvo: processes of the job file still running after the end of the run, ended: "
                 "ForkPoolWorker-", id="pool_workers_killed"),
    pytest.param(EXIT_HANDLER_BLOCKS, "halvo: not waited for: exit handler still running after the end of the run: "
                 "Event.wait (threading.py line ", id="exit_handler_blocks"),
])
def test_what_the_job_file_keeps_to_the_end_does_not_hold_the_command(start_run, tail, said):
    run = start_run(trees=[], job=POOL_JOB.replace("{tail}", tail))

    assert run.finish(timeout=60) == 0, run.output + run.errors
    assert "Tasks: 0 (no tasks)" in run.output and "Traceback" not in run.output + run.errors
    if said:
        assert said in run.errors
    else:
        assert "halvo:" not in run.errors  # the pool ended as its terminate ends it: nothing to kill
    assert_no_worker_left(run)
