"""Logs text that is markup, and skips one testcase."""
import logging

from halvo import qintal

log = logging.getLogger(__name__)


class Markup(qintal.Testcase):
    @qintal.test
    def shows_markup(self):
        log.info("<script>alert('x')</script> & café")


class Later(qintal.Testcase):
    @qintal.test
    def not_now(self):
        self.skipped("not today")
