"""A task process owns no lock it did not take: what threads of the job
process held or had buffered at the fork stays theirs."""
import fcntl
import io
import json
import logging
import os
import signal
import socket
import sys
import threading
import time
import warnings

import pytest

import halvo.log.screen  # noqa: F401 (the command loads it: its fork hook makes a task's streams anew)
from halvo.brevin import tasks
from halvo.brevin.tasks import Task
from halvo.reporter import ReportClient
from halvo.results import Passed
from taskhelpers import dead, script, wait_for

_F_GETPIPE_SZ = 1032
# Run once by the next fork of this process, in the forking thread, right before it forks.
_at_next_fork = []


def _before_fork():
    while _at_next_fork:
        _at_next_fork.pop()()


os.register_at_fork(before=_before_fork)


def _queued(fd):
    return int.from_bytes(fcntl.ioctl(fd, 0x541B, b"\0\0\0\0"), sys.byteorder)  # FIONREAD


@pytest.fixture
def screen():
    """A standard stream as the interpreter makes it, over a pipe, with a log
    handler writing to it; gives (stream, read end). The test makes it
    sys.stdout (the output capture puts its own back after the fixtures)."""
    read_end, write_end = os.pipe()
    stream = io.open(write_end, "w", encoding="utf-8", closefd=False)
    handler = logging.StreamHandler(stream)
    logger = logging.getLogger("halvo.printing")  # the task script's
    logger.addHandler(handler)
    yield stream, read_end
    logger.removeHandler(handler)
    os.close(write_end)
    os.close(read_end)


def writing_at_the_fork(stream, read_end):
    """A thread that is inside a write to the screen at the fork (it holds the
    stream's lock: the pipe is full); it ends once the screen is read."""
    size = fcntl.fcntl(read_end, _F_GETPIPE_SZ)
    writer = threading.Thread(target=stream.buffer.write, args=(b"w" * (4 * size),), daemon=True)

    def start():
        writer.start()
        wait_for(lambda: _queued(read_end) >= size, "a write that fills the screen's pipe")

    return start, writer


def buffered_at_the_fork(stream, read_end):
    return lambda: stream.write("buffered by the job process\n"), None


@pytest.mark.parametrize("at_fork", [writing_at_the_fork, buffered_at_the_fork])
def test_a_task_writes_to_a_screen_that_a_thread_was_writing_to_at_the_fork(job_runtime, screen, monkeypatch,
                                                                            at_fork):
    stream, read_end = screen
    monkeypatch.setattr(sys, "stdout", stream)
    action, writer = at_fork(stream, read_end)
    _at_next_fork.append(action)
    task = Task(script("printing.py"))
    task.start()
    read = []
    reader = threading.Thread(target=lambda: read.append(b"".join(iter(lambda: os.read(read_end, 65536), b""))),
                              daemon=True)
    reader.start()
    task.wait(30)
    if writer is not None:
        writer.join(30)
    stream.flush()
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, stream.fileno())  # the pipe's last writer: the reader sees its end
    os.close(null)
    reader.join(30)

    assert (task.exitcode, task.result) == (0, Passed)
    text = read[0].decode()
    assert text.count("printed by the task\n") == 1 and text.count("logged by the task\n") == 1, text
    # What the job process wrote or buffered is written once, by the job process.
    assert text.count("buffered by the job process") == (writer is None)
    if writer is not None:
        assert text.count("w") == 4 * fcntl.fcntl(read_end, _F_GETPIPE_SZ)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the interpreter warns of forks with threads from 3.12 on")
def test_the_runs_own_fork_with_threads_is_not_warned_of(job_runtime):
    stop = threading.Event()
    thread = threading.Thread(target=stop.wait, args=(30,), daemon=True)
    thread.start()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            task = Task(script("passing.py"))
            task.start()
            task.wait(30)
    finally:
        stop.set()
        thread.join(30)
    assert task.result == Passed
    assert [str(one.message) for one in caught if "fork" in str(one.message)] == []


def test_a_program_the_job_starts_while_a_task_runs_inherits_none_of_its_pipes(job_runtime, tmp_path):
    task = Task(script("passing.py"))
    task.start()
    try:
        sentinel = task.sentinel
        # As os.system() or a subprocess with close_fds=False would: only what is inheritable.
        os.system("ls /proc/$$/fd > %s" % (tmp_path / "fds"))
    finally:
        task.wait(30)
    assert task.result == Passed
    assert str(sentinel) not in (tmp_path / "fds").read_text().split()


def _silent_server(path, journal):
    """A report server that answers the first request of each connection (the
    client's ping) and nothing after it; gives its listener and connections."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen()
    connections = []

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
                connections.append(connection)
                connection.makefile("rb").readline()
                connection.sendall(json.dumps({"ok": True, "result": {"journal": journal}}).encode() + b"\n")
            except OSError:
                return  # closed by the test

    threading.Thread(target=serve, daemon=True).start()
    return listener, connections


def in_a_report_exchange(tmp_path):
    """A thread waits for the server's answer (it holds the client's locks);
    the child opens its own connection."""
    listener, connections = _silent_server(str(tmp_path / "server.sock"), str(tmp_path / "journal"))
    client = ReportClient(str(tmp_path / "server.sock"))
    client.connect()
    client.enable_forked()
    waiting = threading.Thread(target=client.stop_task, kwargs={"id": "t", "result": "passed"}, daemon=True)

    def hold():
        waiting.start()
        wait_for(lambda: _queued(connections[0].fileno()) > 0, "the thread's request")
        time.sleep(0.2)  # it reads the answer

    def release():
        listener.close()
        connections[0].shutdown(socket.SHUT_RDWR)  # the waiting thread sees the end
        waiting.join(30)
        client.close()
        for connection in connections:
            connection.close()

    return hold, client.connect, release


def starting_a_task(tmp_path):
    """A thread is inside the tasks module's lock; the child takes it."""
    taken, done = threading.Event(), threading.Event()

    def holding():
        with tasks._task_lock:
            taken.set()
            done.wait(30)

    def hold():
        threading.Thread(target=holding, daemon=True).start()
        taken.wait(30)

    return hold, lambda: tasks._task_lock.acquire(), done.set


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")  # by design here
@pytest.mark.parametrize("held", [in_a_report_exchange, starting_a_task])
def test_a_forked_child_takes_what_a_thread_held_at_the_fork(tmp_path, held):
    hold, in_child, release = held(tmp_path)
    hold()
    pid = os.fork()
    if pid == 0:
        try:
            in_child()
        finally:
            os._exit(0)
    try:
        wait_for(lambda: os.waitpid(pid, os.WNOHANG)[0] == pid, "the child", limit=30)
    finally:
        if not dead(pid):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        release()


def test_a_task_starts_while_a_thread_reads_standard_input(job_runtime, monkeypatch):
    read_end, write_end = os.pipe()
    stdin = io.open(read_end, "r", encoding="utf-8", closefd=False)
    monkeypatch.setattr(sys, "stdin", stdin)
    reading = threading.Thread(target=stdin.buffer.read, args=(1,), daemon=True)  # holds the stream's lock
    reading.start()
    time.sleep(0.2)  # in the read
    try:
        task = Task(script("passing.py"))
        task.start()
        task.wait(30)
        assert (task.exitcode, task.result) == (0, Passed)
    finally:
        os.write(write_end, b"\n")
        reading.join(30)
        os.close(write_end)
        os.close(read_end)
