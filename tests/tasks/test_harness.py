"""The qintal harness run in this process, reporting through a recording client."""
import functools
import os

import pytest

import halvo.qintal.main as qintal_main
from halvo.log import managed_handlers
from halvo.qintal import Main, OrvReporter
from halvo.results import Errored, Failed, Passed
from taskhelpers import script


def run_script(client, path, **keywords):
    reporter = OrvReporter(client=client, vorlith_dir="/runs/1", task_id="Task-1")
    return Main().run(testable=path, reporter=reporter, **keywords)


def outline(calls):
    return [(record, fields["id"], fields.get("type") or fields.get("result")) for record, fields in calls]


def section(record, id, outcome):
    return ("start_section" if record == "start" else "stop_section", id, outcome)


def test_sections_run_in_order_with_results_and_log_slices(client, tasklog):
    result = run_script(client, script("mixed.py"), testbed={"name": "bench"}, label="lab")

    assert result == Errored
    assert outline(client.calls) == [
        ("start_task", "Task-1", None),
        ("start_section", "common_setup", "CommonSetup"),
        ("start_section", "check_testbed", "Subsection"), ("stop_section", "check_testbed", "passed"),
        ("stop_section", "common_setup", "passed"),
        ("start_section", "Passing", "Testcase"),
        ("start_section", "prepare", "SetupSection"), ("stop_section", "prepare", "passed"),
        ("start_section", "second_defined_first", "TestSection"),
        ("stop_section", "second_defined_first", "passed"),
        ("start_section", "first_defined_second", "TestSection"),
        ("stop_section", "first_defined_second", "passed"),
        ("start_section", "tidy", "CleanupSection"), ("stop_section", "tidy", "passed"),
        ("stop_section", "Passing", "passed"),
        ("start_section", "Outcomes", "Testcase"),
        ("start_section", "fails", "TestSection"), ("stop_section", "fails", "failed"),
        ("start_section", "errors", "TestSection"), ("stop_section", "errors", "errored"),
        ("start_section", "skips", "TestSection"), ("stop_section", "skips", "skipped"),
        ("start_section", "expected", "TestSection"), ("stop_section", "expected", "passx"),
        ("stop_section", "Outcomes", "errored"),
        ("start_section", "BrokenSetup", "Testcase"),
        ("start_section", "prepare", "SetupSection"), ("stop_section", "prepare", "errored"),
        ("start_section", "never", "TestSection"), ("stop_section", "never", "blocked"),
        ("start_section", "tidy", "CleanupSection"), ("stop_section", "tidy", "passed"),
        ("stop_section", "BrokenSetup", "errored"),
        ("start_section", "common_cleanup", "CommonCleanup"),
        ("start_section", "goodbye", "Subsection"), ("stop_section", "goodbye", "passed"),
        ("stop_section", "common_cleanup", "passed"),
        ("stop_task", "Task-1", "errored"),
    ]

    calls = client.calls
    assert calls[0][1] == {"id": "Task-1", "name": "mixed.py", "testscript": script("mixed.py"),
                           "logfile": str(tasklog)}
    text = tasklog.read_bytes()
    slices = {}
    starts = []
    for record, fields in calls[1:-1]:
        if record == "start_section":
            assert fields["name"] == fields["id"] and fields["task_id"] == "Task-1"
            assert fields["logs"]["file"] == str(tasklog)
            starts.append(fields["logs"]["begin"])
        else:
            logs = fields["logs"]
            assert logs["begin"] == starts.pop()
            slices.setdefault(fields["id"], []).append(
                text[logs["begin"]:logs["begin"] + logs["size"]].decode())

    assert "testbed bench labelled lab" in slices["check_testbed"][0]
    assert "arguments ['label', 'testbed']" in slices["second_defined_first"][0]
    assert "label lab missing default" in slices["first_defined_second"][0]
    assert "one is not two" in slices["fails"][0]
    assert "KeyError: 'boom'" in slices["errors"][0] and "Traceback" in slices["errors"][0]
    assert "no device" in slices["prepare"][1] and "no device" not in slices["prepare"][0]
    assert "tidy after broken setup" in slices["tidy"][1] and "tidy after passing" in slices["tidy"][0]
    assert "goodbye" in slices["goodbye"][0] and "goodbye" not in slices["check_testbed"][0]
    # A container's slice holds its sections' slices.
    assert slices["first_defined_second"][0] in slices["Passing"][0]
    assert "must not run" not in text.decode()


def test_failed_common_setup_blocks_testcases(client):
    result = run_script(client, script("setup_fails.py"))

    assert result == Failed
    assert outline(client.calls) == [
        ("start_task", "Task-1", None),
        ("start_section", "common_setup", "CommonSetup"),
        ("start_section", "connect", "Subsection"), ("stop_section", "connect", "failed"),
        ("stop_section", "common_setup", "failed"),
        ("start_section", "Ping", "Testcase"), ("stop_section", "Ping", "blocked"),
        ("start_section", "common_cleanup", "CommonCleanup"),
        ("start_section", "disconnect", "Subsection"), ("stop_section", "disconnect", "passed"),
        ("stop_section", "common_cleanup", "passed"),
        ("stop_task", "Task-1", "failed"),
    ]
    # Without a task log file the records carry no slice.
    assert all("logs" not in fields and "logfile" not in fields for _, fields in client.calls)


class Matcher:
    """Admits a section when one of the values it is called with is selected."""

    def __init__(self, *ids):
        self.ids = set(ids)

    def __call__(self, *values):
        return any(value in self.ids for value in values)


@pytest.mark.parametrize("selected, reported, expected", [
    (("Outcomes",), ["Outcomes"], Errored),
    (("common_setup", "Passing", "common_cleanup"), ["common_setup", "Passing", "common_cleanup"], Passed),
    ((), [], Passed),
])
def test_uids_select_testcases_and_common_sections(client, selected, reported, expected):
    result = run_script(client, script("mixed.py"), testbed={"name": "bench"}, label="lab",
                        uids=Matcher(*selected))

    assert result == expected
    containers = {"common_setup", "Passing", "Outcomes", "BrokenSetup", "common_cleanup"}
    started = [fields["id"] for record, fields in client.calls
               if record == "start_section" and fields["id"] in containers]
    assert started == reported


@pytest.mark.parametrize("source, error", [
    ("def broken(:\n", SyntaxError),
    ("import no_such_module_for_qintal\n", ImportError),
    (None, FileNotFoundError),
])
def test_script_that_cannot_load_raises_after_stop_task(client, tmp_path, source, error):
    path = tmp_path / "unloadable.py"
    if source is not None:
        path.write_text(source)

    with pytest.raises(error):
        run_script(client, str(path))

    assert outline(client.calls) == [("start_task", "Task-1", None), ("stop_task", "Task-1", "errored")]


def test_interrupt_in_a_section_is_reported_aborted_and_passes_on(client, tmp_path):
    path = tmp_path / "interrupted.py"
    path.write_text("from halvo import qintal\n"
                    "class Stop(qintal.Testcase):\n"
                    "    @qintal.test\n"
                    "    def stop(self):\n"
                    "        raise KeyboardInterrupt\n")

    with pytest.raises(KeyboardInterrupt):
        run_script(client, str(path))

    assert outline(client.calls)[1:] == [
        ("start_section", "Stop", "Testcase"),
        ("start_section", "stop", "TestSection"), ("stop_section", "stop", "aborted"),
        ("stop_section", "Stop", "aborted"),
        ("stop_task", "Task-1", "aborted"),
    ]


def _wrapped(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


class Shapes:
    def plain(self, count, label="x"): ...
    def keyword_only(self, *, count, other=1): ...
    def catch_all(self, count, **rest): ...
    def positional_only(self, count, /, label): ...
    def star_args(*args, label=None): ...
    @_wrapped
    def wrapped(self, label): ...
    @staticmethod
    def static(count, testbed): ...


@pytest.mark.parametrize("name, expected", [
    ("plain", {"count": 3, "label": "lab"}),
    ("keyword_only", {"count": 3}),
    ("catch_all", {"count": 3, "label": "lab", "testbed": None, "unused": 0}),
    ("positional_only", {"label": "lab"}),
    ("star_args", {"label": "lab"}),
    ("wrapped", {"label": "lab"}),  # what the wrapped function declares, as inspect reports it
    ("static", {"count": 3, "testbed": None}),
])
def test_section_methods_get_the_arguments_they_declare(name, expected):
    parameters = {"count": 3, "label": "lab", "testbed": None, "unused": 0}

    assert qintal_main._arguments(getattr(Shapes(), name), parameters) == expected


@pytest.mark.parametrize("rewrite, expected", [
    (None, 1),  # unchanged: the code compiled ahead
    ("VALUE = 22\n", 22),  # another size
    ("VALUE = 3\n", 3),  # the same size, written later
])
def test_script_compiled_ahead_is_loaded_only_while_the_file_is_unchanged(tmp_path, rewrite, expected):
    path = tmp_path / "ahead.py"
    path.write_text("VALUE = 1\n")
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    qintal_main.compile_ahead(str(path))
    if rewrite is not None:
        path.write_text(rewrite)

    assert qintal_main.load_script(str(path)).VALUE == expected


def test_records_name_no_task_log_that_cannot_be_made(client, tasklog, tmp_path, capsys):
    (tmp_path / "file").write_text("")
    managed_handlers.tasklog.changeFile(str(tmp_path / "file" / "TaskLog.Task-1"))  # under a file: never made

    assert run_script(client, script("mixed.py"), testbed=None, label="lab") == Errored
    assert [fields for record, fields in client.calls if "logfile" in fields or "logs" in fields] == []
    # Noted for the run's one closing line, not said per file.
    assert "not written" not in capsys.readouterr().err and managed_handlers.UNWRITTEN_LOGS.line()
