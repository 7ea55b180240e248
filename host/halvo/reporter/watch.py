"""Whether the report server can still answer: a look at its process.

A client waits for an answer in short slices and looks at the server's
process between them. A server that is gone (killed, crashed) is lost at once.
One that is stopped (SIGSTOP, a debugger, a frozen machine) is lost once it
has stayed stopped for STOPPED_BOUND seconds of one wait; one that runs,
however slowly on a busy machine, is waited for.

Being lost holds for the whole run: the note of it lies in memory that the
job process and every process forked from it share, so once one process has
found the server lost, no other waits for it.
"""
import mmap
import os
import signal
import time

# Seconds a server may stay stopped during one wait before it is lost.
STOPPED_BOUND = 10.0
# Seconds between two looks at the server while an answer is awaited.
LOOK_EVERY = 0.5
# Seconds a killed server may take to die before its journal is taken over.
DEATH_TIMEOUT = 10.0

DIED, STOPPED = b"d", b"s"


def process_stat(pid):
    """(state, parent pid, start time) of the process `pid`, or None when there is none."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stream:
            text = stream.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses: the fields follow its last ")".
    fields = text[text.rfind(b")") + 2:].split()
    return fields[0].decode(), int(fields[1]), int(fields[19])


class LostNote:
    """The run-wide note that the server is lost and how (DIED or STOPPED),
    shared by the processes forked after it was made."""

    def __init__(self):
        self._map = mmap.mmap(-1, 1)  # anonymous and shared: forked processes write into the same page

    def kind(self):
        kind = self._map[:1]
        return None if kind == b"\0" else kind

    def set(self, kind):
        if self._map[:1] == b"\0":
            self._map[:1] = kind


class ServerWatch:
    """Looks at the server process `pid` while a client waits for it."""

    def __init__(self, pid):
        self.pid = pid
        stat = process_stat(pid)
        self.start = stat[2] if stat is not None else None
        self.starter = stat[1] if stat is not None else None  # the process that started it
        self.stopped_since = None

    def _stat(self):
        """The server's stat, or None once it is no longer the process it was."""
        stat = process_stat(self.pid)
        if stat is None or stat[2] != self.start or stat[0] in "ZXx":
            return None
        return stat

    def answered(self):
        """The server moved: a wait starts anew."""
        self.stopped_since = None

    def look(self):
        """DIED or STOPPED once the server is lost, else None (it runs, or has
        not been stopped for long)."""
        stat = self._stat()
        if stat is None:
            return DIED
        if stat[0] not in "Tt":
            self.stopped_since = None
            return None
        now = time.monotonic()
        if self.stopped_since is None:
            self.stopped_since = now
        return STOPPED if now - self.stopped_since >= STOPPED_BOUND else None

    def gone(self):
        return self._stat() is None

    def is_ours(self):
        """True in the process that started the server, which alone may end it."""
        return self.starter == os.getpid()

    def end(self):
        """Kills the server (ours, see is_ours) and waits until it is dead, without
        collecting its exit; True once it is. A stopped process dies of the kill too."""
        if not self.gone():
            os.kill(self.pid, signal.SIGKILL)
        deadline = time.monotonic() + DEATH_TIMEOUT
        while not self.gone():
            if time.monotonic() > deadline:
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
