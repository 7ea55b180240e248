"""A test harness for the log tests: its Main logs one record through a test
script's logger and one through a runner logger, optionally from a process it
forks as well, and can fail."""
import logging
import os

from halvo.results import Passed


class OrvReporter:
    def __init__(self, client=None, vorlith_dir=None, task_id=None):
        self.task_id = task_id


class Main:
    def run(self, testable, reporter, fork_child=False, fail=False, **kwargs):
        task = reporter.task_id
        logging.getLogger("script.probe").info("script record of %s", task)
        logging.getLogger("halvo.brevin.probe").info("runner record of %s", task)
        if fork_child:
            pid = os.fork()
            if pid == 0:
                try:
                    logging.getLogger("script.probe").info("grandchild record of %s", task)
                finally:
                    os._exit(0)
            os.waitpid(pid, 0)
        if fail:
            raise RuntimeError("script of %s broke" % task)
        return Passed
