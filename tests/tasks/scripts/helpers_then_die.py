"""Starts `count` helpers (`sleep`) that leave the task's process group in the way `kind`
says, plus one helper kept on purpose (another value of the cookie variable, in a session
of its own unless not `kept_apart`), writes their pids to `workdir`/pids (the kept one to
`workdir`/kept) and then, with no child of the task process ended unless `first_ended`,
dies at once: `os._exit(3)` (`then="exit"`), SIGKILL (`then="kill"`) or a segfault
(`then="segfault"`); or ends (`then="end"`), or sleeps (`then="hang"`)."""
import ctypes
import faulthandler
import os
import signal
import subprocess
import time

from halvo import qintal
from halvo.brevin.tasks import PROCESS_COOKIE

HOW = {
    "session": ({"start_new_session": True}, []),
    "group": ({"process_group": 0}, []),
    "setsid": ({}, ["setsid"]),
}


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def start_and_die(self, workdir, kind, then, count=1, first_ended=False, kept_apart=True):
        if first_ended:
            subprocess.run(["true"], check=True)
        keywords, prefix = HOW[kind]
        pids = [subprocess.Popen(prefix + ["sleep", "300"], **keywords).pid for _ in range(count)]
        kept = subprocess.Popen(["sleep", "300"], start_new_session=kept_apart,
                                env=dict(os.environ, **{PROCESS_COOKIE: "kept on purpose"}))
        with open(os.path.join(workdir, "kept"), "w") as out:
            out.write("%d\n" % kept.pid)
        with open(os.path.join(workdir, "pids"), "w") as out:
            out.write("".join("%d\n" % pid for pid in pids))
        if then == "end":
            return
        if then == "hang":
            time.sleep(300)
        if then == "exit":
            os._exit(3)
        elif then == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        faulthandler.disable()  # no traceback on the test's output
        ctypes.string_at(0)
