"""Descriptors the job process holds back for the end of the run.

A job file may start tasks until the process has no descriptor left; the end
(ending the tasks' trees, collecting them, the report files, the mail and the
summary) still needs a few. They are taken once the run has started, before
the job file runs, and given back where its wrap-up begins, so the job file
meets the lack (a task it cannot start) and the end does not. A process short
of descriptors holds fewer, never so many that the run cannot start a task.
"""
import os

COUNT = 16
# Left free beside the held ones: what the rest of the run's start (the
# pre-job stage) and a task's start (its pipes, its report connection) take.
SPARE = 16

_held = []
_runs = []  # _held as [first, last] runs of neighbouring descriptors


def hold(count=COUNT, spare=SPARE):
    """Takes `count` descriptors, fewer where fewer than `count` + `spare` are free."""
    while len(_held) < count + spare:
        try:
            _held.append(os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC))
        except OSError:
            break
    for _ in range(min(spare, len(_held))):
        os.close(_held.pop())
    _runs[:] = []
    for fd in sorted(_held):
        if _runs and _runs[-1][1] == fd - 1:
            _runs[-1][1] = fd
        else:
            _runs.append([fd, fd])


def release():
    """Gives the held descriptors back (a no-op when none are held)."""
    # One call per run of neighbours: a task process's start makes this call.
    for first, last in _runs:
        os.closerange(first, last + 1)
    _runs.clear()
    _held.clear()


# A task process forked from the job process has an end of its own: the
# descriptors are the job process's to hold.
os.register_at_fork(after_in_child=release)
