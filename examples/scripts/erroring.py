"""The common setup errors, so every testcase is blocked."""
from halvo import qintal


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def connect(self):
        raise ConnectionError("device did not answer")


class NeverRuns(qintal.Testcase):
    @qintal.test
    def check(self):
        pass
