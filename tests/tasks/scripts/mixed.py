"""One testcase per kind of outcome; script arguments reach sections by name."""
import logging

from halvo import qintal

log = logging.getLogger("halvo.scripts.mixed")


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def check_testbed(self, testbed, label):
        log.info("testbed %s labelled %s", testbed["name"], label)


class Passing(qintal.Testcase):
    @qintal.cleanup
    def tidy(self):
        log.info("tidy after passing")

    @qintal.test
    def second_defined_first(self, **everything):
        log.info("arguments %s", sorted(everything))

    @qintal.test
    def first_defined_second(self, label, missing="default"):
        log.info("label %s missing %s", label, missing)

    @qintal.setup
    def prepare(self):
        log.info("prepare passing")


class Outcomes(qintal.Testcase):
    @qintal.test
    def fails(self):
        assert 1 == 2, "one is not two"

    @qintal.test
    def errors(self):
        raise KeyError("boom")

    @qintal.test
    def skips(self):
        self.skipped("not today")

    @qintal.test
    def expected(self):
        self.passx("known issue")


class BrokenSetup(qintal.Testcase):
    @qintal.setup
    def prepare(self):
        raise RuntimeError("no device")

    @qintal.test
    def never(self):
        raise AssertionError("must not run")

    @qintal.cleanup
    def tidy(self):
        log.info("tidy after broken setup")


class CommonCleanup(qintal.CommonCleanup):
    @qintal.subsection
    def goodbye(self):
        log.info("goodbye")
