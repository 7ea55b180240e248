"""Threads of the job file write to the screen while tasks start, with real
processes and buffered streams: every task process writes and ends, whatever
the screen is."""
import sys

import pytest

from test_run_ending import start_run  # noqa: F401 (a fixture)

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
