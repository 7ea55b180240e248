"""The report server's journal: every record it stored, one JSON line each.

The server appends a record here before it acknowledges it, so what a client
was told is stored survives the server. The report files are views of the
journal: replaying it into a fresh store gives the tree they are written from.

    python -m halvo.reporter RUN_DIRECTORY

rebuilds results.json and ResultsReport.xml of a run from its journal.
"""
import json
import os
import sys

from halvo.reporter import files
from halvo.reporter.store import Store

JOURNAL_FILE = "results.journal"
# Not a record: the server's note that every connection of a process closed.
FORGET = "forget"


class Journal:
    """Appends records to the journal file of a run directory."""

    def __init__(self, directory):
        self.path = os.path.join(directory, JOURNAL_FILE)
        self._fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)

    def forget(self, pid):
        self.append(json.dumps({"op": FORGET, "pid": pid}).encode("utf-8"))

    def append(self, line):
        """Writes one record line (without its line feed) or raises OSError."""
        data = memoryview(line + b"\n")
        while data:
            data = data[os.write(self._fd, data):]

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def replay(path):
    """The store the journal's records build, as the server built it.

    A last line without its line feed was never acknowledged and is left out.
    """
    store = Store()
    with open(path, "rb") as stream:
        for line in stream:
            if not line.endswith(b"\n"):
                break
            message = json.loads(line)
            if message["op"] == FORGET:
                store.forget(message["pid"])
            else:
                store.record(message["op"], message.get("pid"), message.get("time"), message.get("fields"))
    return store


def rebuild(directory):
    """Writes results.json and ResultsReport.xml of the run directory from its journal."""
    store = replay(os.path.join(directory, JOURNAL_FILE))
    return files.write_results(store, directory), files.write_xml(store, directory)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python -m halvo.reporter RUN_DIRECTORY", file=sys.stderr)
        return 2
    try:
        for path in rebuild(argv[0]):
            print(path)
    except OSError as error:
        print("cannot rebuild the report files of %s: %s" % (argv[0], error.strerror or error), file=sys.stderr)
        return 1
    return 0

