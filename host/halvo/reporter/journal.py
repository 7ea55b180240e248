"""The report server's journal: every record it stored, one JSON line each.

The server appends a record here before it acknowledges it, so what a client
was told is stored survives the server. The report files are views of the
journal: replaying it into a fresh store gives the tree they are written from.

    python -m halvo.reporter RUN_DIRECTORY

rebuilds results.json and ResultsReport.xml of a run from its journal.
"""
import json
import logging
import os
import sys

from halvo.reporter import files
from halvo.reporter.errors import ReportServerError
from halvo.reporter.store import Store
from halvo.utils.sig_handlers import STEP

JOURNAL_FILE = "results.journal"
logger = logging.getLogger(__name__)
# Not a record: the server's note that every connection of a process closed.
FORGET = "forget"


class Journal:
    """Appends records to the journal file of a run directory. It has one
    writer at a time: the server process, and once it is dead, the job
    process that ended it."""

    def __init__(self, directory):
        self.path = os.path.join(directory, JOURNAL_FILE)
        self._fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        size = os.fstat(self._fd).st_size
        # A record a dead writer left cut off was never acknowledged: the next one starts in its place.
        self._end = self._last_line_end(size)  # where the next record starts
        if self._end != size:
            os.ftruncate(self._fd, self._end)
        self._last = self._end  # where the last record started
        self._cut_off = False  # a partial line could not be taken back: the next record starts a line

    def _last_line_end(self, size, block=1 << 16):
        end = size
        while end > 0:
            start = max(0, end - block)
            data = os.pread(self._fd, end - start, start)
            newline = data.rfind(b"\n")
            if newline >= 0:
                return start + newline + 1
            end = start
        return 0

    def forget(self, pid):
        self.append(json.dumps({"op": FORGET, "pid": pid}).encode("utf-8"))

    def append(self, line):
        """Writes one record line (without its line feed) whole, or raises
        OSError and leaves nothing of it: a write that fails halfway (a full
        disk) is cut back, so the journal stays one whole record per line."""
        data = memoryview((b"\n" if self._cut_off else b"") + line + b"\n")
        size = len(data)
        try:
            while data:
                data = data[os.write(self._fd, data):]
        except OSError:
            self._truncate(self._end)
            raise
        self._last, self._end = self._end, self._end + size
        self._cut_off = False

    def keep(self, store, line, pid, message):
        """Appends the record's line, then takes the record into `store`: one the
        store refuses is taken back, so the journal holds what the store holds.
        A journal that cannot be written raises ReportServerError, and the
        store is left as it was. A step: a signal request waits for it."""
        with STEP:
            return self._keep(store, line, pid, message)

    def _keep(self, store, line, pid, message):
        try:
            self.append(line)
        except OSError as error:
            raise ReportServerError("record not kept: cannot write the report journal %s: %s"
                                    % (self.path, error.strerror or error),
                                    reason=error.strerror or str(error)) from error
        try:
            return store.record(message["op"], pid, message.get("time"), message.get("fields"), message.get("clock"))
        except Exception:
            self.take_back()
            raise

    def take_back(self):
        """Removes the record appended last (one that was not stored after all)."""
        self._truncate(self._last)
        self._end = self._last

    def _truncate(self, size):
        try:
            os.ftruncate(self._fd, size)
        except OSError:
            self._cut_off = True  # the replay skips the partial line

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def replay(path, skipped=None):
    """The store the journal's records build, as the server built it.

    A last line without its line feed was never acknowledged and is left out.
    A line that cannot be read or stored (as a line cut off by a full disk in
    an older journal, with the record glued to it) is skipped: `skipped` gets
    one line saying so (by default a warning in the log).
    """
    store = Store()
    with open(path, "rb") as stream:
        for number, line in enumerate(stream, 1):
            if not line.endswith(b"\n"):
                break
            try:
                message = json.loads(line)
                if message["op"] == FORGET:
                    store.forget(message["pid"])
                else:
                    store.record(message["op"], message.get("pid"), message.get("time"), message.get("fields"),
                                 message.get("clock"))
            except Exception as error:
                note = "%s: line %d skipped (%s: %s)" % (path, number, type(error).__name__, error)
                (skipped or logger.warning)(note)
    return store


def rebuild(directory, skipped=None):
    """Writes results.json and ResultsReport.xml of the run directory from its journal."""
    store = replay(os.path.join(directory, JOURNAL_FILE), skipped)
    return files.write_results(store, directory), files.write_xml(store, directory)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python -m halvo.reporter RUN_DIRECTORY", file=sys.stderr)
        return 2
    try:
        for path in rebuild(argv[0], skipped=lambda line: print(line, file=sys.stderr)):
            print(path)
    except OSError as error:
        print("cannot rebuild the report files of %s: %s" % (argv[0], error.strerror or error), file=sys.stderr)
        return 1
    return 0

