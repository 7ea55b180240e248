"""Builds a process tree of one shape below the calling process and exits.

Every process it leaves running appends its pid to `workdir`/pids; `ready`
appears once the shape stands. Shapes:
  daemon     double fork, the grandchild in a session of its own (orphaned)
  session    a child started in a session of its own (orphaned)
  respawner  an orphan that ignores SIGTERM and keeps starting children
  stubborn   a child that ignores SIGTERM and SIGINT (not orphaned: the builder waits)
"""
import os
import signal
import sys
import time

shape, workdir = sys.argv[1], sys.argv[2]
# The tree holds no pipe of the run's output open: a reader sees its end when the run ends.
quiet = os.open(os.devnull, os.O_WRONLY)
os.dup2(quiet, 1)
os.dup2(quiet, 2)


def note(pid):
    fd = os.open(os.path.join(workdir, "pids"), os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    os.write(fd, b"%d\n" % pid)
    os.close(fd)


def ready():
    open(os.path.join(workdir, "ready"), "w").close()


def sleep_on(deaf=False):
    if deaf:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    note(os.getpid())
    ready()
    while True:
        time.sleep(1)


def respawn():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    note(os.getpid())
    ready()
    while True:
        child = os.fork()
        if child == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            time.sleep(120)
            os._exit(0)
        note(child)
        time.sleep(0.01)


note(os.getppid())  # the task process
note(os.getpid())
child = os.fork()
if child == 0:
    if shape in ("daemon", "session"):
        os.setsid()
    if shape == "daemon" and os.fork() != 0:
        os._exit(0)
    if shape == "respawner":
        respawn()
    sleep_on(deaf=shape == "stubborn")
    os._exit(0)
if shape in ("stubborn", "daemon"):
    os.waitpid(child, 0)
