"""Helpers shared by the task tests (a module name of its own, unlike conftest)."""
import json
import os
import re
import time

import psutil

from halvo.brevin.main import _IdleReporter

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")


def script(name):
    return os.path.join(SCRIPTS, name)


class RecordingClient:
    """Report client stand-in: every record call is appended to a file, so
    what forked tasks send is seen by the test process too."""

    def __init__(self, path):
        self.path = str(path)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def record(**fields):
            with open(self.path, "a") as out:
                out.write(json.dumps([name, fields], default=str) + "\n")

        return record

    def server_lost(self):
        return None  # not a record: its server always serves

    @property
    def calls(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as lines:
            return [tuple(json.loads(line)) for line in lines]


class FakeReporter:
    """The reporter component as tasks see it: the shared client and plugin reporters."""

    def __init__(self, client):
        self.client = client

    def plugin(self, plugin, obj):
        return _IdleReporter()


_RECORD_START = re.compile(r"^.*?: \[(\d+)\]: (\w+): ([\w.]+): (.*)$")


def log_records(path, name=None):
    """(level, message) of every record in a log file written in the host's format."""
    records = []
    if not os.path.exists(path):
        return records
    with open(path) as lines:
        for line in lines:
            match = _RECORD_START.match(line.rstrip("\n"))
            if match:
                records.append([match.group(3), match.group(2), match.group(4)])
            elif records:
                records[-1][2] += "\n" + line.rstrip("\n")
    return [(level, message) for logger, level, message in records if name is None or logger == name]


def wait_for(predicate, what, limit=30.0):
    """Polls until predicate() holds; a stuck fork fails the test instead of hanging it."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


def dead(pid):
    """Gone or a zombie: it runs no more."""
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def zombie_children():
    return [p.pid for p in psutil.Process().children() if dead(p.pid)]
