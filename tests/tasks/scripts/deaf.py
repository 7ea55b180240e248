"""Ignores its terminate signal, then sleeps."""
import signal
import time

from halvo import qintal


class Deaf(qintal.Testcase):
    @qintal.test
    def nap(self):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(60)
