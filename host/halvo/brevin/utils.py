import os
import traceback


def filter_exception(exc_type, exc_value, exc_tb):
    """The traceback text shown to users."""
    return "".join(traceback.format_exception(exc_type, exc_value, exc_tb))


def makedirs(path, exist_ok=True):
    os.makedirs(path, exist_ok=exist_ok)
    return path
