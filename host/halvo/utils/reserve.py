"""Descriptors the job process holds back for the end of the run.

A job file may start tasks until the process has no descriptor left; the end
(ending the tasks' trees, collecting them, the report files, the mail and the
summary) still needs a few. They are taken before the job file runs and given
back where its wrap-up begins, so the job file meets the lack (a task it
cannot start) and the end does not.
"""
import os

COUNT = 16

_held = []


def hold(count=COUNT):
    """Takes `count` descriptors (fewer when the process has fewer free)."""
    while len(_held) < count:
        try:
            _held.append(os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC))
        except OSError:
            break


def release():
    """Gives the held descriptors back (a no-op when none are held)."""
    while _held:
        os.close(_held.pop())


# A task process forked from the job process has an end of its own: the
# descriptors are the job process's to hold.
os.register_at_fork(after_in_child=release)
