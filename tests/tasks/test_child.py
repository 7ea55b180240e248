"""What a started task does in its forked child, as the job process sees it."""
import json
import os
import signal
import sys

import pytest

import halvo.utils.sig_handlers
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.tasks import Task
from halvo.results import Blocked, Errored, Failed, Passed
from taskhelpers import log_records, script, wait_for

OPENING = ["Starting task execution: %s", "    test harness = %s", "    testscript   = %s"]


def task_lines(tasklog):
    return [message for level, message in log_records(tasklog, "halvo.brevin.tasks")]


def run_to_end(task):
    task.start()
    task.wait(60)
    assert task.exitcode == 0
    return task


def test_passing_script_through_the_harness(job_runtime, client, tasklog):
    task = run_to_end(Task(script("passing.py")))

    assert (task.result, task.error) == (Passed, None)
    assert task_lines(tasklog) == [OPENING[0] % "Task-1", OPENING[1] % "halvo.qintal",
                                   OPENING[2] % script("passing.py"), "Finished task execution: Task-1"]
    calls = client.calls
    assert calls[0] == ("start_task", {"id": "Task-1", "name": "passing.py", "testscript": script("passing.py"),
                                       "logfile": str(tasklog)})
    assert calls[-1] == ("stop_task", {"id": "Task-1", "result": "passed"})
    assert job_runtime.tasks.result == Passed and job_runtime.tasks.errors == ()


class Marker(BasePlugin):
    """Writes the task's keyword names when its stage runs; in pre_task it can
    store a result, add keywords and fail, as configured per test."""

    folder = None
    fail_in = None
    store = None
    add = None

    def _mark(self, stage, task):
        with open(os.path.join(self.folder, stage), "w") as out:
            json.dump(sorted(task.kwargs), out)
        if stage == "pre_task" and self.store is not None:
            task.result = self.store
        if stage == "pre_task" and self.add:
            task.kwargs.update(self.add)
        if self.fail_in == stage:
            raise RuntimeError("plugin broke in " + stage)

    def pre_task(self, task):
        self._mark("pre_task", task)

    def post_task(self, task):
        self._mark("post_task", task)


@pytest.fixture
def marker(job_runtime, tmp_path):
    """One plugin in the run; returns (plugin class, names of stages that ran)."""
    folder = tmp_path / "stages"
    folder.mkdir()
    plugin = type("Marker", (Marker,), {"folder": str(folder)})
    job_runtime.plugins.load([plugin])
    return plugin, lambda: sorted(os.listdir(folder))


def test_script_that_raises_errors_the_task(job_runtime, client, tasklog, marker):
    _, stages_run = marker
    task = run_to_end(Task(script("raising.py")))

    error = task.error
    assert error.startswith("Traceback") and 'raising.py", line' in error
    assert error.rstrip().endswith("RuntimeError: the script cannot load")
    reason = "Caught error during task execution: Task-1: raising.py"
    assert task.result == Errored and (task.result.reason, task.result.data) == (reason, error)
    details = [fields for record, fields in client.calls if record == "add_detail"]
    assert details == [{"detail": reason + "\n" + error}]
    assert ("ERROR", reason + "\n" + error) in log_records(tasklog, "halvo.brevin.tasks")
    assert task_lines(tasklog)[-1] == "Finished task execution: Task-1"
    assert stages_run() == ["post_task", "pre_task"]
    # The job process sees it through the manager.
    assert job_runtime.tasks.errors == (task,) and job_runtime.tasks.error_str == "(1 failed to run)"
    assert job_runtime.tasks.result == Errored


@pytest.mark.parametrize("fail_in, stored, expected", [
    ("pre_task", None, Blocked),
    ("pre_task", Failed, Failed),  # rolled up with what was stored
    (None, Failed, Passed),  # the harness's result replaces it
])
def test_pre_task_error_blocks_the_task(job_runtime, tasklog, marker, harness, fail_in, stored, expected):
    plugin, stages_run = marker
    plugin.fail_in, plugin.store = fail_in, stored
    name, received = harness()

    task = run_to_end(Task(script("passing.py"), test_harness=name))

    assert (task.result, task.error) == (expected, None)
    if fail_in:
        assert received() is None and stages_run() == ["pre_task"]
        assert task_lines(tasklog) == [OPENING[0] % "Task-1", OPENING[1] % name,
                                       OPENING[2] % script("passing.py"), "Finished task execution: Task-1"]
    else:
        assert received() is not None and stages_run() == ["post_task", "pre_task"]


@pytest.mark.parametrize("leave, exitcode", [
    ("sys.exit(3)", 3),
    # The job process ignores interrupts here: only with the handler restored
    # in the child does this raise; it ends the task quietly with 128 + SIGINT.
    ("signal.raise_signal(signal.SIGINT)", 130),
])
def test_interrupt_or_exit_out_of_the_harness_passes_through(job_runtime, tasklog, marker, harness, leave,
                                                             exitcode):
    _, stages_run = marker
    name, received = harness(returns=leave)
    task = Task(script("passing.py"), test_harness=name)
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        task.start()
    finally:
        signal.signal(signal.SIGINT, previous)
    task.wait(60)

    # It did not finish on its own: its own exit decides, never a pass.
    assert received() is not None and task.exitcode == exitcode
    reason = "exit status %d" % exitcode
    assert (task.result, task.result.reason) == (Errored, reason) and task.unfinished == reason
    assert task.error == "Task Task-1 did not finish: " + reason
    assert stages_run() == ["pre_task"]
    assert "Finished task execution: Task-1" not in task_lines(tasklog)


HARNESS_DEFAULTS = {"testable": script("passing.py"), "testbed": {"name": "bench"}}


@pytest.mark.parametrize("signature, given, expected, absent", [
    # Neither runtime nor uid for a run that does not declare them, catch-all or not.
    ("testable, reporter, **extra", {}, {}, ["runtime", "uid"]),
    ("testable, reporter, testbed, vorlith_dir", {}, {}, ["runtime", "uid"]),
    ("testable, reporter, runtime=None, uid=None, **extra", {},
     {"runtime": "<package runtime>", "uid": {"TestableId": "Task-1", "parent": None}}, []),
    # The task's own keywords win over every default.
    ("testable, reporter, *, uid, **extra", {"uid": "mine", "testbed": "own", "vorlith_dir": "/elsewhere"},
     {"uid": "mine", "testbed": "own", "vorlith_dir": "/elsewhere"}, ["runtime"]),
    ("testable, reporter, runtime, **extra", {"label": 7}, {"runtime": "<package runtime>", "label": 7}, ["uid"]),
])
def test_harness_keywords(job_runtime, harness, signature, given, expected, absent):
    name, received = harness(signature)

    task = run_to_end(Task(script("passing.py"), test_harness=name, **given))

    got = received()
    want = dict(HARNESS_DEFAULTS, vorlith_dir=job_runtime.directory)
    want.update(expected)
    assert {key: got[key] for key in want} == want
    assert got["reporter"] == {"client": "RecordingClient", "vorlith_dir": job_runtime.directory,
                               "task_id": "Task-1"}
    assert not set(absent) & set(got)
    assert task.kwargs == given and task.result == Passed


def test_plugins_see_the_task_keywords_without_harness_defaults(job_runtime, marker, harness, tmp_path):
    plugin, _ = marker
    plugin.add = {"uids": "from-plugin"}
    name, received = harness()

    run_to_end(Task(script("passing.py"), test_harness=name, label="x"))

    assert received()["uids"] == "from-plugin"
    assert json.loads((tmp_path / "stages" / "pre_task").read_text()) == ["label"]
    assert json.loads((tmp_path / "stages" / "post_task").read_text()) == ["label", "uids"]


@pytest.mark.parametrize("keyword", ["testable", "reporter"])
def test_keyword_the_harness_call_sets_itself_errors_the_task(job_runtime, harness, keyword):
    name, received = harness()

    task = run_to_end(Task(script("passing.py"), test_harness=name, **{keyword: "mine"}))

    assert received() is None and task.result == Errored
    assert task.error.rstrip().endswith(
        "TypeError: Main.run() got multiple values for keyword argument '%s'" % keyword)


@pytest.fixture
def child_stdin(monkeypatch):
    """Sets up the child's standard input before the debugger rule looks at it:
    'elsewhere' (a descriptor other than 0), 'zero' (descriptor 0) or
    'broken' (descriptor 0 not openable, standard input elsewhere). The job
    process ignores interrupts meanwhile, so that the child restores them first."""
    restore = halvo.utils.sig_handlers.restore_sigint_handler

    def arrange(mode):
        def prepared():
            restore()
            if mode == "zero":
                stdin = open(0, closefd=False)
            else:
                fd = os.open(os.devnull, os.O_RDONLY)
                if fd == 0:
                    fd = os.dup(0)
                if mode == "broken":
                    # A directory on descriptor 0: it cannot be opened as a stream.
                    os.dup2(os.open("/", os.O_RDONLY), 0)
                stdin = open(fd)
            stdin.marker = mode
            sys.stdin = stdin

        monkeypatch.setattr(halvo.utils.sig_handlers, "restore_sigint_handler", prepared)

    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    yield arrange
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("mode, pdb, arguments, reopened", [
    ("elsewhere", True, [], True),
    ("elsewhere", None, ["-pdb"], True),
    ("elsewhere", None, ["--pdb"], True),
    ("elsewhere", None, ["--pdb=1", "-pdbx", "pdb"], False),
    ("elsewhere", False, [], False),
    ("zero", True, ["--pdb"], False),
])
def test_debugger_gets_descriptor_0_as_stdin(job_runtime, tasklog, harness, child_stdin, argv, mode, pdb,
                                             arguments, reopened):
    child_stdin(mode)
    name, received = harness()
    keywords = {} if pdb is None else {"pdb": pdb}
    argv("brevin", *arguments)

    run_to_end(Task(script("passing.py"), test_harness=name, **keywords))

    got = received()
    fileno, marker = got["<stdin>"]
    assert (fileno == 0, marker is None) == (reopened or mode == "zero", reopened)
    assert ("pdb" in got) is (pdb is not None)
    assert [m for level, m in log_records(tasklog) if level == "WARNING"] == []


def test_debugger_stdin_that_cannot_be_opened_warns(job_runtime, tasklog, harness, child_stdin):
    child_stdin("broken")
    name, received = harness()

    task = run_to_end(Task(script("passing.py"), test_harness=name, pdb=True))

    assert received()["<stdin>"][1] == "broken" and task.result == Passed
    assert ("WARNING", "stdin could not be opened for pdb") in log_records(tasklog, "halvo.brevin.tasks")


class Sharer(BasePlugin):
    """In pre_task: stores a result, waits for the job process to read it and
    store an error, then has a process of its own store another error; writes
    the errors it saw."""

    folder = None

    def pre_task(self, task):
        def path(name):
            return os.path.join(self.folder, name)

        task.result = Failed
        open(path("stored"), "w").close()
        wait_for(lambda: os.path.exists(path("go")), "the job process's store")
        seen = [task.error]
        pid = os.fork()
        if pid == 0:
            task.error = "from grandchild"
            os._exit(0)
        os.waitpid(pid, 0)
        seen.append(task.error)
        with open(path("seen"), "w") as out:
            json.dump(seen, out)


def test_result_and_error_are_shared_while_the_task_runs(job_runtime, tmp_path):
    folder = tmp_path / "sharing"
    folder.mkdir()
    job_runtime.plugins.load([type("Sharer", (Sharer,), {"folder": str(folder)})])
    task = Task(script("passing.py"))
    task.start()
    wait_for(lambda: (folder / "stored").exists(), "the task's store")
    assert task.is_alive() and task.result == Failed
    task.error = "from job"
    (folder / "go").touch()
    task.wait(60)
    assert json.loads((folder / "seen").read_text()) == ["from job", "from grandchild"]
    assert (task.result, task.error) == (Passed, "from grandchild")
