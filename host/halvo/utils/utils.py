"""Small general utilities."""
import datetime


def get_time():
    """The current local date and time."""
    return datetime.datetime.now()
