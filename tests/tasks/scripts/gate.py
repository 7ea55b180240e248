"""Creates `workdir`/ready, then waits (a minute at most) for `workdir`/go and passes."""
import os
import time

from halvo import qintal


class Gate(qintal.Testcase):
    @qintal.test
    def wait_for_go(self, workdir):
        open(os.path.join(workdir, "ready"), "w").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(workdir, "go")):
            assert time.monotonic() < deadline, "never told to go"
            time.sleep(0.02)
