"""Threads of the job file while tasks start, with real processes and
buffered streams: a thread writing to the screen holds up no task process,
whatever the screen is; a request signal that another thread than the main
one takes ends the run."""
import re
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


def on_screen(screen, output_file):
    """The command that runs the command with its output to `screen`: a pipe, a file or a terminal."""
    return {"pipe": (), "terminal": IN_A_TERMINAL,
            "file": ("sh", "-c", 'out=$1; shift; exec "$@" > "$out" 2>&1', "sh", str(output_file))}[screen]


def screen_output(run, screen, output_file):
    return output_file.read_text() if screen == "file" else run.output + run.errors


@pytest.mark.parametrize("screen", ["pipe", "file", "terminal"])
def test_tasks_start_while_a_thread_logs_and_prints(start_run, tmp_path, screen):
    output_file = tmp_path / "screen.txt"
    run = start_run(trees=[], job=MONITOR, wrapper=on_screen(screen, output_file))

    status = run.finish(timeout=120)
    output = screen_output(run, screen, output_file)
    assert status == 0, output[-3000:]
    assert "Tasks: %d (%d passed)" % (TASKS, TASKS) in output
    assert "monitor record" in output and "monitor line" in output
    # The run's own forks are by design: the interpreter's warning about forking with threads is not for them.
    assert "multi-threaded" not in output


# The job file tees its standard output into a file of its own while a thread
# prints: the tee, the stream under it and the file are the job process's.
TEED = """\
import os
import sys
import threading

from halvo.brevin import run


class Tee:
    def __init__(self, *streams):
        self.streams = streams

    def write(self, text):
        for stream in self.streams:
            stream.write(text)
        return len(text)

    def flush(self):
        for stream in self.streams:
            stream.flush()


def printer(stop):
    count = 0
    while not stop.is_set():
        count += 1
        print("teed line %d." % count)


def main():
    sys.stdout = Tee(sys.stdout, open(os.path.join({work!r}, "teed.txt"), "w"))
    stop = threading.Event()
    thread = threading.Thread(target=printer, args=(stop,))
    thread.start()
    try:
        for number in range(TASKS):
            run({passing!r}, taskid="teed%d" % number, max_runtime=20)
    finally:
        stop.set()
        thread.join()
        sys.stdout.flush()
""".replace("TASKS", str(TASKS))


def test_tasks_start_while_a_thread_prints_through_the_job_files_own_tee(start_run):
    run = start_run(trees=[], job=TEED)

    status = run.finish(timeout=120)
    output = run.output + run.errors
    assert status == 0, output[-3000:]
    assert "Tasks: %d (%d passed)" % (TASKS, TASKS) in output
    on_the_screen = re.findall(r"teed line (\d+)\.", output)
    in_the_file = re.findall(r"teed line (\d+)\.", (run.work / "teed.txt").read_text())
    # No task wrote what the job process had buffered: no line twice, on the screen or in the file.
    assert in_the_file == [str(number) for number in range(1, len(in_the_file) + 1)]
    assert on_the_screen and len(set(on_the_screen)) == len(on_the_screen)
    assert set(on_the_screen) <= set(in_the_file)


# The job file's own process pools, made and shut while a thread of it logs
# to the screen every millisecond: a pool worker forked while the thread held
# the screen's stream owns none of its locks.
POOLS = """\
import logging
import threading
import time
from concurrent.futures import ProcessPoolExecutor

log = logging.getLogger("pools")


def square(number):
    return number * number


def logging_thread(stop):
    count = 0
    while not stop.is_set():
        count += 1
        log.info("pool monitor record %d", count)
        time.sleep(0.001)


def main():
    stop = threading.Event()
    thread = threading.Thread(target=logging_thread, args=(stop,))
    thread.start()
    try:
        for _ in range(20):
            with ProcessPoolExecutor(4) as pool:
                assert list(pool.map(square, range(8))) == [number * number for number in range(8)]
        open(os.path.join({work!r}, "pools_done"), "w").close()
    finally:
        stop.set()
        thread.join()
"""


@pytest.mark.parametrize("screen", ["pipe", "file"])
def test_the_job_files_process_pools_start_while_a_thread_logs(start_run, tmp_path, screen):
    output_file = tmp_path / "screen.txt"
    run = start_run(trees=[], job="import os\n" + POOLS, wrapper=on_screen(screen, output_file))

    status = run.finish(timeout=180)
    output = screen_output(run, screen, output_file)
    assert status == 0 and (run.work / "pools_done").exists(), output[-3000:]
    assert "pool monitor record" in output and "Traceback" not in output
    run.assert_nothing_left()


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
