"""Every section passes; greets with the task's argument."""
import logging

from halvo import qintal

log = logging.getLogger(__name__)


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def connect(self, testbed):
        log.info("testbed: %s", testbed.name if testbed else None)


class Greeting(qintal.Testcase):
    @qintal.test
    def say_hello(self, greeting="hello"):
        log.info("greeting: %s", greeting)
        assert greeting


class Arithmetic(qintal.Testcase):
    @qintal.test
    def adds(self):
        assert 1 + 1 == 2


class CommonCleanup(qintal.CommonCleanup):
    @qintal.subsection
    def disconnect(self):
        log.info("done")
