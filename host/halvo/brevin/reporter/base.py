"""Base of the run's reporter component."""
import getpass
import os

from halvo.brevin.base import Component


def _login_name():
    try:
        return getpass.getuser()
    except Exception:  # no login name in this environment: the uid still says who
        return str(os.getuid())


class Reporter(Component):
    """Keeps the runtime and the run's submitter; adds the "Reporting" group."""

    def __init__(self, runtime, *args, **kwargs):
        super().__init__(runtime, *args, **kwargs)
        self.submitter = _login_name()

    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        return parser.add_argument_group("Reporting")
