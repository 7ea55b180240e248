"""Whether the report server can still answer.

A client waits for an answer in short slices. The common path (an answer
within a slice) looks at nothing else; only a slice without an answer looks
at the server's process. A wait is bounded by the answers the server gives,
not by how its process looks:
- a server that is gone (killed, crashed) is lost at once;
- one held stopped (SIGSTOP, a debugger) is lost once it has been stopped for
  STOPPED_BOUND seconds since it last answered a process that waited: the
  stop is counted whole, from when any process of the run first saw it, not
  from the start of each wait, and stops in pieces add up;
- one that gives a process no answer for SILENCE_BOUND seconds is lost whatever
  its process looks like (frozen in a hung disk or a freezer, a thread of it
  deadlocked); the silence counts across the waits of the process until an
  answer comes;
- once a signal request is made, a wait lasts at most REQUEST_BOUND seconds.

Being lost holds for the whole run: the note of it lies in memory that the
job process and every process forked from it share, so once one process has
found the server lost, no other waits for it. The count of its stop lies there
too, so a stop that outlasts the processes that saw it is still counted whole.
"""
import errno
import logging
import math
import mmap
import os
import signal
import struct
import time

from halvo.utils.sig_handlers import requests, signal_name

# Seconds a server may be stopped, over every wait of the run, before it is lost.
STOPPED_BOUND = 10.0
# Seconds a process may wait without any answer from a running server before it is lost.
SILENCE_BOUND = 60.0
# Seconds a wait lasts at most once a signal request is made.
REQUEST_BOUND = 2.0
# Seconds between two looks at the server while an answer is awaited.
LOOK_EVERY = 0.5
# Seconds a killed server may take to die before its journal is taken over.
DEATH_TIMEOUT = 10.0

DIED, STOPPED, SILENT, GIVEN_UP = b"d", b"s", b"q", b"r"

# What a look at a process fails with when the run lacks a resource (descriptors, memory, processes).
LACKS = frozenset((errno.EMFILE, errno.ENFILE, errno.ENOMEM, errno.EAGAIN))

logger = logging.getLogger(__name__)


def why(kind):
    """The words for how the server was lost, after "the report server (pid N)"."""
    if kind == STOPPED:
        return "stayed stopped for %g s" % STOPPED_BOUND
    if kind == SILENT:
        return "answered nothing for %g s" % SILENCE_BOUND
    if kind == GIVEN_UP:
        after = signal_name(requests.signum) if requests.made else "the request to end the run"
        return "answered nothing within %g s after %s" % (REQUEST_BOUND, after)
    return "died"


def process_stat(pid):
    """(state, parent pid, start time) of the process `pid`, or None when there is none.
    A look that the run lacks a resource for raises its OSError: it says nothing of the process."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stream:
            text = stream.read()
    except OSError as error:
        if error.errno in LACKS:
            raise
        return None
    # The command name may hold blanks and parentheses: the fields follow its last ")".
    fields = text[text.rfind(b")") + 2:].split()
    return fields[0].decode(), int(fields[1]), int(fields[19])


class LostNote:
    """The run-wide note that the server is lost and how (DIED, STOPPED, ...),
    and the record of its stop, shared by the processes forked after it was made."""

    # Seconds seen stopped, the time of the last look and whether it saw the
    # server stopped (monotonic times, which every process shares).
    _STOP = struct.Struct("=ddd")
    _AT = 8

    def __init__(self):
        # Anonymous and shared: forked processes write into the same page.
        self._map = mmap.mmap(-1, self._AT + self._STOP.size)

    def kind(self):
        kind = self._map[0]  # an int: no bytes made on the common path
        return bytes((kind,)) if kind else None

    def set(self, kind):
        if self._map[:1] == b"\0":
            self._map[:1] = kind

    def looked(self, now, stopped):
        """Notes a look at the server now, by any process; gives how long it has
        been seen stopped. Between two looks that saw it stopped it was stopped
        all along, unless no process looked for a bound's length: then it may
        have run and answered unseen, and the count starts anew."""
        total, last, was_stopped = self._STOP.unpack_from(self._map, self._AT)
        gap = now - last
        if gap < 0:
            # Another process looked after this one read the clock: its note
            # stands (starting the count anew there kept a server that several
            # processes wait for from ever being found stopped).
            return total
        if gap > STOPPED_BOUND:
            total = 0.0
        elif stopped and was_stopped:
            total += gap
        self._STOP.pack_into(self._map, self._AT, total, now, stopped)
        return total

    def seen_stopped(self):
        """Seconds the server has been seen stopped so far, or None before a look saw it stopped."""
        total, last, was_stopped = self._STOP.unpack_from(self._map, self._AT)
        return total if last and (total or was_stopped) else None

    def answered(self):
        """The server answered a process that waited: its stops so far are over."""
        self._STOP.pack_into(self._map, self._AT, 0.0, 0.0, 0.0)


class ServerWatch:
    """Looks at the server process `pid` while a client waits for it."""

    def __init__(self, pid, note):
        self.pid = pid
        self.note = note
        self._lack_told = None  # the process that said it lacks what a look takes
        stat = self._stat_or_lack() or None
        self.start = stat[2] if stat is not None else None
        self.starter = stat[1] if stat is not None else None  # the process that started it

    def _stat_or_lack(self):
        """process_stat of the server, or False when the run lacks what a look
        takes: that is said once per process, and the server's answers alone count."""
        try:
            return process_stat(self.pid)
        except OSError as error:
            if self._lack_told != os.getpid():
                self._lack_told = os.getpid()
                logger.warning("Cannot look at the report server (pid %d): %s; its answers alone tell whether "
                               "it serves", self.pid, (error.strerror or str(error)).lower())
            return False

    def _stat(self):
        """The server's stat, None once it is no longer the process it was, False when it cannot be looked at."""
        stat = self._stat_or_lack()
        if stat is False:
            return False
        if stat is None or stat[2] != self.start or stat[0] in "ZXx":
            return None
        return stat

    def look(self, now):
        """DIED or STOPPED once the look finds the server lost, else None."""
        stat = self._stat()
        if stat is False:
            return None
        if stat is None:
            return DIED
        stopped = stat[0] in "Tt"
        seen = self.note.looked(now, stopped)
        return STOPPED if stopped and seen >= STOPPED_BOUND else None

    def exited(self):
        """True once our server (see is_ours) has ended; one system call, and
        no look at /proc. False in other processes, which cannot tell so cheaply."""
        try:
            return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        except ChildProcessError:
            # Not our child, or collected by someone else: the next exchange finds it gone.
            return False

    def gone(self):
        return self._stat() is None

    def is_ours(self):
        """True in the process that started the server, which alone may end it."""
        return self.starter == os.getpid()

    def end(self):
        """Kills the server (ours, see is_ours) and waits until it is dead, without
        collecting its exit; True once it is. A stopped process dies of the kill too;
        one frozen (a hung disk, a freezer) runs no instruction of its own after it,
        but may take any time to die: the wait is bounded, shorter after a request."""
        if not self.gone():
            os.kill(self.pid, signal.SIGKILL)
        deadline = time.monotonic() + DEATH_TIMEOUT
        while not (self.exited() or self.gone()):
            if time.monotonic() > min(deadline, request_deadline()):
                return False
            time.sleep(0.01)
        return True

    def how_it_ended(self):
        """'killed by signal N' or 'exit status N' of our dead server, read without
        collecting it (its starter does); None when that cannot be read."""
        try:
            info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except OSError:
            return None
        if info is None:
            return None
        if info.si_code == os.CLD_EXITED:
            return "exit status %d" % info.si_status
        return "killed by signal %d" % info.si_status


def request_deadline():
    """When a wait for the server must end at the latest because of a signal
    request (REQUEST_BOUND after it; a wait that began later gets a short
    slice); infinity before one is made."""
    return requests.received + REQUEST_BOUND if requests.made else math.inf


def silence(since, now):
    """SILENT or GIVEN_UP once a process that has had no answer since `since` has waited too long, else None."""
    if requests.made and requests.time_left(since=since, after_request=REQUEST_BOUND) == 0:
        return GIVEN_UP  # its own bound, or the end's deadline, is spent
    return SILENT if now - since >= SILENCE_BOUND else None
