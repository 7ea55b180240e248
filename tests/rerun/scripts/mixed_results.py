"""The common setup passes, one testcase fails and two pass."""
from halvo import qintal


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def connect(self):
        pass


class FlakyLink(qintal.Testcase):
    @qintal.test
    def carrier(self):
        assert False, "no carrier on eth1"


class Routes(qintal.Testcase):
    @qintal.test
    def default_route(self):
        pass


class Counters(qintal.Testcase):
    @qintal.test
    def no_drops(self):
        pass


class CommonCleanup(qintal.CommonCleanup):
    @qintal.subsection
    def disconnect(self):
        pass
