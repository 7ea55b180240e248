import os
import traceback


def filter_exception(exc_type, exc_value, exc_tb):
    """The traceback text shown to users."""
    return "".join(traceback.format_exception(exc_type, exc_value, exc_tb))


def makedirs(path, *names, exist_ok=True):
    """Create `path` (joined with `names`) and its parents; returns that path."""
    path = os.path.join(path, *names)
    os.makedirs(path, exist_ok=exist_ok)
    return path
