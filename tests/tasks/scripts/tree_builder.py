"""Builds a process tree of one shape below the calling process and exits.

Every process it leaves running appends its pid to `workdir`/pids; `ready`
appears once the shape stands. Shapes:
  daemon     double fork, the grandchild in a session of its own (orphaned)
  session    a child started in a session of its own (orphaned)
  respawner  an orphan that ignores SIGTERM and keeps starting children
  stubborn   a child that ignores SIGTERM (not orphaned: the builder waits)
"""
import os
import signal
import sys
import time

shape, workdir = sys.argv[1], sys.argv[2]


def note(pid):
    fd = os.open(os.path.join(workdir, "pids"), os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    os.write(fd, b"%d\n" % pid)
    os.close(fd)


def ready():
    open(os.path.join(workdir, "ready"), "w").close()


def sleep_on(ignore_term=False):
    if ignore_term:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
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


note(os.getpid())
child = os.fork()
if child == 0:
    if shape in ("daemon", "session"):
        os.setsid()
    if shape == "daemon" and os.fork() != 0:
        os._exit(0)
    if shape == "respawner":
        respawn()
    sleep_on(ignore_term=shape == "stubborn")
    os._exit(0)
if shape in ("stubborn", "daemon"):
    os.waitpid(child, 0)
