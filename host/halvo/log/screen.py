"""The run's screen: standard output and error, written so that a reader that
stalls (a stuck log collector, a pager left in the background) never holds up
the run.

The command's sys.stdout and sys.stderr write through a ScreenWriter, which
writes through a description of its own, opened non-blocking: the description
the process got is shared with the task processes and whatever they run, so
its flags stay as they are. A write the screen cannot take at once waits for
it as long as it takes output, but never longer than STALL_SECONDS without
(ENDING_STALL_SECONDS once a signal request is made, which also wakes the
wait); past that, the screen has stalled, and what it cannot take at once is
dropped and counted until it has room again. Task processes inherit the
writers with the fork, and make their streams anew over them (own_streams).
The run's files are written by their own handlers, whatever the screen does.
"""
import io
import logging
import os
import select
import socket
import stat
import sys
import time

from halvo.utils.encoding import ESCAPE
from halvo.utils.sig_handlers import requests

logger = logging.getLogger(__name__)
# A screen that has taken nothing for this many seconds has stalled: from then
# on a write takes what the screen takes at once and drops the rest, until
# the screen has room again.
STALL_SECONDS = 5.0
# The same once a signal request is made: the run ends within seconds, and a
# terminal that is only busy loses nothing of its wrap-up.
ENDING_STALL_SECONDS = 0.5


class ScreenWriter(io.RawIOBase):
    """The raw stream under a standard stream. fileno() stays the standard
    descriptor, so what is handed on (a subprocess's stdout=sys.stdout) is the
    same as before."""

    def __init__(self, fd, out):
        super().__init__()
        self._fd = fd
        status = os.fstat(fd)
        self._screen = status.st_dev, status.st_ino  # what `fd` points to while it is the screen
        self._out = out  # the non-blocking description, or a socket sent to with MSG_DONTWAIT
        self._send = out.send if isinstance(out, socket.socket) else None
        self.stalled = False
        self.dropped_lines = 0
        self.dropped_bytes = 0
        self.reported = (0, 0)  # the lines and bytes that the run's log has named
        self._open_line = False  # the screen's last byte ends no line
        self._cut = False  # output was dropped after an open line: the next write starts a new one

    def fileno(self):
        return self._fd

    def isatty(self):
        return os.isatty(self._fd)

    def writable(self):
        return True

    def _try(self, data):
        """Writes what the screen takes at once; 0 when it takes nothing."""
        try:
            if self._send is not None:
                return self._send(data, socket.MSG_DONTWAIT)
            return os.write(self._out, data)
        except BlockingIOError:
            return 0

    def _redirected(self):
        """True once the descriptor points elsewhere (a test script's os.dup2
        onto a file): writes then go where the script sent them."""
        try:
            status = os.fstat(self._fd)
        except OSError:
            return False
        return (status.st_dev, status.st_ino) != self._screen

    def write(self, data):
        view = memoryview(data).cast("B")
        size = len(view)
        if self._redirected():
            done = 0
            while done < size:
                done += os.write(self._fd, view[done:])
            return size
        if size and not (self.stalled or self._cut):
            done = self._try(view)
            if done == size:
                self._open_line = view[-1] != 10
                return size
            self._slow(view, done)
        elif size:
            self._slow(view, 0)
        return size  # written or dropped: the layer above never sees a short write

    def _slow(self, view, done):
        if self.stalled or self._cut:
            # A stall ends when the screen has room again, not when a few bytes
            # still fit into a full pipe's last page.
            if not self._wait(0):
                self._drop(view)
                return
            self.stalled = False
            if self._cut:
                if self._try(b"\n") == 0:
                    self._drop(view)
                    return
                self._cut = self._open_line = False
            done = self._try(view)
        deadline = time.monotonic() + self._bound()
        while done < len(view):
            now = time.monotonic()
            if now >= deadline:
                self.stalled = True
                break
            if self._wait(deadline - now):
                taken = self._try(view[done:])
                if taken:
                    done += taken
                    deadline = time.monotonic() + self._bound()
            else:  # a timeout, or a request that shortens the wait
                deadline = min(deadline, time.monotonic() + self._bound())
        if done:
            self._open_line = view[done - 1] != 10
        if done < len(view):
            self._drop(view[done:])
            self._cut = self._open_line  # the next write starts a line of its own

    @staticmethod
    def _bound():
        return requests.time_left(STALL_SECONDS, after_request=ENDING_STALL_SECONDS)

    def _wait(self, timeout):
        """True when the screen has room; False at the timeout or when a request
        is made meanwhile."""
        return requests.wait_for(self._fd, select.POLLOUT, timeout)

    def _drop(self, view):
        self.dropped_bytes += len(view)
        self.dropped_lines += view.tobytes().count(b"\n")


def _own_description(fd):
    """A non-blocking description of the screen behind `fd`, or None where a
    write never waits for a reader (a regular file) or none can be made."""
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISSOCK(mode):
            # MSG_DONTWAIT: each send is non-blocking; the description is left as it is.
            return socket.socket(fileno=os.dup(fd))
        if stat.S_ISFIFO(mode) or stat.S_ISCHR(mode):
            # A pipe or a terminal opened again is a description of its own.
            return os.open("/proc/self/fd/%d" % fd, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        pass  # no reader left, no /proc: the stream stays as it is
    return None


def _writer_of(stream):
    """The raw stream under a text stream (a `python -u` one has no buffer between)."""
    layer = getattr(stream, "buffer", None)
    return getattr(layer, "raw", layer)


def _guarded(stream, fd):
    """`stream` again, writing through a ScreenWriter; None where it needs none."""
    try:
        if stream is None or isinstance(_writer_of(stream), ScreenWriter) or stream.fileno() != fd:
            return None
    except (AttributeError, OSError, ValueError):
        return None  # replaced already (a test's capture): left alone
    out = _own_description(fd)
    if out is None:
        return None
    stream.flush()
    writer = ScreenWriter(fd, out)
    if isinstance(stream.buffer, io.BufferedWriter):
        writer = io.BufferedWriter(writer)
    return _text_like(stream, writer)


def _text_like(stream, layer):
    """A text stream over `layer` that encodes and buffers lines as `stream` does."""
    return io.TextIOWrapper(layer, encoding=stream.encoding, errors=stream.errors,
                            line_buffering=stream.line_buffering, write_through=stream.write_through)


def _escaping(stream):
    """A stream that would fail on a text its encoding cannot take (a path
    under a plain-ASCII locale) writes it escaped instead."""
    try:
        if stream.errors in ("strict", "surrogateescape"):
            stream.reconfigure(errors=ESCAPE)
    except (AttributeError, OSError, ValueError):
        pass  # not a text stream of its own (a test's capture), or closed


def guard():
    """Makes sys.stdout and sys.stderr of this process (and of the task
    processes it forks) escape what their encoding cannot take and write
    through ScreenWriters, and the screen log handler write to the new
    sys.stdout."""
    from halvo.log import managed_handlers

    for name, fd in (("stdout", 1), ("stderr", 2)):
        stream = getattr(sys, name)
        _escaping(stream)
        guarded = _guarded(stream, fd)
        if guarded is not None:
            setattr(sys, name, guarded)
            if managed_handlers.screen.stream is stream:
                managed_handlers.screen.setStream(guarded)


# The standard streams a task process got with the fork: kept, never flushed
# nor closed there (their buffered bytes are the job process's own).
_inherited = []


def _renewed(stream):
    """`stream` made anew over the same descriptor (or ScreenWriter), with a
    buffer and lock of its own; None for a stream that is not a plain standard
    one (a test's capture, a job file's own object) or whose descriptor is closed."""
    if type(stream) is not io.TextIOWrapper:
        return None
    layer = stream.buffer
    buffered = type(layer) in (io.BufferedWriter, io.BufferedReader)
    raw = layer.raw if buffered else layer
    try:
        if isinstance(raw, ScreenWriter):  # its state is this process's copy; it takes no lock
            layer = io.BufferedWriter(raw) if buffered else raw
        elif type(raw) is io.FileIO:
            # Buffered as the interpreter buffers its standard streams.
            layer = io.open(raw.fileno(), raw.mode, buffering=-1 if buffered else 0, closefd=False)
            (layer.raw if buffered else layer).name = raw.name
        else:
            return None
    except (OSError, ValueError):
        return None
    return _text_like(stream, layer)


def own_streams():
    """Called in a task process right after the fork: the standard streams
    (and the originals behind them) are made anew over the same descriptors,
    and the log handlers that wrote to the old ones write to the new ones. A
    thread of the job process that was writing or reading at the fork held a
    stream's lock, which no thread ever releases here."""
    renewed = {}
    for name in ("stdin", "stdout", "stderr", "__stdin__", "__stdout__", "__stderr__"):
        stream = getattr(sys, name)
        if id(stream) not in renewed:
            renewed[id(stream)] = stream, _renewed(stream)
        new = renewed[id(stream)][1]
        if new is not None:
            setattr(sys, name, new)
    swaps = {}
    for old, new in renewed.values():
        if new is not None:
            _inherited.append(old)
            swaps[id(old)] = new
    if not swaps:
        return
    from halvo.log import managed_handlers

    loggers = [logging.getLogger()] + [one for one in logging.Logger.manager.loggerDict.values()
                                       if isinstance(one, logging.Logger)]
    handlers = {managed_handlers.screen, *(handler for one in loggers for handler in one.handlers)}
    for handler in handlers:
        new = swaps.get(id(getattr(handler, "stream", None)))
        if new is not None and isinstance(handler, logging.StreamHandler):
            handler.stream = new  # not setStream(), which flushes the old stream


def log_dropped():
    """One line in the run's log for what this process's screen writes dropped
    since the last such line."""
    lines = []
    for name, what in (("stdout", "standard output"), ("stderr", "standard error")):
        writer = _writer_of(getattr(sys, name))
        if isinstance(writer, ScreenWriter) and writer.dropped_bytes > writer.reported[1]:
            lines.append("%s %d lines (%d bytes)" % (what, writer.dropped_lines - writer.reported[0],
                                                     writer.dropped_bytes - writer.reported[1]))
            writer.reported = writer.dropped_lines, writer.dropped_bytes
    if lines:
        logger.warning("Screen output dropped, as its reader took nothing for %g s or the run was ending: %s; "
                       "the run's log files are written whole", STALL_SECONDS, ", ".join(lines))
