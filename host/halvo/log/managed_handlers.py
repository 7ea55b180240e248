"""Handlers the host sets up once per process; plugins re-point them."""
import logging
import os
import sys

LOG_FORMAT = "%(asctime)s: [%(process)d]: %(levelname)s: %(name)s: %(message)s"


class ManagedTaskLogHandler(logging.Handler):
    """Writes to the current task log file; changeFile re-points it.

    With forked use enabled, a forked child that writes opens the file anew, so
    no two processes share one buffered stream.
    """

    def __init__(self):
        super().__init__()
        self._path = None
        self._stream = None
        self._pid = os.getpid()
        self._forked = False
        self.setFormatter(logging.Formatter(LOG_FORMAT))

    @property
    def logfile(self):
        return self._path

    def changeFile(self, path):
        self.acquire()
        try:
            self._close_stream()
            self._path = os.path.abspath(path) if path else None
            self._pid = os.getpid()
        finally:
            self.release()

    def enableForked(self):
        self._forked = True

    def disableForked(self):
        self._forked = False

    def _close_stream(self):
        if self._stream is not None:
            if self._pid == os.getpid():
                self._stream.close()
            self._stream = None

    def emit(self, record):
        if self._path is None:
            return
        try:
            if self._stream is None or self._pid != os.getpid():
                # After a fork the inherited stream belongs to the parent.
                self._stream = open(self._path, "a", encoding="utf-8")
                self._pid = os.getpid()
            self._stream.write(self.format(record) + "\n")
            self._stream.flush()
        except Exception:
            self.handleError(record)

    def flush(self):
        if self._stream is not None and self._pid == os.getpid():
            self._stream.flush()

    def close(self):
        self.acquire()
        try:
            self._close_stream()
        finally:
            self.release()
        super().close()


tasklog = ManagedTaskLogHandler()
screen = logging.StreamHandler(sys.stdout)
screen.setFormatter(logging.Formatter("%(asctime)s: %(levelname)s: %(name)s: %(message)s"))
