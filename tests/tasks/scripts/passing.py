"""Everything passes."""
from halvo import qintal


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def connect(self):
        pass


class Ping(qintal.Testcase):
    @qintal.test
    def ping(self):
        assert True


class CommonCleanup(qintal.CommonCleanup):
    @qintal.subsection
    def disconnect(self):
        pass
