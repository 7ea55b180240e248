import ctypes
import json
import logging
import os
import signal
import sys
import uuid
from types import SimpleNamespace

import pytest

from halvo.brevin.tasks import TaskManager
from halvo.log import managed_handlers
from taskhelpers import FakeReporter, RecordingClient, dead


@pytest.fixture
def client(tmp_path):
    return RecordingClient(tmp_path / "client.jsonl")


@pytest.fixture
def job_runtime(runtime, client):
    """The package runtime while a job runs: task manager, job, reporter."""
    runtime.tasks = TaskManager(runtime)
    runtime.job = SimpleNamespace(testbed={"name": "bench"}, rerun_dict=None)
    runtime.reporter = FakeReporter(client)
    yield runtime
    # Whatever a test left running is ended and collected here.
    runtime.tasks.terminate()


@pytest.fixture
def tasklog(tmp_path):
    """The task log handler writing to a file under the halvo loggers."""
    handler = managed_handlers.tasklog
    path = tmp_path / "task.log"
    handler.changeFile(str(path))
    halvo = logging.getLogger("halvo")
    level = halvo.level
    halvo.setLevel(logging.DEBUG)
    halvo.addHandler(handler)
    yield path
    halvo.removeHandler(handler)
    halvo.setLevel(level)
    handler.changeFile(None)


_HARNESS = '''
import json
import signal
import sys

import halvo.brevin
from halvo.results import Passed


class OrvReporter:
    def __init__(self, client, vorlith_dir, task_id):
        self.made_with = {{"client": type(client).__name__, "vorlith_dir": vorlith_dir, "task_id": task_id}}


def _describe(value):
    if isinstance(value, OrvReporter):
        return value.made_with
    if value is halvo.brevin.runtime:
        return "<package runtime>"
    if type(value).__name__ == "TestableId":
        return {{"TestableId": str(value), "parent": value.parent}}
    return value


class Main:
    def run(self, {signature}):
        received = dict(locals())
        del received["self"]
        received.update(received.pop("extra", {{}}))
        received = {{name: _describe(value) for name, value in received.items()}}
        received["<stdin>"] = [sys.stdin.fileno(), getattr(sys.stdin, "marker", None)]
        with open({record!r}, "w") as out:
            json.dump(received, out, default=repr)
        return {returns}
'''


@pytest.fixture
def harness(tmp_path, monkeypatch):
    """make(signature) writes a harness module whose run takes those
    parameters and records what it receives; gives (module name, reader)."""
    folder = tmp_path / "harnesses"
    folder.mkdir()
    monkeypatch.syspath_prepend(str(folder))
    made = []

    def make(signature="testable, reporter, **extra", returns="Passed"):
        name = "recording_harness_" + uuid.uuid4().hex[:12]
        record = folder / (name + ".json")
        (folder / (name + ".py")).write_text(_HARNESS.format(signature=signature, record=str(record),
                                                             returns=returns))
        made.append(name)

        def received():
            return json.loads(record.read_text()) if record.exists() else None

        return name, received

    yield make
    for name in made:
        sys.modules.pop(name, None)


_PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture
def orphans(job_runtime):
    """Makes this process the reaper of orphaned descendants for one test, so
    grandchildren of tasks are collected here (init may not collect them).
    Register their pids with the returned list; once the tasks are ended they
    are killed if still running and collected."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        pytest.skip("cannot become a child subreaper")
    pids = []
    yield pids
    job_runtime.tasks.terminate()
    for pid in pids:
        try:
            if not dead(pid):
                os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    libc.prctl(_PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
