"""Handlers the host sets up once per process; plugins re-point them."""
import hashlib
import logging
import mmap
import os
import sys

from halvo.utils.encoding import fs_path
from halvo.utils.sig_handlers import STEP

LOG_FORMAT = "%(asctime)s: [%(process)d]: %(levelname)s: %(name)s: %(message)s"
# One formatter for every appending handler: a task process makes a handler per
# task, a formatter holds no state of its own, and making one parses the format.
RECORD_FORMATTER = logging.Formatter(LOG_FORMAT)


class WholeRecords:
    """A record's write is a step that a signal request waits for: a request
    never leaves half a line or a handler's lock held."""

    def handle(self, record):
        with STEP:
            return super().handle(record)


class ScreenHandler(WholeRecords, logging.StreamHandler):
    pass


class SaidOnce:
    """Log files whose loss a process of the run has said, in memory shared
    with the processes forked from here: a job log that every task process
    writes is said once for the run, not once per process."""

    SLOTS = 1024
    _EMPTY = bytes(8)
    _FIRST = 1024  # bytes kept of the first one's path and why, for the run's one line

    def __init__(self):
        self._said = mmap.mmap(-1, 8 * self.SLOTS)  # anonymous and shared: forks see one table
        self._first = mmap.mmap(-1, self._FIRST)

    def first(self, path):
        key = hashlib.blake2b(path.encode("utf-8", "surrogateescape"), digest_size=8).digest()
        for at in range(0, len(self._said), 8):
            held = self._said[at:at + 8]
            if held == key:
                return False
            if held == self._EMPTY:
                self._said[at:at + 8] = key
                return True
        return True  # a full table: said again rather than never

    def keep_first(self, text):
        if self._first[:1] == b"\0":
            self._first[:] = text.encode("utf-8", "backslashreplace")[:self._FIRST].ljust(self._FIRST, b"\0")

    def line(self):
        """One line for all the files noted, or None."""
        count = sum(self._said[at:at + 8] != self._EMPTY for at in range(0, len(self._said), 8))
        if not count:
            return None
        first = self._first[:].rstrip(b"\0").decode("utf-8", "replace")
        if count == 1:
            return "Log file not written: %s; its further records are dropped" % first
        return "Log files not written: %d, the first %s; their further records are dropped" % (count, first)


# Log files of the run that could not be written (a full disk): one line for
# them all at the end of the run, not one per file.
UNWRITTEN_LOGS = SaidOnce()


class AppendingHandler(WholeRecords, logging.Handler):
    """Appends every record whole, by one write to the file's descriptor,
    unbuffered: several processes may write one file (no two of them ever
    share a buffer), and a forked child writes through the descriptor it
    inherited. The file is opened at the first record."""

    _FLAGS = os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC

    def __init__(self, path=None):
        super().__init__()
        self._path = os.path.abspath(fs_path(path)) if path else None
        self._fd = None
        self._pid = os.getpid()  # the process that opened _fd, the one that closes it
        self._unwritable = None  # the path that could not be written: its records are dropped
        self.setFormatter(RECORD_FORMATTER)

    def _close_file(self):
        if self._fd is not None:
            if self._pid == os.getpid():
                os.close(self._fd)
            self._fd = None

    def emit(self, record):
        if self._path is None or self._path == self._unwritable:
            return
        try:
            # A text that is no valid Unicode (a file name in another encoding) is written escaped.
            data = (self.format(record) + "\n").encode("utf-8", "backslashreplace")
            self._open()
            written = os.write(self._fd, data)
            while written < len(data):  # a regular file takes it whole but for errors
                written += os.write(self._fd, data[written:])
        except OSError as error:
            self._give_up(error)
        except Exception:
            self.handleError(record)

    def _open(self):
        if self._fd is None:
            self._fd = os.open(self._path, self._FLAGS, 0o666)
            self._pid = os.getpid()

    def _give_up(self, error):
        # A full disk or a read-only folder: said once, not with a traceback per record.
        self._unwritable = self._path
        self._close_file()
        if UNWRITTEN_LOGS.first(self._path):
            UNWRITTEN_LOGS.keep_first("%s (%s)" % (self._path, error.strerror or error))

    def flush(self):
        pass  # nothing is buffered

    def close(self):
        self.acquire()
        try:
            self._close_file()
        finally:
            self.release()
        super().close()


class ManagedTaskLogHandler(AppendingHandler):
    """Writes to the current task log file; changeFile re-points it (and opens
    the new file at its first record)."""

    def __init__(self):
        super().__init__()
        self._forked = False

    @property
    def logfile(self):
        return self._path

    def opened(self):
        """The current file, made now if no record has made it yet: a report
        may name it from here on. None when there is none or it cannot be written."""
        self.acquire()
        try:
            if self._path is None or self._path == self._unwritable:
                return None
            try:
                self._open()
            except OSError as error:
                self._give_up(error)
                return None
            return self._path
        finally:
            self.release()

    def changeFile(self, path):
        self.acquire()
        try:
            self._close_file()
            self._path = os.path.abspath(fs_path(path)) if path else None
            self._pid = os.getpid()
        finally:
            self.release()

    def enableForked(self):
        self._forked = True

    def disableForked(self):
        self._forked = False


class RunLogger(logging.Logger):
    """A logger of the run's own. A job file's or a test script's
    logging.config disables every logger it does not name; the run's go on
    logging."""

    def __setattr__(self, name, value):
        # Only the write is caught: a record's check of `disabled` stays a plain read.
        super().__setattr__(name, False if name == "disabled" else value)


# Above the root logger: the run's handlers hang here, where no reconfiguration
# of the root logger (dictConfig, basicConfig(force=True), its handlers replaced)
# reaches them, and every record that reaches the root logger goes on to them.
# It has no name that getLogger or a configuration could find.
top = logging.Logger("halvo: the run's handlers")
top.propagate = False


def own_logging(job_files):
    """Makes the run's logging its own, for this process and the ones it forks:
    the root logger passes its records on to `top`; the run's own loggers
    ("halvo" and below, but for the job file's, below `job_files`) log to `top`
    without passing the root logger, whose handlers are the job file's or a
    script's to choose, and cannot be disabled. The job file's loggers stay
    below the root logger."""
    run_loggers = RunLoggers(job_files)
    manager = logging.Logger.manager
    for name, logger in list(manager.loggerDict.items()):
        if type(logger) is logging.Logger and run_loggers.owns(name):
            logger.__class__ = RunLogger
    manager.loggerClass = run_loggers.make  # the ones made from now on
    logging.getLogger().parent = top
    logging.getLogger("halvo").parent = top
    # The run's loggers above the job file's are made first: one made later (a
    # task's "halvo.brevin") would take the job file's in as its child.
    ancestors = job_files.split(".")
    for end in range(2, len(ancestors)):
        logging.getLogger(".".join(ancestors[:end]))
    logging.getLogger(job_files).parent = logging.getLogger()


class RunLoggers:
    """Makes the loggers of the run as RunLoggers, any other as the logging
    module would (its class, a job file's setLoggerClass)."""

    def __init__(self, job_files):
        self._job_files = job_files

    def owns(self, name):
        return ((name == "halvo" or name.startswith("halvo."))
                and name != self._job_files and not name.startswith(self._job_files + "."))

    def make(self, name):
        return RunLogger(name) if self.owns(name) else logging.getLoggerClass()(name)


tasklog = ManagedTaskLogHandler()
screen = ScreenHandler(sys.stdout)
screen.setFormatter(logging.Formatter("%(asctime)s: %(levelname)s: %(name)s: %(message)s"))
