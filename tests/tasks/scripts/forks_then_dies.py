"""Forks what lives on without running a program (`child`: a multiprocessing Process,
"process" or "daemon", a Pool's workers, or a bare os.fork), writes the pids of what it
forked to `workdir`/pids, then dies at once: `os._exit(3)` (`then="exit"`), SIGKILL
(`then="kill"`) or a segfault (`then="segfault"`)."""
import ctypes
import faulthandler
import multiprocessing
import os
import signal
import time

from halvo import qintal


def linger():
    time.sleep(300)


KEPT = []  # a pool that is dropped ends its workers


def fork(child):
    context = multiprocessing.get_context("fork")
    if child in ("process", "daemon"):
        context.Process(target=linger, daemon=child == "daemon").start()
    elif child == "pool":
        KEPT.append(context.Pool(2))
    else:
        pid = os.fork()
        if pid == 0:
            try:
                linger()
            finally:
                os._exit(0)
        return [pid]
    return [process.pid for process in multiprocessing.active_children()]


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def fork_and_die(self, workdir, child, then):
        pids = fork(child)
        with open(os.path.join(workdir, "pids"), "w") as out:
            out.write("".join("%d\n" % pid for pid in pids))
        if then == "exit":
            os._exit(3)
        elif then == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        faulthandler.disable()  # no traceback on the test's output
        ctypes.string_at(0)
