"""Logging of a run: the managed handlers and helpers the runner uses."""
import logging


class TaskLogHandler(logging.FileHandler):
    """A log file handler that appends: several processes write the same job log."""

    def __init__(self, logfile, mode="a", encoding="utf-8", delay=False):
        super().__init__(logfile, mode=mode, encoding=encoding, delay=delay)
        self.logfile = logfile
        # Same record format as the managed handlers: both write the job log.
        from halvo.log.managed_handlers import LOG_FORMAT
        self.setFormatter(logging.Formatter(LOG_FORMAT))
