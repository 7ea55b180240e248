"""Starts a process tree and sleeps: a process that ignores SIGTERM (with a
child of its own that does not) and a plain sleep. Their pids go to
`workdir`/pids.json."""
import json
import os
import subprocess
import sys
import time

from halvo import qintal

STUBBORN = """
import signal, subprocess, sys, time
deep = subprocess.Popen(["sleep", "120"])
signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(sys.argv[1] + ".tmp", "w") as out:
    out.write(str(deep.pid))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(120)
"""


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def spawn(self, workdir):
        ready = os.path.join(workdir, "stubborn.ready")
        stubborn = subprocess.Popen([sys.executable, "-c", STUBBORN, ready])
        sleeper = subprocess.Popen(["sleep", "120"])
        while not os.path.exists(ready):
            time.sleep(0.01)
        with open(ready) as text:
            deep = int(text.read())
        pids = {"stubborn": stubborn.pid, "sleeper": sleeper.pid, "deep": deep}
        with open(os.path.join(workdir, "pids.json.tmp"), "w") as out:
            json.dump(pids, out)
        os.rename(os.path.join(workdir, "pids.json.tmp"), os.path.join(workdir, "pids.json"))


class Hang(qintal.Testcase):
    @qintal.test
    def hang(self):
        time.sleep(120)
