"""Plugin, section and job reporters: the exact records they send."""
import getpass
import hashlib
import logging
import os
import sys
from types import SimpleNamespace

import pytest

from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.reporter import orv
from halvo.brevin.reporter.orv import OrvJobReporter, OrvPluginSectionReporter, OrvReporter
from halvo.results import Failed
from halvo.results.context import TestableId

from orv_helpers import Recorder, cli_args

LOGGER = "halvo.brevin.reporter.orv"
UNSET = object()


@pytest.fixture
def component(runtime, recorder):
    runtime.args = cli_args()
    reporter = OrvReporter(runtime)
    reporter.client = recorder
    return reporter


def make(cls_name="Section", **attrs):
    """A section-like object whose class name is its type; UNSET leaves an attribute out."""
    attrs.setdefault("uid", "sec")
    attrs.setdefault("source", SimpleNamespace(name="/s/script.py", location=12))
    return type(cls_name, (), {k: v for k, v in attrs.items() if v is not UNSET})()


# ---------------------------------------------------------------- plugin reporter


class Job:
    uid = "myjob.2024"


class Task:
    def __init__(self):
        self.taskid = "Task-1"
        self.uid = TestableId("Task-1")


def test_plugin_base_drives_start_and_stop(runtime, component, recorder):
    class Reporting(BasePlugin):
        logfile = "plugin.log"

        def pre_job(self, job, reporter):
            reporter.start()

        def pre_task(self, task, reporter):
            reporter.start()
            self.logfile = "late.log"

    plugin = Reporting(runtime)
    job, task = Job(), Task()
    plugin.run(job, "pre_job", component.plugin(plugin, job))
    plugin.run(task, "pre_task", component.plugin(plugin, task))
    (start_job, stop_job, start_task, stop_task) = recorder.calls
    assert start_job == ("start_plugin", [("id", "PreJobPlugin-1"), ("name", "Reporting"),
                                          ("type", "PreJobPlugin"), ("job_id", "myjob.2024"),
                                          ("logfile", "plugin.log")])
    assert stop_job == ("stop_plugin", [("logfile", "plugin.log")])
    name, sent = start_task
    assert [k for k, _ in sent] == ["id", "name", "type", "task_id", "job_id", "logfile"]
    sent = dict(sent)
    assert sent["id"] == "Task-1.PreTaskPlugin-1" and sent["type"] == "PreTaskPlugin"
    assert sent["task_id"] == "Task-1" and sent["job_id"] is task.uid
    assert stop_task == ("stop_plugin", [("logfile", "late.log")])


@pytest.mark.parametrize("logfile", [UNSET, None, ""])
def test_plugin_without_true_logfile(component, recorder, logfile):
    plugin = make("P", uid=TestableId("PostJobPlugin-4"), name="P", context_type="PostJobPlugin", logfile=logfile)
    reporter = component.plugin(plugin, SimpleNamespace(taskid="", uid=None))
    reporter.start()
    reporter.stop()
    assert recorder.calls == [
        ("start_plugin", [("id", "PostJobPlugin-4"), ("name", "P"), ("type", "PostJobPlugin")]),
        ("stop_plugin", []),
    ]


def test_plugin_reporter_flag_and_failures(component):
    plugin = make("P", uid="U", name="P", context_type="PreJobPlugin")
    reporter = component.plugin(plugin, Job())
    reporter.stop()  # never started: still sent
    reporter.start()
    reporter.start()  # again: sent again
    assert component.client.names() == ["stop_plugin", "start_plugin", "start_plugin"] and reporter.started

    component.client = Recorder(stop_plugin=RuntimeError("down"))
    with pytest.raises(RuntimeError):
        reporter.stop()
    assert reporter.started is True

    fresh = component.plugin(plugin, Job())
    component.client = Recorder(start_plugin=ConnectionError("down"))
    with pytest.raises(ConnectionError):
        fresh.start()
    assert fresh.started is False

    broken = component.plugin(make("P", uid=UNSET, name="P", context_type="X"), Job())
    with pytest.raises(AttributeError):
        broken.start()


# ---------------------------------------------------------------- section reporter


@pytest.mark.parametrize("attrs, start_extra, stop_extra", [
    ({}, [], []),
    ({"name": "", "description": None, "result": UNSET}, [], []),
    ({"name": 5, "description": "does things", "result": None},
     [("name", "5"), ("description", "does things")],
     [("result", None), ("name", "5"), ("description", "does things")]),
    ({"result": Failed}, [], [("result", Failed)]),
])
def test_section_keywords(component, recorder, attrs, start_extra, stop_extra):
    section = make("CleanStep", uid=TestableId("step", parent="Task-1"), **attrs)
    reporter = component.plugin(object(), Job()).child(section)
    assert recorder.calls == []
    reporter.start()
    reporter.stop()
    reporter.stop(ValueError, ValueError("x"), None)
    start = [("id", "Task-1.step"), ("xref", {"file": "/s/script.py", "line": 12}), ("type", "CleanStep")]
    stop = ("stop_section", [("id", "Task-1.step")] + stop_extra)
    assert recorder.calls == [("start_section", start + start_extra), stop, stop]


def test_section_logfile_inheritance(component, recorder):
    plugin = make("P", logfile="plugin.log")
    plugin_reporter = component.plugin(plugin, Job())
    outer = plugin_reporter.child(make(uid="outer", logfile="outer.log"))
    inner_early = outer.child(make(uid="early"))
    inner_early.start()  # before outer started: nothing to inherit yet
    outer.start()
    inner = outer.child(make(uid="inner"))
    inner.start()
    deeper = inner.child(make(uid="deeper", logfile=""))
    deeper.start()
    direct = plugin_reporter.child(make(uid="direct"))
    direct.start()
    sent = {dict(kw)["id"]: dict(kw).get("logfile") for _, kw in recorder.calls}
    assert sent == {"early": None, "outer": "outer.log", "inner": "outer.log", "deeper": "outer.log",
                    "direct": None}
    assert isinstance(inner, OrvPluginSectionReporter) and inner.parent is outer
    assert inner.logfile == "outer.log" and "logfile" not in vars(inner)
    with pytest.raises(AttributeError):
        direct.logfile


def test_section_lookup_errors_propagate(component):
    class Exploding:
        uid = "x"
        source = SimpleNamespace(name="f", location=1)

        @property
        def name(self):
            raise ValueError("broken name")

    with pytest.raises(ValueError, match="broken name"):
        component.plugin(object(), Job()).child(Exploding()).start()
    with pytest.raises(AttributeError):
        component.plugin(object(), Job()).child(make(source=UNSET)).start()
    assert component.client.calls == []


# ---------------------------------------------------------------- job reporter


@pytest.fixture
def job(tmp_path):
    jobfile = tmp_path / "myjob.py"
    jobfile.write_text("def main():\n    pass\n")
    # The Job declares every field the reporter writes, as None.
    return SimpleNamespace(job_type="brevin", uid="myjob.2024", name="myjob", file=str(jobfile),
                           testbed_file=None, testbed=None, image=None, release=None, branch=None, meta=None)


@pytest.fixture
def job_env(runtime, component, monkeypatch):
    runtime.vorlith = SimpleNamespace(archive_file=None)
    runtime.tasks = SimpleNamespace(count=3)
    git_calls = []

    def git_info(path, file_hash):
        git_calls.append((path, file_hash))
        return None

    monkeypatch.setattr(orv, "get_git_info", git_info)
    return git_calls


def test_job_start_minimal_sends_twelve_keys(runtime, component, recorder, job, job_env):
    reporter = component.child()
    assert reporter.start(job) is None
    digest = hashlib.sha256(open(job.file, "rb").read()).hexdigest()
    assert (job.image, job.release, job.branch, job.meta, job.file_hash) == (None, None, None, None, digest)
    assert reporter.job is job and job_env == [(job.file, digest)]
    assert recorder.calls == [("start_testsuite", [
        ("job_type", "brevin"), ("id", "myjob.2024"), ("name", "myjob"), ("cli", runtime.env.argv.all),
        ("jobfile", job.file), ("jobfile_hash", digest), ("halvopath", sys.prefix),
        ("halvoversion", orv.halvo_version), ("host", runtime.env.host.name),
        ("submitter", component.submitter), ("user", getpass.getuser()), ("archivefile", None),
    ])]


def test_job_start_without_a_login_name(runtime, component, recorder, job, job_env, monkeypatch):
    def no_login():
        raise KeyError("getpwuid(): uid not found: 4321")

    monkeypatch.setattr(getpass, "getuser", no_login)
    component.child().start(job)
    assert dict(recorder.calls[0][1])["user"] == str(os.getuid())


def test_job_start_with_every_optional_key(runtime, recorder, job, job_env, monkeypatch):
    runtime.args = cli_args(source_id="me@example.com")
    component = OrvReporter(runtime, image="img", release="r1", branch="main", meta={"k": "v"})
    component.client = recorder
    runtime.vorlith.archive_file = "/runs/a.zip"
    job.testbed_file = "/tb/testbed.yaml"
    monkeypatch.setattr(orv, "get_git_info", lambda path, file_hash: {"commit": "abc"})
    component.child().start(job)
    ((_, sent),) = recorder.calls
    assert [k for k, _ in sent][11:] == ["archivefile", "testbed", "image", "release", "branch", "meta",
                                         "source_id", "xref"]
    sent = dict(sent)
    assert (sent["archivefile"], sent["testbed"], sent["image"], sent["release"], sent["branch"]) == (
        "/runs/a.zip", "/tb/testbed.yaml", "img", "r1", "main")
    assert sent["meta"] is component.meta and sent["source_id"] == "me@example.com"
    assert sent["xref"] == {"commit": "abc"}
    assert job.meta is component.meta and job.image == "img"


def test_job_start_git_info_off_and_empty_meta(runtime, recorder, job, job_env, config):
    config.set("report.git_info", False)
    component = OrvReporter(runtime)
    component.meta = {}
    component.client = recorder
    component.child().start(job)
    assert job_env == [] and job.meta == {}
    assert [k for k, _ in recorder.calls[0][1]][-1] == "archivefile"


def test_job_start_errors_propagate(runtime, component, recorder, job, job_env, tmp_path):
    component.image = "img"
    job.file = str(tmp_path / "gone.py")
    reporter = component.child()
    with pytest.raises(FileNotFoundError):
        reporter.start(job)
    assert job.image == "img" and not hasattr(job, "file_hash") and recorder.calls == []


@pytest.mark.parametrize("testbed, sent_testbed", [
    (None, []),
    (SimpleNamespace(name=""), []),
    (SimpleNamespace(name="T"), [("testbed", "T")]),
])
def test_job_stop_record(runtime, component, recorder, job, job_env, testbed, sent_testbed):
    reporter = component.child()
    reporter.start(job)
    job.testbed, job.release, job.meta = testbed, "r2", {"m": 1}
    assert reporter.stop() is None
    assert recorder.calls[1] == ("stop_testsuite", [("name", "myjob"), ("num_tasks", 3), ("release", "r2"),
                                                    ("meta", {"m": 1})] + sent_testbed)
    assert reporter.job is None and job.release == "r2" and reporter.child() is None


@pytest.mark.parametrize("failure", [RuntimeError("server gone"), KeyboardInterrupt(), SystemExit(3)])
def test_job_stop_failure_closes_open_contexts(runtime, component, job, job_env, caplog, failure):
    reporter = component.child()
    reporter.job = job
    component.client = Recorder(stop_testsuite=failure)
    caplog.set_level(logging.DEBUG, LOGGER)
    assert reporter.stop() is None
    names = component.client.names()
    assert names[:2] == ["stop_testsuite", "stop_open_contexts"]
    # Then the result files, first of the end: the XML before the report that hands over the tree.
    assert names.index("generate_xml") < names.index("generate_report")
    (record,) = [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.ERROR]
    assert record.levelname == "ERROR" and record.getMessage() == "Problem stopping testsuite... Stopping all contexts."
    assert record.exc_info[1] is failure
    assert reporter.job is None


def test_job_stop_errors_that_propagate(runtime, component, job, job_env):
    reporter = component.child()
    reporter.job = job
    component.client = Recorder(stop_testsuite=RuntimeError("a"), stop_open_contexts=RuntimeError("b"))
    with pytest.raises(RuntimeError, match="b"):
        reporter.stop()
    assert reporter.job is job
    del job.name
    with pytest.raises(AttributeError):
        reporter.stop()
    assert reporter.job is job and component.client.names() == ["stop_testsuite", "stop_open_contexts"]


def test_job_reporter_reads_through_the_component(component):
    reporter = component.child()
    assert isinstance(reporter, OrvJobReporter) and reporter.parent is component
    assert reporter.client is component.client and reporter.runtime is component.runtime
    assert reporter.submitter == component.submitter
    with pytest.raises(AttributeError):
        reporter.job
