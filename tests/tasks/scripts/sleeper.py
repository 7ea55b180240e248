"""Sleeps for the `seconds` script argument."""
import time

from halvo import qintal


class Nap(qintal.Testcase):
    @qintal.test
    def nap(self, seconds):
        time.sleep(seconds)
