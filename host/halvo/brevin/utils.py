import os
import traceback

from halvo.utils.sig_handlers import requests

# Seconds of the end's one deadline after a signal request that the optional
# reports leave to the archive and the mail.
LEFT_FOR_THE_ARCHIVE = 4.0


def filter_exception(exc_type, exc_value, exc_tb):
    """The traceback text shown to users."""
    return "".join(traceback.format_exception(exc_type, exc_value, exc_tb))


def makedirs(path, *names, exist_ok=True):
    """Create `path` (joined with `names`) and its parents; returns that path."""
    path = os.path.join(path, *names)
    os.makedirs(path, exist_ok=exist_ok)
    return path


class EndDeadline(Exception):
    """An optional report broken off: the end's deadline after a signal
    request leaves it no time (the archive and the mail come after it)."""

    def __init__(self):
        super().__init__("the run was ending")


def check_end_deadline():
    if requests.made and requests.time_left() <= LEFT_FOR_THE_ARCHIVE:
        raise EndDeadline()
