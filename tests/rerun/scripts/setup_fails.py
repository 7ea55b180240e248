"""The common setup fails, so both testcases are blocked."""
from halvo import qintal


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def connect(self):
        assert False, "device did not answer"


class Ping(qintal.Testcase):
    @qintal.test
    def ping(self):
        pass


class Trace(qintal.Testcase):
    @qintal.test
    def trace(self):
        pass
