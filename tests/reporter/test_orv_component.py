"""The reporter component: options, construction, start/stop and what it hands out."""
import argparse
import inspect
import json
import logging
import os

import psutil
import pytest

import halvo.cli.utils
import halvo.reporter
from halvo.brevin.reporter import orv
from halvo.brevin.reporter.base import Reporter
from halvo.brevin.reporter.orv import OrvJobReporter, OrvPluginReporter, OrvPluginSectionReporter, OrvReporter
from halvo.reporter.errors import ReportServerError

from orv_helpers import Recorder, cli_args

LOGGER = "halvo.brevin.reporter.orv"

HELP = {
    "image": "Specify the image under test",
    "release": "Specify the release being tested",
    "branch": "Specify the branch being tested",
    "meta": "Specify some meta information as a dict. Supports a JSON string, a base64 encoded string, a URL, "
            "a file path, or an individual (\"=\" separated) key=value pair. Can be used multiple times in one "
            "command.",
    "no_xml_report": "Disable generation of the XML Report",
}


def test_module_names_and_signatures():
    assert orv.XML_CONFIG == "report.xml" and orv.REPORT_GIT_INFO == "report.git_info"
    assert orv.halvo_version == __import__("halvo.info").info.__version__
    assert orv.logger.name == LOGGER and orv.__brevin_infra__ is True
    assert issubclass(OrvReporter, Reporter)
    declared = {
        OrvReporter.configure_parser: "(parser, legacy_cli=True)",
        OrvReporter.__init__: "(self, *args, image=None, release=None, branch=None, meta=None, source_id=None, "
                              "**kwargs)",
        OrvReporter.start: "(self)", OrvReporter.stop: "(self)", OrvReporter.details: "(self)",
        OrvReporter.plugin: "(self, plugin, obj)", OrvReporter.child: "(self)",
        OrvPluginReporter.__init__: "(self, *args, plugin, obj, **kwargs)",
        OrvPluginReporter.start: "(self)", OrvPluginReporter.stop: "(self)",
        OrvPluginReporter.child: "(self, section)",
        OrvPluginSectionReporter.__init__: "(self, section, *args, **kwargs)",
        OrvPluginSectionReporter.start: "(self)",
        OrvPluginSectionReporter.stop: "(self, type_=None, val=None, tb=None)",
        OrvPluginSectionReporter.child: "(self, section)",
        OrvJobReporter.start: "(self, job)", OrvJobReporter.stop: "(self)", OrvJobReporter.child: "(self)",
    }
    for method, text in declared.items():
        assert str(inspect.signature(method)) == text, method
    assert "__init__" not in vars(OrvJobReporter)


@pytest.mark.parametrize("legacy", [True, False])
def test_configure_parser_adds_six_options_in_one_form(legacy, monkeypatch):
    parser = argparse.ArgumentParser()
    given = []
    base_hook = Reporter.configure_parser.__func__

    def spy(cls, parser, legacy_cli=True):
        given.append((parser, legacy_cli))
        group = base_hook(cls, parser, legacy_cli)
        given.append(group)
        return group

    monkeypatch.setattr(Reporter, "configure_parser", classmethod(spy))
    group = OrvReporter.configure_parser(parser, legacy_cli=legacy)
    assert given == [(parser, legacy), group] and group.title == "Reporting"

    actions = group._group_actions
    forms = [a.option_strings for a in actions]
    if legacy:
        assert forms == [["-image"], ["-release"], ["-branch"], ["-meta"], ["-source_id"], ["-no_xml_report"]]
    else:
        assert forms == [["--image"], ["--release"], ["--branch"], ["--meta"], ["--source-id"],
                         ["--no-xml-report"]]
    by_dest = {a.dest: a for a in actions}
    assert list(by_dest) == ["image", "release", "branch", "meta", "source_id", "no_xml_report"]
    for dest, text in HELP.items():
        assert by_dest[dest].help == text
    source_help = by_dest["source_id"].help
    assert source_help.startswith("TANGRIM source - eg. ") and "@" in source_help
    for dest in ("image", "release", "branch", "meta", "source_id"):
        assert by_dest[dest].metavar == "" and by_dest[dest].default is None
    assert isinstance(by_dest["meta"], argparse._AppendAction)
    assert isinstance(by_dest["no_xml_report"], argparse._StoreTrueAction)
    assert by_dest["no_xml_report"].default is False and by_dest["no_xml_report"].metavar is None

    opt = (lambda dest: "-" + dest) if legacy else (lambda dest: "--" + dest.replace("_", "-"))
    parsed = parser.parse_args([opt("meta"), "a=1", opt("source_id"), "s@x", opt("meta"), "b=2",
                                opt("no_xml_report")])
    assert parsed.meta == ["a=1", "b=2"] and parsed.source_id == "s@x" and parsed.no_xml_report is True
    assert parser.parse_args([]).meta is None


@pytest.mark.parametrize("keyword, option, expected", [
    ("kw", "opt", "kw"),
    ("", "opt", "opt"),
    (None, "opt", "opt"),
    (None, None, None),
])
def test_keyword_wins_over_option_when_true(runtime, keyword, option, expected):
    runtime.args = cli_args(image=option, release=option, branch=option, source_id=option)
    reporter = OrvReporter(runtime, image=keyword, release=keyword, branch=keyword, source_id=keyword)
    assert (reporter.image, reporter.release, reporter.branch, reporter.source_id) == (expected,) * 4
    assert reporter.runtime is runtime and reporter.server is None and reporter.client is None
    assert not hasattr(reporter, "socketpath") and reporter.details() is None


def test_meta_keyword_or_converted_option(runtime, monkeypatch):
    calls = []

    def load(texts):
        calls.append(texts)
        return {"from": list(texts)}

    monkeypatch.setattr(halvo.cli.utils, "load_dict_from_cli", load)
    runtime.args = cli_args(meta=["a=1", "b=2"])
    given = {"kept": ["as", "is"]}
    assert OrvReporter(runtime, meta=given).meta is given and calls == []
    assert OrvReporter(runtime).meta == {"from": ["a=1", "b=2"]} and calls == [["a=1", "b=2"]]
    assert OrvReporter(runtime, meta={}).meta == {"from": ["a=1", "b=2"]}
    runtime.args = cli_args()
    assert OrvReporter(runtime).meta is None and len(calls) == 2


def test_meta_option_through_the_real_loader(runtime, tmp_path):
    meta_file = tmp_path / "meta.json"
    meta_file.write_text('{"a": {"z": 3}}')
    runtime.args = cli_args(meta=['{"a": {"x": 1}}', "b=2", '{"a": {"y": 2}}', meta_file.as_uri()])
    assert OrvReporter(runtime).meta == {"a": {"x": 1, "y": 2, "z": 3}, "b": "2"}
    runtime.args = cli_args(meta=["gopher://localhost/meta"])
    with pytest.raises(ValueError, match="only http"):
        OrvReporter(runtime)


@pytest.mark.parametrize("configured, option, expected", [
    ("absent", False, True),
    (False, False, False),
    (True, True, False),
    ("absent", True, False),
])
def test_xml_switch(runtime, config, configured, option, expected):
    if configured != "absent":
        config.set("report.xml", configured)
    runtime.args = cli_args(no_xml_report=option)
    assert OrvReporter(runtime, image="x").generate_xml is expected


def fake_started(runtime, client):
    reporter = OrvReporter(runtime)
    reporter.client = client
    reporter.server = Recorder()
    return reporter


@pytest.mark.parametrize("generate_xml, failure, sent", [
    (True, None, ["generate_report", "generate_xml", "disable_forked", "close"]),
    (False, None, ["generate_report", "disable_forked", "close"]),
    (True, RuntimeError("no xml"), ["generate_report", "generate_xml", "disable_forked", "close"]),
    (True, ReportServerError("refused generate_xml: no xml", reason="No space left on device"),
     ["generate_report", "generate_xml", "disable_forked", "close"]),
])
def test_stop_steps(runtime, caplog, generate_xml, failure, sent):
    runtime.args = cli_args()
    client = Recorder(generate_xml=failure)
    reporter = fake_started(runtime, client)
    reporter.generate_xml = generate_xml
    caplog.set_level(logging.DEBUG, LOGGER)
    assert reporter.stop() is None
    assert client.names() == sent and reporter.server.names() == ["stop_server"]
    assert reporter.client is client
    records = [r for r in caplog.records if r.name == LOGGER]
    if failure is None:
        assert records == []
    elif getattr(failure, "reason", None):
        # A resource the run lacks: one line on the screen, the trace in the log files only.
        assert [(r.levelname, r.getMessage()) for r in records] == [
            ("ERROR", "Error when generating XML: No space left on device"), ("DEBUG", "Error when generating XML:")]
        assert records[0].exc_info is None and records[1].exc_info[1] is failure
    else:
        (record,) = records
        assert record.levelname == "ERROR" and record.getMessage() == "Error when generating XML:"
        assert record.exc_info[1] is failure and "no xml" in caplog.text


def test_stop_lets_interrupts_and_first_step_errors_through(runtime):
    runtime.args = cli_args()
    client = Recorder(generate_xml=KeyboardInterrupt())
    reporter = fake_started(runtime, client)
    with pytest.raises(KeyboardInterrupt):
        reporter.stop()
    assert client.names() == ["generate_report", "generate_xml"] and reporter.server.calls == []

    never_started = OrvReporter(runtime)
    with pytest.raises(AttributeError):
        never_started.stop()


def test_start_failure_keeps_what_was_set(runtime, monkeypatch):
    runtime.args = cli_args()

    class Broken:
        def __init__(self, runtimedir):
            self.runtimedir = runtimedir

        def start_server(self):
            raise OSError("cannot listen")

    monkeypatch.setattr(halvo.reporter, "ReportServer", Broken)
    reporter = OrvReporter(runtime)
    with pytest.raises(OSError, match="cannot listen"):
        reporter.start()
    assert reporter.server.runtimedir == runtime.directory and reporter.client is None


def test_start_stop_with_real_server(runtime, caplog):
    runtime.args = cli_args()
    reporter = OrvReporter(runtime)
    caplog.set_level(logging.DEBUG, LOGGER)
    reporter.start()
    server_pid = reporter.server.pid
    try:
        (record,) = [r for r in caplog.records if r.name == LOGGER]
        assert record.levelname == "DEBUG" and record.getMessage() == "Creating instance to Reporter Server"
        assert reporter.socketpath == reporter.server._socketpath
        assert os.path.dirname(reporter.socketpath) == runtime.directory
        assert isinstance(reporter.client, halvo.reporter.ReportClient)
        first, second = reporter.details(), reporter.details()
        assert isinstance(first, halvo.reporter.Explorer) and first is not second
        job_reporter = reporter.child()
        reporter.client.start_testsuite(name="real")
        assert type(job_reporter) is OrvJobReporter and job_reporter.parent is reporter
        assert job_reporter.client is reporter.client and job_reporter is not reporter.child()
    finally:
        reporter.stop()
    assert not psutil.pid_exists(server_pid) or psutil.Process(server_pid).ppid() != os.getpid()
    assert sorted(os.listdir(runtime.directory)) == ["ResultsReport.xml", "results.journal", "results.json"]
    with open(os.path.join(runtime.directory, "results.json")) as stream:
        assert json.load(stream)["name"] == "real"
    after = reporter.details()
    assert after.name == "real" and after is not reporter.details()


def test_plugin_hands_out_new_unstarted_reporters(runtime, recorder):
    runtime.args = cli_args()
    reporter = OrvReporter(runtime)
    plugin, job = object(), object()
    one, two = reporter.plugin(plugin, job), reporter.plugin(plugin=plugin, obj=job)
    assert one is not two
    for made in (one, two):
        assert type(made) is OrvPluginReporter and made.parent is reporter
        assert made.plugin is plugin and made.obj is job and made.started is False


def test_forked_task_plugins_report_through_the_component(runtime, tmp_path, monkeypatch):
    """Component, job reporter and plugin/section reporters over the real server, with
    the pre-task stage run in forked task processes as the task harness does."""
    from types import SimpleNamespace

    from halvo.brevin.plugins.bases import BasePlugin
    from halvo.results.context import TestableId

    monkeypatch.setattr(orv, "get_git_info", lambda path, file_hash: None)
    jobfile = tmp_path / "job.py"
    jobfile.write_text("def main():\n    pass\n")
    runtime.args = cli_args(image="img-1")
    runtime.vorlith = SimpleNamespace(archive_file=None)
    runtime.tasks = SimpleNamespace(count=3)
    job = SimpleNamespace(job_type="brevin", uid="job.1", name="job", file=str(jobfile), testbed_file=None,
                          testbed=None, image=None, release=None, branch=None, meta=None)

    class Step:
        def __init__(self, task):
            self.uid = TestableId("clean", parent=task)
            self.source = SimpleNamespace(name=__file__, location=1)
            self.logfile = "clean.log"
            self.result = "passed"

    class Cleaner(BasePlugin):
        def pre_task(self, task, reporter):
            reporter.start()
            section = reporter.child(Step(task))
            section.start()
            section.stop()

    reporter = OrvReporter(runtime)
    reporter.start()
    try:
        plugin = Cleaner(runtime)
        job_reporter = reporter.child()
        job_reporter.start(job)
        pids = []
        for number in range(3):
            task = SimpleNamespace(taskid="Task-%d" % number, uid=TestableId("Task-%d" % number))
            pid = os.fork()
            if pid == 0:
                try:
                    plugin.run(task, "pre_task", reporter.plugin(plugin, task))
                finally:
                    os._exit(0 if not plugin.has_errors() else 1)
            pids.append(pid)
        assert [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids] == [0, 0, 0]
        job_reporter.stop()
        tree = reporter.details()
    finally:
        reporter.stop()
    assert tree.name == "job" and tree.image == "img-1" and tree.num_tasks == 3 and tree.stoptime
    assert sorted(task.id for task in tree.tasks) == ["Task-0", "Task-1", "Task-2"]
    for task in tree.tasks:
        (context,) = task.plugins
        assert context.id == "%s.PreTaskPlugin-1" % task.id and context.job_id == task.id
        (section,) = context.sections
        assert section.type == "Step" and section.fullid == "%s.clean" % task.id
        assert section.logfile == "clean.log" and section.result.name == "passed"
        assert section.xref == {"file": __file__, "line": 1}
