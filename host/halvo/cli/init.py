"""The command as the first process of a PID namespace (a container started
without an init of its own).

PID 1 has duties that no other process has: every orphan of the namespace
comes to it to be reaped, and the kernel drops each signal to it that it has no
handler for. So when the command finds itself PID 1 it forks at once: the child
goes on as the command, an ordinary process; PID 1 stays a minimal init. It
passes the signals sent to it on to the child, reaps every process that comes
to it, and exits with the child's status (128 + n for a child that signal n
killed).

It forks before anything of the run exists, with only the interpreter and a few
small modules loaded and no thread running: PID 1 holds none of the run's
memory or locks. Executing a program again for it would add a second start-up
and nothing more.

The child stays in PID 1's process group and session, as any child does: it
reads the terminal as PID 1 would, and the terminal's signals to the group
(Ctrl-C) reach it directly, so PID 1 does not pass those on a second time.
"""
import contextlib
import os
import signal

# SIGKILL and SIGSTOP cannot be caught, SIGCHLD is PID 1's own, and the faults
# are raised by the kernel in the process that caused them (blocked, they would
# kill PID 1 without a trace of what happened).
NOT_FORWARDED = {signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE,
                 signal.SIGILL, signal.SIGTRAP, signal.SIGSYS}
FORWARDED = frozenset(signal.valid_signals()) - NOT_FORWARDED
# si_code of a signal that the kernel sent, not a process (Linux).
SI_KERNEL = 0x80


@contextlib.contextmanager
def first_process():
    """Outside PID 1, nothing. As PID 1: the signals are blocked first thing (a
    blocked signal is kept pending, even for PID 1), the process forks, and only
    the child enters the block: the run's process, which keeps the signals that
    PID 1 passes on pending until the end of the block, where its own handlers
    can be in. PID 1 never returns from here."""
    if os.getpid() != 1:
        yield
        return
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED | {signal.SIGCHLD})
    child = os.fork()
    if child == 0:
        try:
            yield
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return
    _stand_by(child)


def passed_on(info):
    """Whether a signal that PID 1 got is the child's too. What the kernel
    sends PID 1 is the terminal's signal to its foreground group, which the
    child is in and gets itself, or PID 1's own (a resource limit); but the
    terminal's hangup goes to the session's leader alone."""
    return info.si_code != SI_KERNEL or info.si_signo == signal.SIGHUP


def _stand_by(child):
    """PID 1 from the fork on: waits for signals alone, and never returns."""
    waited = FORWARDED | {signal.SIGCHLD}
    while True:
        info = signal.sigwaitinfo(waited)
        if info.si_signo != signal.SIGCHLD and passed_on(info):
            try:
                os.kill(child, info.si_signo)
            except ProcessLookupError:
                pass  # it has ended: its SIGCHLD is pending
        status = _reap(child)
        if status is not None:
            os._exit(status)


def _reap(child):
    """Reaps every process that has ended; the exit status for `child` once it
    has ended, else None."""
    status = None
    while True:
        try:
            pid, wait_status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return status
        if pid == 0:
            return status
        if pid == child:
            code = os.waitstatus_to_exitcode(wait_status)
            status = 128 - code if code < 0 else code
