"""The common setup fails: testcases are blocked, the common cleanup runs."""
from halvo import qintal


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def connect(self):
        assert False, "device unreachable"


class Ping(qintal.Testcase):
    @qintal.test
    def ping(self):
        raise AssertionError("must not run")


class CommonCleanup(qintal.CommonCleanup):
    @qintal.subsection
    def disconnect(self):
        pass
