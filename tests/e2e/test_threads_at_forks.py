"""Threads of the job file while tasks start, with real processes and
buffered streams: a thread writing to the screen holds up no task process,
whatever the screen is; a request signal that another thread than the main
one takes ends the run."""
import signal
import sys
import time

import pytest

from test_run_ending import assert_wrapped_up, start_run, wait_for_file  # noqa: F401 (a fixture)

TASKS = 30
MONITOR = """\
import logging
import threading

from halvo.brevin import run

log = logging.getLogger("monitor")


def monitor(stop):
    count = 0
    while not stop.is_set():
        count += 1
        log.info("monitor record %d", count)
        print("monitor line %d" % count)


def main():
    stop = threading.Event()
    thread = threading.Thread(target=monitor, args=(stop,))
    thread.start()
    try:
        for number in range(TASKS):
            run({passing!r}, taskid="quick%d" % number, max_runtime=8)
    finally:
        stop.set()
        thread.join()
""".replace("TASKS", str(TASKS))
# The command under a terminal of its own, whose output this process passes on.
IN_A_TERMINAL = [sys.executable, "-c", "import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))"]


@pytest.mark.parametrize("screen", ["pipe", "file", "terminal"])
def test_tasks_start_while_a_thread_logs_and_prints(start_run, tmp_path, screen):
    output_file = tmp_path / "screen.txt"
    wrapper = {"pipe": (), "terminal": IN_A_TERMINAL,
               "file": ("sh", "-c", 'out=$1; shift; exec "$@" > "$out" 2>&1', "sh", str(output_file))}[screen]
    run = start_run(trees=[], job=MONITOR, wrapper=wrapper)

    status = run.finish(timeout=120)
    output = output_file.read_text() if screen == "file" else run.output + run.errors
    assert status == 0, output[-3000:]
    assert "Tasks: %d (%d passed)" % (TASKS, TASKS) in output
    assert "monitor record" in output and "monitor line" in output
    # The run's own forks are by design: the interpreter's warning about forking with threads is not for them.
    assert "multi-threaded" not in output


# Workers run tasks while the main thread sleeps in join(); the kernel gives
# the Ctrl-C to a thread of its choice: here, to one that starts no task.
TAKEN_ELSEWHERE = """\
import os
import signal
import threading
import time

from halvo.brevin import run


def worker(number):
    for step in range(10 ** 6):
        run({sleeper!r}, taskid="w%d_%d" % (number, step), seconds=0.3)


def takes_the_signal():
    open(os.path.join({work!r}, "running"), "w").close()
    while not os.path.exists(os.path.join({work!r}, "go")):
        time.sleep(0.05)
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)


def main():
    threads = [threading.Thread(target=worker, args=(number,)) for number in range(3)]
    threads.append(threading.Thread(target=takes_the_signal))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
"""


def test_a_ctrl_c_that_another_thread_takes_ends_the_run(start_run):
    run = start_run(trees=[], job=TAKEN_ELSEWHERE)
    wait_for_file(run, run.work / "running")
    time.sleep(1)  # tasks run
    (run.work / "go").touch()

    assert run.finish() == 128 + signal.SIGINT, run.output + run.errors
    assert_wrapped_up(run)
    assert "SIGINT received" in run.errors + run.output
    run.assert_nothing_left()
