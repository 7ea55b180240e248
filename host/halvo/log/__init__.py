"""Logging of a run: the managed handlers and helpers the runner uses."""
from halvo.log.managed_handlers import AppendingHandler


class TaskLogHandler(AppendingHandler):
    """Appends to a log file that several processes write at once (the job
    log), in the managed handlers' record format."""

    def __init__(self, logfile):
        super().__init__(logfile)
        self.logfile = logfile
        self.baseFilename = self._path
