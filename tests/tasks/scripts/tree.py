"""Builds a process tree of the shape `shape` (see tree_builder.py), then
sleeps (`then="hang"`), ignores SIGTERM and SIGINT and sleeps (`then="deaf"`), ends,
or dies at once: `os._exit(3)` (`then="exit"`), SIGKILL (`then="kill"`) or a segfault
(`then="segfault"`)."""
import ctypes
import faulthandler
import os
import signal
import subprocess
import sys
import time

from halvo import qintal

BUILDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tree_builder.py")


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def build(self, workdir, shape, then="hang"):
        builder = subprocess.Popen([sys.executable, BUILDER, shape, workdir])
        while not os.path.exists(os.path.join(workdir, "ready")):
            time.sleep(0.01)
        if shape != "stubborn":
            builder.wait()
        if then == "deaf":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        if then in ("hang", "deaf"):
            time.sleep(120)
        elif then == "exit":
            os._exit(3)
        elif then == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        elif then == "segfault":
            faulthandler.disable()  # no traceback on the test's output
            ctypes.string_at(0)
