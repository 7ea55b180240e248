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
dropped and counted until it has room again. A screen whose reader has gone
(`| head -3` read its lines, the terminal hung up) takes nothing again: all is
dropped and counted. Every child forked from here makes its standard streams
and writers anew (_own_streams_after_fork).
The run's files are written by their own handlers, whatever the screen does.
"""
import errno
import io
import logging
import operator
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
# What a write to a screen whose reader has gone fails with: nothing will take output again.
_READER_GONE = {errno.EPIPE, errno.ECONNRESET, errno.EIO}


class ScreenWriter(io.RawIOBase):
    """The raw stream under a standard stream. fileno() stays the standard
    descriptor, so what is handed on (a subprocess's stdout=sys.stdout) is the
    same as before."""

    def __init__(self, fd, out, screen=None):
        super().__init__()
        self._fd = fd
        if screen is None:
            status = os.fstat(fd)
            screen = status.st_dev, status.st_ino
        self._screen = screen  # what `fd` points to while it is the screen
        self._out = out  # the non-blocking description, or a socket sent to with MSG_DONTWAIT
        self._send = out.send if isinstance(out, socket.socket) else None
        self.stalled = False
        self.gone = False  # the screen's reader has gone (a closed pipe, a hung-up terminal): all is dropped
        self.dropped_lines = 0
        self.dropped_bytes = 0
        self.reported = (0, 0)  # the lines and bytes that the run's log has named
        self._open_line = False  # the screen's last byte ends no line
        self._cut = False  # output was dropped after an open line: the next write starts a new one

    def successor(self):
        """This writer for a forked child, which retires this one: the same
        screen and stall, and none of the parent's dropped output to report."""
        new = ScreenWriter(self._fd, self._out, self._screen)
        new.take_state_of(self)
        return new

    def take_state_of(self, writer):
        """The stall and line state of `writer`, which this one succeeds."""
        self.stalled, self.gone, self._open_line, self._cut = writer.stalled, writer.gone, writer._open_line, writer._cut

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
        except OSError as error:
            if error.errno not in _READER_GONE:
                raise
            self.gone = True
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
        if self.gone:
            self._drop(view)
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
        if self.gone:
            self._drop(view[done:])
            return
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
        while done < len(view) and not self.gone:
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


def _bottom(stream):
    """The raw stream under a plain text stream; None for any other object."""
    return _writer_of(stream) if type(stream) is io.TextIOWrapper else None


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


# The streams the run writes the screen through, as guard() left them: a
# forked child's standard streams are made anew like them where the job file
# put an object of its own (a tee, a capture) in sys.stdin, sys.stdout or sys.stderr.
_STANDARD = ("stdin", "stdout", "stderr")
_run_streams = {}
# The parent's objects that a forked child replaced: kept, never collected there.
_kept = []


def guard():
    """Makes sys.stdout and sys.stderr of this process (and of the children
    it forks) escape what their encoding cannot take and write through
    ScreenWriters, and the screen log handler write to the new sys.stdout.
    The standard streams as they are then are the run's own."""
    from halvo.log import managed_handlers

    for name, fd in (("stdout", 1), ("stderr", 2)):
        stream = getattr(sys, name)
        _escaping(stream)
        guarded = _guarded(stream, fd)
        if guarded is not None:
            setattr(sys, name, guarded)
            if managed_handlers.screen.stream is stream:
                managed_handlers.screen.setStream(guarded)
    _run_streams.update((name, getattr(sys, name)) for name in _STANDARD)


def _renewed(stream):
    """`stream` made anew over the same descriptor (or screen), with a buffer
    and lock of its own; None for a stream that is not a plain standard one (a
    test's capture, a job file's own object) or whose descriptor is closed.
    Reads nothing that takes the old stream's lock."""
    if type(stream) is not io.TextIOWrapper:
        return None
    layer = stream.buffer
    buffered = type(layer) in (io.BufferedWriter, io.BufferedReader)
    raw = layer.raw if buffered else layer
    try:
        if isinstance(raw, ScreenWriter):
            layer = raw.successor()
            if buffered:
                layer = io.BufferedWriter(layer)
        elif type(raw) is io.FileIO:
            # Buffered as the interpreter buffers its standard streams.
            layer = io.open(raw.fileno(), raw.mode, buffering=-1 if buffered else 0, closefd=False)
            (layer.raw if buffered else layer).name = raw.name
        else:
            return None
    except (OSError, ValueError):
        return None
    return _text_like(stream, layer)


# Streams made ahead for the children of this process (id of a standard
# stream -> (that stream, its successor)): made at a fork, before it, and never
# used here, so a child takes them over with their locks free and their
# buffers empty, instead of making each anew after every fork.
_spares = {}
# What a child forked next does with them (_ChildPlan), worked out before the
# fork; kept for the next forks while the standard streams stay the same
# objects, which they do for a whole run as a rule.
_plan = None
_kept_plan = None
# The process the spares and the plan are for. A child leaves its parent's as
# they are (dropping them would free, and so write, memory it shares with the
# parent) and makes its own only where it forks in turn.
_spares_of = None


def _current_streams():
    for name in _STANDARD:
        yield _run_streams.get(name) or getattr(sys, "__%s__" % name)
        yield getattr(sys, name)
        yield getattr(sys, "__%s__" % name)


class _ChildPlan:
    """The standard streams of a forked child: which sys attribute, run's
    stream and log handler takes which successor, and what becomes of the
    parent's objects."""

    def __init__(self, successor_of):
        made = {}  # id(old stream) -> (old, new or None)

        def anew(stream):
            if id(stream) not in made:
                made[id(stream)] = stream, successor_of(stream)
            return made[id(stream)][1]

        self.attributes = []
        for name in _STANDARD:
            run_own = anew(_run_streams.get(name) or getattr(sys, "__%s__" % name))
            for attribute in (name, "__%s__" % name):
                stream = getattr(sys, attribute)
                if stream is None:
                    continue
                new = anew(stream)
                if new is None and run_own is not None:
                    new = run_own
                    made[id(stream)] = stream, new
                if new is not None:
                    self.attributes.append((attribute, new))
        self.run_streams = {name: made[id(stream)][1] for name, stream in _run_streams.items()
                            if made[id(stream)][1] is not None}
        replaced = [(old, new) for old, new in made.values() if new is not None]
        self.successors = {id(old): new for old, new in replaced}
        # A spare screen writer takes the parent's writer's state as it is at the fork.
        self.writers = [(_writer_of(new), _writer_of(old)) for old, new in replaced
                        if isinstance(_writer_of(new), ScreenWriter) and isinstance(_writer_of(old), ScreenWriter)]
        # Every replaced stream is kept in the child: never collected, so never
        # closed there. One closed at its bottom where that closes no descriptor
        # is flushed by nothing there either (its exit included): not the
        # parent's buffered bytes, nor under the parent's lock.
        self.replaced = [old for old, _ in replaced]
        self.closed = [raw for raw in map(_bottom, self.replaced)
                       if isinstance(raw, ScreenWriter) or (type(raw) is io.FileIO and not raw.closefd)]
        self.streams = tuple(_current_streams())

    def carry_out(self):
        for writer, parents in self.writers:
            writer.take_state_of(parents)
        for attribute, new in self.attributes:
            setattr(sys, attribute, new)
        _run_streams.update(self.run_streams)
        _repoint_handlers(self.successors)
        for raw in self.closed:
            raw.close()
        _kept.extend(self.replaced)


def _make_spares():
    """Before a fork: a successor for each standard stream that has none yet,
    and the plan of the child for them."""
    global _plan, _kept_plan, _spares, _spares_of
    _plan = None  # a child whose parent got no plan makes its streams itself
    if _spares_of != os.getpid():
        _spares, _kept_plan, _spares_of = {}, None, os.getpid()
    streams = tuple(_current_streams())
    if _kept_plan is None or not all(map(operator.is_, streams, _kept_plan.streams)):
        for stream in streams:
            if stream is not None and id(stream) not in _spares:
                _spares[id(stream)] = stream, _renewed(stream)
        _kept_plan = _ChildPlan(lambda stream: _spares.get(id(stream), (None, None))[1])
    _plan = _kept_plan


def _own_streams_after_fork():
    """In every child forked from this process (a task, a job file's pool
    worker, its os.fork()): the standard streams are made anew before anything
    writes, as a thread of the parent that was writing or reading at the fork
    held a stream's lock, which no thread ever releases here. A plain stream
    is made anew over its descriptor; any other object (a job file's tee) gives
    way to a stream like the run's own over descriptor 0, 1 or 2, so the
    parent's objects and buffered bytes are never flushed, closed or written
    here. Log handlers that wrote to a replaced stream write to its successor.
    The spares made before the fork are taken over as they are."""
    (_plan or _ChildPlan(_renewed)).carry_out()


def _repoint_handlers(successors):
    """Stream handlers that wrote to a replaced stream (`successors`: id of the
    old stream -> the new one) write to its successor. logging's own list of
    the live handlers: a handful, where the loggers may be thousands."""
    for reference in logging._handlerList:
        handler = reference()
        if isinstance(handler, logging.StreamHandler):
            new = successors.get(id(handler.stream))
            if new is not None:
                handler.stream = new  # not setStream(), which flushes the old stream


os.register_at_fork(before=_make_spares, after_in_child=_own_streams_after_fork)


def flush_standard_output():
    """What the job wrote to standard output goes out now, before lines that
    must come after it on standard error (a file or a pipe buffers it)."""
    for stream in {id(one): one for one in (sys.stdout, _run_streams.get("stdout"))}.values():
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError, AttributeError):
            pass  # closed, or an object without flush()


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
        logger.warning("Screen output dropped, as its reader took nothing for %g s, had gone or the run was ending: %s; "
                       "the run's log files are written whole", STALL_SECONDS, ", ".join(lines))
