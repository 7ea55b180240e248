"""Signals as the command and the job file mean them, with real processes: a group signal that
the job process ignores or handles spares the tasks that threads are starting; the run's own
Ctrl-C ends worker threads without a traceback per thread; the handlers a job file installs
govern only while it runs, and the default handling put back means the run's."""
import os
import re
import signal
import time

import pytest

from test_run_ending import assert_wrapped_up, job_log, start_run, wait_for_file  # noqa: F401 (a fixture)

# Many threads start short tasks at once, so that group signals land while task
# processes are still in the job's process group.
STARTERS = """\
import logging
import os
import signal
import threading

from halvo.brevin import run


def worker(number):
    # Starts go on until every signal of the test was sent (the run's own
    # handling is back once the job file is over), and at most 60 rounds.
    for step in range(60):
        if step >= 12 and os.path.exists(os.path.join({work!r}, "signalled")):
            break
        run({passing!r}, taskid="w%d_%d" % (number, step))


def main():
    if os.environ.get("IGNORE_SIGINT"):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    if os.environ.get("LOG_SIGTERM"):
        # A log of its own: the screen is written by the run's threads as they fork.
        log = logging.getLogger("job.signals")
        log.propagate = False
        log.addHandler(logging.FileHandler(os.path.join({work!r}, "signals.log")))
        signal.signal(signal.SIGTERM, lambda signum, frame: log.warning("SIGTERM: going on"))
    threads = [threading.Thread(target=worker, args=(number,)) for number in range(12)]
    for thread in threads:
        thread.start()
    open(os.path.join({work!r}, "running"), "w").close()
    for thread in threads:
        thread.join()
"""


def signal_group_while_running(run, signum, times=10):
    wait_for_file(run, run.work / "running")
    for _ in range(times):
        if run.process.poll() is not None:
            break
        os.killpg(run.process.pid, signum)
        time.sleep(0.1)
    (run.work / "signalled").touch()


@pytest.mark.parametrize("signum, how", [
    (signal.SIGHUP, {"wrapper": ("nohup",)}),  # the command runs under nohup
    (signal.SIGINT, {"environment": {"IGNORE_SIGINT": "1"}}),  # the job file ignores Ctrl-C
    (signal.SIGTERM, {"environment": {"LOG_SIGTERM": "1"}}),  # the job file's own handler only logs
])
def test_a_group_signal_that_the_job_process_takes_spares_the_tasks_being_started(start_run, monkeypatch, signum,
                                                                                  how):
    for name, value in how.get("environment", {}).items():
        monkeypatch.setenv(name, value)
    runs = [start_run(trees=[], job=STARTERS, wrapper=how.get("wrapper", ())) for _ in range(2)]
    for run in runs:
        signal_group_while_running(run, signum)

    for run in runs:
        assert run.finish(timeout=120) == 0, run.output + run.errors
        counts = re.search(r"^Tasks: (\d+) \((\d+) passed\)$", run.output, re.M)
        assert counts and counts[1] == counts[2], run.output + run.errors
        if how.get("environment", {}).get("LOG_SIGTERM"):
            assert "SIGTERM: going on" in (run.work / "signals.log").read_text()  # the job file's handler governed
        run.assert_nothing_left()


# The job file ignores SIGTERM and ends each task right after its start; an
# at-fork hook (as a library may have) holds each task process before it has
# its own handling, so the run's terminate comes while the task still starts.
ENDS_AT_ONCE = """\
import os
import signal
import threading
import time

import halvo.brevin.tasks
from halvo.brevin import Task

# A task process that starts slowly on a loaded machine is not taken for one
# that ignored its terminate signal.
halvo.brevin.tasks.TASK_PROCESS_GRACE = 10


def worker(number):
    for step in range(3):
        task = Task({sleeper!r}, taskid="w%d_%d" % (number, step), seconds=30)
        task.start()
        task.terminate()
        task.wait(60)


def main():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    os.register_at_fork(after_in_child=lambda: time.sleep(0.3))
    threads = [threading.Thread(target=worker, args=(number,)) for number in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
"""


def test_the_runs_terminate_reaches_a_starting_task_whatever_the_job_file_ignores(start_run):
    run = start_run(trees=[], job=ENDS_AT_ONCE)

    assert run.finish(timeout=180) == 1, run.output + run.errors  # aborted tasks: the run failed
    assert "Tasks: 18 (18 aborted" in run.output, run.output + run.errors
    assert "ignored its terminate signal" not in job_log(run)
    run.assert_nothing_left()


THREADS = """\
import os
import threading

from halvo.brevin import run


def worker(number):
    try:
        for step in range(10 ** 6):
            run({sleeper!r}, taskid="w%d_%d" % (number, step), seconds=0.3)
    except BaseException:
        if number == 0 and os.environ.get("OWN_ERROR"):
            raise RuntimeError("worker's own clean-up failed")
        raise


def main():
    threads = [threading.Thread(target=worker, args=(number,)) for number in range(6)]
    for thread in threads:
        thread.start()
    open(os.path.join({work!r}, "running"), "w").close()
    for thread in threads:
        thread.join()
"""
POOL = """\
import os
from multiprocessing.pool import ThreadPool

from halvo.brevin import run


def worker(number):
    for step in range(10 ** 6):
        run({sleeper!r}, taskid="w%d_%d" % (number, step), seconds=0.3)


def main():
    with ThreadPool(6) as pool:
        open(os.path.join({work!r}, "running"), "w").close()
        pool.map(worker, range(6))
"""


@pytest.mark.parametrize("job, own_error", [(THREADS, False), (POOL, False), (THREADS, True)])
def test_ctrl_c_ends_worker_threads_without_a_traceback_of_the_runs_making(start_run, monkeypatch, job, own_error):
    if own_error:
        monkeypatch.setenv("OWN_ERROR", "1")
    runs = [start_run(trees=[], job=job) for _ in range(2)]
    for run in runs:
        wait_for_file(run, run.work / "running")
    time.sleep(1.5)
    for run in runs:
        run.signal(signal.SIGINT)  # Ctrl-C: the terminal signals the group

    for run in runs:
        assert run.finish() == 128 + signal.SIGINT, run.output + run.errors
        assert_wrapped_up(run)
        assert "Run ended by SIGINT" in run.errors
        if own_error:
            # The job file's own exception still shows, once, with its traceback.
            assert run.errors.count("Exception in thread") == 1, run.errors
            assert "RuntimeError: worker's own clean-up failed" in run.errors
        else:
            assert "Traceback" not in run.output + run.errors and "Exception in thread" not in run.errors
        run.assert_nothing_left()


OWN_HANDLER = """\
import os
import signal
import sys

from halvo.brevin import Task, run


def main():
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(3))
    {tail}
"""
COUNTED_STAGE = """\
import os
import sys
import time

from halvo.brevin.plugins.bases import BasePlugin


class SlowStage(BasePlugin):
    def post_job(self, job):
        with open(os.environ["SLOW_MARKER"], "a") as marker:
            marker.write("post_job\\n")
        if os.environ.get("STAGE_EXITS"):
            sys.exit(5)
        time.sleep(3)
"""


def test_a_signal_after_a_job_file_with_its_own_handler_gets_the_runs_handling(start_run):
    run = start_run(trees=[], job=OWN_HANDLER, tail="pass", slow_stage="post_job", plugin=COUNTED_STAGE)
    wait_for_file(run, run.slow_marker)

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert run.slow_marker.read_text() == "post_job\n"  # the stage ran once
    assert "Run ended by SIGTERM" in run.errors
    assert_wrapped_up(run)


def test_an_exit_out_of_the_post_job_stage_never_runs_it_again(start_run, monkeypatch):
    monkeypatch.setenv("STAGE_EXITS", "1")
    run = start_run(trees=[], job=OWN_HANDLER, tail="pass", slow_stage="post_job", plugin=COUNTED_STAGE)

    assert run.finish() == 5, run.output + run.errors
    assert run.slow_marker.read_text() == "post_job\n"


@pytest.mark.parametrize("tail", [
    "open(os.path.join({work!r}, 'waiting'), 'w').close()\n    run({sleeper!r}, taskid='waited', seconds=60)",
    "task = Task({sleeper!r}, taskid='waited', seconds=60)\n    task.start()\n"
    "    open(os.path.join({work!r}, 'waiting'), 'w').close()\n    task.wait()",
])
def test_a_task_that_the_job_file_waited_for_is_never_dangling(start_run, tail):
    run = start_run(trees=[], job=OWN_HANDLER.replace("{tail}", tail))
    wait_for_file(run, run.work / "waiting")
    time.sleep(0.5)

    run.signal(signal.SIGTERM, group=False)  # the job file's handler exits

    # The job file asked for 3; the task it waited for was ended with the run.
    assert run.finish() == 1, run.output + run.errors
    assert "Job file asked to exit with status 3" in run.errors
    assert "terminated by the run at the end of the job file" in run.output
    assert "dangling" not in job_log(run) + run.output + run.errors
    run.assert_nothing_left()


# Put back after the job file's or a library's own handling: asyncio's loop
# puts the default handling back when it closes.
PUTS_BACK = """\
import asyncio
import os
import signal
import time


async def serve():
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(signum, print, "the loop's own handling")
    await asyncio.sleep(0.05)


def main():
    {put_back}
    open(os.path.join({work!r}, "ready"), "w").close()
    time.sleep(60)
"""
PUT_BACK = {
    "asyncio's loop": "asyncio.run(serve())",
    "the job file": "signal.signal(signal.SIGTERM, signal.SIG_DFL)\n"
                    "    signal.signal(signal.SIGINT, signal.default_int_handler)",
}


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("by", PUT_BACK)
def test_the_default_handling_put_back_means_the_runs(start_run, by, signum):
    run = start_run(trees=[], job=PUTS_BACK.replace("{put_back}", PUT_BACK[by]))
    wait_for_file(run, run.work / "ready")

    run.signal(signum, group=False)

    assert run.finish() == 128 + signum, run.output + run.errors
    assert "Run ended by %s" % signal.Signals(signum).name in run.errors
    assert "Traceback" not in run.output + run.errors
    assert_wrapped_up(run)


PRINTS = """\
import os


def main():
    open(os.path.join({work!r}, "printing"), "w").close()
    for number in range(10 ** 8):
        print("line", number)
"""


def test_a_signal_while_the_job_file_prints_is_logged_as_one_line(start_run):
    runs = [start_run(trees=[], job=PRINTS) for _ in range(3)]
    for number, run in enumerate(runs):
        wait_for_file(run, run.work / "printing")
        time.sleep(0.1 * number)
        run.signal(signal.SIGTERM, group=False)

    for run in runs:
        assert run.finish() == 128 + signal.SIGTERM, run.errors
        received = [line for line in run.output.splitlines() if "SIGTERM received" in line]
        assert len(received) == 1, received
        assert "Logging error" not in run.output + run.errors and "Traceback" not in run.output + run.errors
        assert_wrapped_up(run)


# After its first task the job file has faulthandler dump the threads on
# SIGTERM and pass the signal on to the handler before it; tasks then start.
CHAINS_FAULTHANDLER = """\
import faulthandler
import os
import signal

from halvo.brevin import Task, run


def main():
    run({passing!r}, taskid="first")
    dumps = open(os.path.join({work!r}, "dumps"), "w")
    faulthandler.register(signal.SIGTERM, file=dumps, chain=True)
    tasks = [Task({sleeper!r}, taskid="t%d" % number, seconds=60) for number in range(3)]
    for task in tasks:
        task.start()
    open(os.path.join({work!r}, "running"), "w").close()
    for task in tasks:
        task.wait()
"""


def test_a_signal_handler_chained_over_the_runs_after_a_task_gets_the_whole_end(start_run):
    run = start_run(trees=[], job=CHAINS_FAULTHANDLER)
    wait_for_file(run, run.work / "running")

    run.signal(signal.SIGTERM, group=False)

    assert run.finish() == 128 + signal.SIGTERM, run.output + run.errors
    assert_wrapped_up(run)
    assert "Run ended by SIGTERM" in run.errors
    assert (run.work / "dumps").read_text().count("most recent call first") >= 1  # faulthandler had its turn
    run.assert_nothing_left()


# The job file's own Ctrl-C handler takes a SIGINT while a task runs; then it
# puts the handler before it back, and a thread of it waits for a task while
# the main thread sleeps in join(). No wait of the main thread comes between.
OWN_INTERRUPT = """\
import os
import signal
import threading
import time

from halvo.brevin import Task, run

taken = []


def main():
    before = signal.signal(signal.SIGINT, lambda signum, frame: taken.append(signum))
    task = Task({sleeper!r}, taskid="while_own", seconds=1)
    task.start()
    open(os.path.join({work!r}, "own_handler"), "w").close()
    deadline = time.monotonic() + 60
    while not taken and time.monotonic() < deadline:
        time.sleep(0.01)
    signal.signal(signal.SIGINT, before)
    thread = threading.Thread(target=run, args=({sleeper!r},), kwargs=dict(taskid="after", seconds=1))
    thread.start()
    thread.join()
    print("taken by the job file:", taken)
"""


def test_a_sigint_that_the_job_files_own_handler_took_is_never_a_request(start_run):
    run = start_run(trees=[], job=OWN_INTERRUPT)
    wait_for_file(run, run.work / "own_handler")

    run.signal(signal.SIGINT, group=False)

    assert run.finish() == 0, run.output + run.errors
    assert "taken by the job file: [2]" in run.output
    assert "Tasks: 2 (2 passed)" in run.output and "SIGINT received" not in run.output + run.errors
