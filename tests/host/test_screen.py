"""The run's screen writes with a reader that stalls: bounded, whole lines, the
shared description left blocking. Real pipes and sockets, each write bounded."""
import fcntl
import os
import socket
import threading

import pytest

from halvo.log import screen

LINE = b"line %03d for a reader that stalled\n"


def bounded(write, timeout=30):
    """Runs `write` in a thread: a write that never returns fails the test."""
    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "a screen write never returned"


def small_pipe(opened):
    """(the write end, a function that reads what is there) of a pipe that holds 4 KiB."""
    read, write = os.pipe()
    opened += [read, write]
    fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
    return write, lambda: read_available(read)


def small_socket(opened):
    """The same over a stream socket (standard output of a service under a service manager)."""
    reader, writer = socket.socketpair()
    opened += [reader, writer]
    writer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    return writer.fileno(), lambda: read_available(reader.fileno())


def read_available(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    data = b""
    while True:
        try:
            piece = os.read(fd, 1 << 16)
        except BlockingIOError:
            return data
        if not piece:
            return data
        data += piece


@pytest.fixture
def short_stall(monkeypatch):
    monkeypatch.setattr(screen, "STALL_SECONDS", 0.2)


@pytest.fixture
def opened():
    """Descriptors and sockets that the test opened, closed after it."""
    closing = []
    yield closing
    for item in closing:
        if isinstance(item, int):
            os.close(item)
        else:
            item.close()


def writer_for(fd, opened):
    out = screen._own_description(fd)
    opened.append(out)
    return screen.ScreenWriter(fd, out)


@pytest.mark.parametrize("make", [small_pipe, small_socket])
def test_a_stalled_reader_costs_one_bounded_wait_and_the_dropped_lines_are_counted(short_stall, opened, make):
    write, drain = make(opened)
    writer = writer_for(write, opened)

    bounded(lambda: [writer.write(LINE % number) for number in range(400)])

    assert writer.stalled
    taken = drain()
    assert taken.count(b"\n") + writer.dropped_lines == 400
    assert writer.dropped_lines > 0 and writer.dropped_bytes == 400 * len(LINE % 0) - len(taken)
    assert all(line.startswith(b"line ") for line in taken.splitlines())  # whole lines only
    # The description the process got, shared with other processes, stays blocking.
    assert not fcntl.fcntl(write, fcntl.F_GETFL) & os.O_NONBLOCK

    bounded(lambda: writer.write(b"the reader reads again\n"))  # the screen has room: it takes output
    assert drain() == b"the reader reads again\n" and not writer.stalled


def pipe_with_reader(opened):
    """(the write end, what closes the read end) of a pipe."""
    read, write = os.pipe()
    opened.append(write)
    return write, lambda: os.close(read)


def socket_with_reader(opened):
    reader, writer = socket.socketpair()
    opened.append(writer)
    return writer.fileno(), reader.close


@pytest.mark.parametrize("make", [pipe_with_reader, socket_with_reader])
def test_a_screen_whose_reader_has_gone_drops_at_once_and_counts(monkeypatch, opened, make):
    monkeypatch.setattr(screen, "STALL_SECONDS", 600.0)  # a writer that waited for a stall would never return
    write, reader_leaves = make(opened)
    writer = writer_for(write, opened)
    writer.write(b"read before the reader went\n")
    reader_leaves()  # `| head -3` has read its lines

    bounded(lambda: [writer.write(LINE % number) for number in range(100)])

    assert writer.gone and writer.dropped_lines == 100 and writer.dropped_bytes == 100 * len(LINE % 0)


def test_a_record_cut_short_on_the_screen_is_ended_before_the_next(short_stall, opened):
    write, drain = small_pipe(opened)
    writer = writer_for(write, opened)

    bounded(lambda: writer.write(b"x" * 10000 + b"\n"))  # more than the pipe holds
    taken = drain()
    bounded(lambda: writer.write(b"next record\n"))

    assert taken and set(taken) == {ord("x")}
    assert drain() == b"\nnext record\n"
    assert writer.dropped_lines == 1


def test_a_descriptor_pointed_elsewhere_writes_there(opened, tmp_path):
    write, drain = small_pipe(opened)
    writer = writer_for(write, opened)
    with open(tmp_path / "captured", "wb") as capture:
        os.dup2(capture.fileno(), write)  # as a script that captures its own output does

    bounded(lambda: writer.write(b"to the file\n"))

    assert (tmp_path / "captured").read_bytes() == b"to the file\n"


@pytest.mark.parametrize("encoding, text, written", [
    # A file name's bytes that the locale could not decode go out as they came.
    ("ascii", "runs/r\udcc3\udcbcns", b"runs/r\xc3\xbcns"),
    ("utf-8", "runs/r\udcc3\udcbcns", b"runs/r\xc3\xbcns"),
    # A character the encoding has not, and a surrogate that stands for no byte, are escaped.
    ("ascii", "r\xfcns \u2603", b"r\\xfcns \\u2603"),
    ("ascii", "\udcc3\xfc\udcbc", b"\xc3\\xfc\xbc"),
    ("utf-8", "x\ud800y", b"x\\ud800y"),
])
def test_the_screen_writes_what_its_encoding_cannot_take_escaped(tmp_path, encoding, text, written):
    with open(tmp_path / "screen", "w", encoding=encoding, errors="strict") as stream:
        screen._escaping(stream)
        stream.write(text)
    assert (tmp_path / "screen").read_bytes() == written
