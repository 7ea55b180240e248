"""Starts a helper process and then runs far past the job's time limit."""
import subprocess
import sys
import time

from halvo import qintal


class Soak(qintal.Testcase):
    @qintal.test
    def long_soak(self):
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        time.sleep(600)
