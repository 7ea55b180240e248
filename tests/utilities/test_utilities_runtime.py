"""Preparing runtimes outside a command-line run."""
import argparse
import getpass
import multiprocessing
import os
import sys
from types import SimpleNamespace

import psutil
import pytest

import halvo.brevin
from halvo.brevin import sundrel
from halvo.brevin.main import BrevinRuntime
from halvo.brevin.sundrel import init_runtime, reset_global_brevin
from halvo.datastructures import OrderableDict

TABLE = {
    "archive_dir": None, "archive_name": None, "bg_upload": False, "branch": None, "clean_devices": None,
    "clean_files": None, "clean_scope": "job", "pagrivel": False, "image": None, "invoke_clean": False,
    "source_id": None, "job_uid": None, "jobfile": None, "logical_testbed_file": None, "loglevel": 20,
    "mailhtml": False, "meta": None, "no_archive": False, "no_archive_subdir": False, "no_upload": False,
    "no_upload_prisq": False, "no_upload_drelmo": False, "no_xml_report": False, "nomail": False,
    "release": None, "rerun_condition": ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"],
    "rerun_file": None, "rerun_tasks": [], "vorlith_dir": None, "subject": None, "submitter": None,
    "testbed_file": None, "to_addrs": None, "tolvi": False,
}


@pytest.fixture
def prepare():
    """init_runtime, with every manager it starts shut down after the test."""
    managers = []

    def run(runtime, *args, **kwargs):
        init_runtime(runtime, *args, **kwargs)
        managers.append(runtime.synchro)
        return runtime.synchro

    yield run
    for manager in managers:
        manager.shutdown()


def expected_args(**changes):
    return dict(TABLE, submitter=getpass.getuser(), **changes)


def _record(shared, key):
    shared[key] = os.getpid()


def test_fills_a_parsed_namespace_and_starts_a_shared_manager(runtime, prepare):
    runtime.args = argparse.Namespace(nomail=True, job_uid="given", task_uids=["T1"], loglevel=10)
    manager = prepare(runtime, "/jobs/job.py")

    assert vars(runtime.args) == expected_args(task_uids=["T1"], jobfile="/jobs/job.py")
    # The manager's server is a child of this process, and forked children share its objects.
    assert manager._process.pid in [child.pid for child in psutil.Process().children()]
    shared = manager.dict()
    child = multiprocessing.get_context("fork").Process(target=_record, args=(shared, "child"))
    child.start()
    child.join()
    assert (child.exitcode, shared["child"]) == (0, child.pid)
    namespace = manager.Namespace()
    namespace.value = 3
    assert namespace.value == 3


def test_mail_report_is_a_placeholder_with_real_contents(prepare):
    runtime = SimpleNamespace(args=SimpleNamespace())
    prepare(runtime)
    report = runtime.mail_report

    assert runtime.args.jobfile is None
    assert type(report.contents) is OrderableDict and not report.contents
    report.contents["later"] = "b"
    report.contents.insert("Error", "text", 0)
    assert list(report.contents.items()) == [("Error", "text"), ("later", "b")]
    # Anything else reaches the placeholder and does nothing.
    subject = report.subject
    assert type(subject) is type(report) and type(report.build(1, x=2).anything) is type(report)
    report.subject = "set"
    assert report.subject == "set" and bool(report)
    with pytest.raises(TypeError):
        len(report)
    with pytest.raises(TypeError):
        iter(report)


def test_a_second_call_starts_over(prepare):
    runtime = SimpleNamespace(args=SimpleNamespace())
    first = prepare(runtime)
    first_report = runtime.mail_report
    runtime.args.rerun_tasks.append("Task-1")
    runtime.args.nomail = True
    first_report.contents["x"] = 1
    second = prepare(runtime)

    assert vars(runtime.args) == expected_args()
    assert second is not first and second._process.pid != first._process.pid
    assert first._process.is_alive()  # replaced, not stopped
    assert runtime.mail_report is not first_report and not runtime.mail_report.contents


def test_lists_are_new_for_every_call(prepare):
    one, two = (SimpleNamespace(args=SimpleNamespace()) for _ in range(2))
    prepare(one)
    prepare(two)
    one.args.rerun_condition.append("PASSED")
    one.args.rerun_tasks.append("Task-1")
    assert (two.args.rerun_condition, two.args.rerun_tasks) == (TABLE["rerun_condition"], [])


def _untouched(runtime):
    return not hasattr(runtime, "synchro") and not hasattr(runtime, "mail_report")


def test_args_without_attribute_mapping_changes_nothing():
    runtime = SimpleNamespace(args=object())
    with pytest.raises(AttributeError):
        init_runtime(runtime)
    assert _untouched(runtime)
    with pytest.raises(AttributeError):
        init_runtime(SimpleNamespace())


def test_login_name_failure_changes_nothing(monkeypatch):
    def no_user():
        raise KeyError("getpwuid(): uid not found: 4242")

    monkeypatch.setattr(getpass, "getuser", no_user)
    runtime = SimpleNamespace(args=SimpleNamespace(nomail=True))
    with pytest.raises(KeyError):
        init_runtime(runtime)
    assert vars(runtime.args) == {"nomail": True} and _untouched(runtime)


def test_manager_failure_leaves_the_options_set(monkeypatch):
    class NoProcesses:
        def Manager(self):
            raise OSError("cannot fork")

    monkeypatch.setattr(sundrel, "_context", NoProcesses())
    runtime = SimpleNamespace(args=SimpleNamespace())
    with pytest.raises(OSError, match="cannot fork"):
        init_runtime(runtime)
    assert vars(runtime.args) == expected_args() and _untouched(runtime)


def test_module_context_forks():
    assert sundrel._context.get_start_method() == "fork"


# ---------------------------------------------------------------- reset_global_brevin

@pytest.fixture
def package(monkeypatch):
    """Puts the package attributes back as they were after the test."""
    for name in ("runtime", "Task", "run"):
        monkeypatch.setattr(halvo.brevin, name, halvo.brevin.__dict__.get(name), raising=False)
    return halvo.brevin


def test_reset_points_the_package_at_a_fresh_runtime(package, runtime):
    assert reset_global_brevin() is None
    first = package.runtime
    reset_global_brevin()
    fresh = package.runtime

    assert type(fresh) is BrevinRuntime and fresh not in (first, runtime)
    assert package.Task == fresh.tasks.Task and package.run == fresh.tasks.run
    assert package.Task.__self__ is fresh.tasks and fresh.tasks.runtime is fresh
    assert first.tasks is not fresh.tasks
    # The runtime held before is left as it was.
    assert runtime.tasks.runtime is runtime


def test_reset_without_the_host_main_module_changes_nothing(package, monkeypatch):
    before = (package.runtime, package.__dict__.get("Task"), package.__dict__.get("run"))
    monkeypatch.delitem(sys.modules, "halvo.brevin.main")
    with pytest.raises(KeyError, match="halvo.brevin.main"):
        reset_global_brevin()
    assert (package.runtime, package.__dict__.get("Task"), package.__dict__.get("run")) == before


def test_reset_takes_no_arguments(package):
    with pytest.raises(TypeError):
        reset_global_brevin(None)
