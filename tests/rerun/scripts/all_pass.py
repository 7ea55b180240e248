"""Every section passes."""
from halvo import qintal


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def connect(self):
        pass


class Version(qintal.Testcase):
    @qintal.test
    def version(self):
        pass
