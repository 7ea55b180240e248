"""qintal: the test harness that runs one test script per task.

A test script holds a common setup, testcases and a common cleanup:

    from halvo import qintal

    class CommonSetup(qintal.CommonSetup):
        @qintal.subsection
        def connect(self, testbed):
            ...

    class PingTest(qintal.Testcase):
        @qintal.setup
        def prepare(self): ...
        @qintal.test
        def ping(self, count=3): ...      # script arguments are passed by name
        @qintal.cleanup
        def tidy(self): ...

    class CommonCleanup(qintal.CommonCleanup):
        @qintal.subsection
        def disconnect(self): ...
"""
from halvo.qintal.main import Main, compile_ahead
from halvo.qintal.reporter import OrvReporter
from halvo.qintal.sections import CommonCleanup, CommonSetup, Testcase, cleanup, setup, subsection, test

__all__ = ["Main", "OrvReporter", "compile_ahead", "CommonSetup", "Testcase", "CommonCleanup",
           "subsection", "setup", "test", "cleanup"]
