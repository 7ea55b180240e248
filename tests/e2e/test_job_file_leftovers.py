"""What the job file keeps of its own to the end never holds the command: a multiprocessing pool kept open
(its exit hook would finalize it), an exit handler that blocks, a clean-up that blocks after a signal. Real
runs; every pool worker notes its pid, so that none may outlive the run."""
import os
import signal
import time

import pytest
from test_run_ending import dead, describe, start_run, wait_for_file  # noqa: F401 - start_run is a fixture

from halvo.utils.sig_handlers import END_WITHIN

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
    assert list(POOL.map(square, range(20))) == [x * x for x in range(20)]
    {tail}
"""
EXECUTOR_JOB = POOL_JOB.replace("import atexit\n", "import atexit\nimport concurrent.futures\n").replace(
    "multiprocessing.Pool(2, ", "concurrent.futures.ProcessPoolExecutor(2, ")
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


@pytest.mark.parametrize("job, tail, said", [
    pytest.param(POOL_JOB, KEPT_OPEN, None, id="pool_kept_open"),
    pytest.param(EXECUTOR_JOB, KEPT_OPEN, None, id="executor_kept_open"),
    pytest.param(POOL_JOB, WORKERS_KILLED, "halvo: processes of the job file still running after the end of the run, "
                 "ended: ForkPoolWorker-", id="pool_workers_killed"),
    pytest.param(POOL_JOB, EXIT_HANDLER_BLOCKS, "halvo: not waited for: exit handler still running after the end of "
                 "the run: Event.wait (threading.py line ", id="exit_handler_blocks"),
])
def test_what_the_job_file_keeps_to_the_end_does_not_hold_the_command(start_run, job, tail, said):
    run = start_run(trees=[], job=job.replace("{tail}", tail))

    assert run.finish(timeout=60) == 0, run.output + run.errors
    assert "Tasks: 0 (no tasks)" in run.output and "Traceback" not in run.output + run.errors
    if said:
        assert said in run.errors
    else:
        assert "halvo:" not in run.errors  # ended as its own API ends it: nothing to kill, nothing not waited for
    assert_no_worker_left(run)


BLOCKING_CLEAN_UP = """\
import os
import threading
import time

WORK = {work!r}


def main():
    open(os.path.join(WORK, "ready"), "w").close()
    try:
        time.sleep(300)
    finally:
        threading.Event().wait()
"""
# The pool's workers die of the group's signal, one holding the pool's queue
# lock: shutting the pool then waits for good.
POOL_SHUT_IN_FINALLY = POOL_JOB.replace("{tail}", """open(os.path.join(WORK, "ready"), "w").close()
    try:
        time.sleep(300)
    finally:
        {shut}""")


def assert_ended_by_sigterm_within_the_bound(run, began):
    assert run.finish(timeout=60) == 128 + signal.SIGTERM, run.output + run.errors
    took = time.monotonic() - began
    run_dir = run.run_dir()
    assert {"results.json", "ResultsReport.xml", "rerun.results"} <= set(os.listdir(run_dir))
    assert "Run ended by SIGTERM" in run.errors and "Traceback" not in run.output + run.errors
    job_log = "".join(open(os.path.join(run_dir, name), errors="replace").read()
                      for name in os.listdir(run_dir) if name.startswith("JobLog."))
    assert "SIGTERM received" in job_log
    # The end's deadline, and a margin for a loaded machine: without the
    # break-off the run never ends.
    assert took < END_WITHIN + 5, "ended %.1f s after the signal" % took


@pytest.mark.parametrize("group", [False, True])
def test_a_clean_up_that_blocks_after_a_signal_is_broken_off(start_run, group):
    run = start_run(trees=[], job=BLOCKING_CLEAN_UP)
    wait_for_file(run, run.work / "ready")
    began = time.monotonic()
    run.signal(signal.SIGTERM, group)

    assert_ended_by_sigterm_within_the_bound(run, began)
    run.assert_nothing_left()


@pytest.mark.parametrize("shut", ["POOL.close(); POOL.join()", "POOL.terminate()"], ids=["join", "terminate"])
def test_a_pool_shut_after_the_groups_signal_killed_its_workers(start_run, shut):
    run = start_run(trees=[], job=POOL_SHUT_IN_FINALLY.replace("{shut}", shut))
    wait_for_file(run, run.work / "ready")
    began = time.monotonic()
    run.signal(signal.SIGTERM)  # to the group: the pool's workers die of it

    assert_ended_by_sigterm_within_the_bound(run, began)
    assert_no_worker_left(run)
    run.assert_nothing_left()


# The kernel gives a signal to the process to any of its threads that takes it:
# here a thread of the job file's, while the main thread waits without end.
SIGNAL_TO_ANOTHER_THREAD = """\
import signal
import threading
import time

WORK = {work!r}


def take_the_signal():
    time.sleep(0.5)
    signal.pthread_kill(threading.get_ident(), signal.SIGTERM)
    time.sleep(300)


def main():
    threading.Thread(target=take_the_signal, daemon=True).start()
    threading.Event().wait()
"""


def test_a_request_that_came_to_another_thread_reaches_the_waiting_main_thread(start_run):
    run = start_run(trees=[], job=SIGNAL_TO_ANOTHER_THREAD)
    began = time.monotonic()

    assert_ended_by_sigterm_within_the_bound(run, began)
