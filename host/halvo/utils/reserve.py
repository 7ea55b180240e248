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


def hold(count=COUNT, spare=SPARE):
    """Takes `count` descriptors, fewer where fewer than `count` + `spare` are free."""
    while len(_held) < count + spare:
        try:
            _held.append(os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC))
        except OSError:
            break
    for _ in range(min(spare, len(_held))):
        os.close(_held.pop())


def release():
    """Gives the held descriptors back (a no-op when none are held)."""
    while _held:
        os.close(_held.pop())


# A task process forked from the job process has an end of its own: the
# descriptors are the job process's to hold.
os.register_at_fork(after_in_child=release)
