"""The reporter component against a host whose report server and client offer
nothing but the operations the modules may call: start and stop with a real
server process, task processes forked after the start reporting through the
one client, and a server killed as it starts."""
import json
import logging
import os
import signal
import xml.etree.ElementTree as ET
from types import SimpleNamespace

import pytest
from orv_helpers import cli_args
from test_report_server import exit_status, fork
from test_report_server_lost import signalled_as_it_starts

import halvo.reporter
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.reporter import orv
from halvo.brevin.reporter.orv import OrvReporter
from halvo.results.context import TestableId

SERVER_OPERATIONS = ("start_server", "stop_server")
CLIENT_OPERATIONS = ("connect", "enable_forked", "disable_forked", "close", "generate_report", "generate_xml",
                     "start_testsuite", "stop_testsuite", "stop_open_contexts", "start_plugin", "stop_plugin",
                     "start_section", "stop_section", "add_detail", "add_extra", "add_testsuite_extra")


def narrow(real_class, operations):
    """A class built with keywords only, whose objects have just `operations`
    (and `_socketpath` for the server), each passed on to a real object."""

    class Narrow:
        __slots__ = ("_real",)

        def __init__(self, **keywords):
            self._real = real_class(**keywords)

    for name in operations:
        setattr(Narrow, name, lambda self, *args, _name=name, **kwargs: getattr(self._real, _name)(*args, **kwargs))
    if real_class is halvo.reporter.ReportServer:
        Narrow._socketpath = property(lambda self: self._real._socketpath)
    return Narrow


@pytest.fixture
def narrow_host(monkeypatch):
    real_server, real_explorer = halvo.reporter.ReportServer, halvo.reporter.Explorer
    monkeypatch.setattr(halvo.reporter, "ReportServer", narrow(real_server, SERVER_OPERATIONS))
    monkeypatch.setattr(halvo.reporter, "ReportClient", narrow(halvo.reporter.ReportClient, CLIENT_OPERATIONS))
    monkeypatch.setattr(halvo.reporter, "Explorer", lambda client: real_explorer(client._real))
    monkeypatch.setattr(orv, "get_git_info", lambda path, file_hash: None)
    return real_server


class Checker(BasePlugin):
    """Reports one section of its own in each task's pre-task stage."""

    def pre_task(self, task, reporter):
        reporter.start()
        section = reporter.child(SimpleNamespace(uid=TestableId("check", parent=task.uid), logfile=None,
                                                 source=SimpleNamespace(name=__file__, location=1),
                                                 result="passed"))
        section.start()
        section.stop()


def run_job(runtime, tmp_path, tasks):
    """Starts the component, reports the job and `tasks` task processes forked
    after the start, stops it; gives the results file's tree."""
    jobfile = tmp_path / "job.py"
    jobfile.write_text("def main():\n    pass\n")
    runtime.args = cli_args()
    runtime.vorlith = SimpleNamespace(archive_file=None)
    runtime.tasks = SimpleNamespace(count=tasks)
    job = SimpleNamespace(job_type="brevin", uid="job.1", name="narrow", file=str(jobfile), testbed_file=None,
                          testbed=None, image=None, release=None, branch=None, meta=None)
    plugin = Checker(runtime)
    runtime.reporter = reporter = OrvReporter(runtime)
    reporter.start()
    try:
        job_reporter = reporter.child()
        job_reporter.start(job)
        for number in range(tasks):
            task = SimpleNamespace(taskid="Task-%d" % number, uid=TestableId("Task-%d" % number))
            assert exit_status(fork(lambda: plugin.run(task, "pre_task", reporter.plugin(plugin, task)))) == 0
        job_reporter.stop()
    finally:
        reporter.stop()
    with open(os.path.join(runtime.directory, "results.json")) as stream:
        return json.load(stream)


def test_start_and_stop_report_the_tasks_through_the_narrow_interface(narrow_host, runtime, tmp_path):
    tree = run_job(runtime, tmp_path, 3)
    assert tree["name"] == "narrow" and tree["stoptime"]
    assert sorted(task["id"] for task in tree["tasks"]) == ["Task-0", "Task-1", "Task-2"]
    for task in tree["tasks"]:
        (context,) = task["plugins"]
        assert [section["fullid"] for section in context["sections"]] == [task["id"] + ".check"]
    xml = ET.parse(os.path.join(runtime.directory, "ResultsReport.xml")).getroot()
    assert len(xml.find("testsuite").findall("task")) == 3
    assert runtime.details().name == "narrow"


@pytest.mark.parametrize("when", ["before it is ready", "before its first answer"])
def test_a_server_killed_as_it_starts_is_found_behind_the_narrow_interface(narrow_host, runtime, tmp_path,
                                                                          monkeypatch, caplog, when):
    if when == "before it is ready":
        assert runtime.synchro  # the shared-object manager starts unharmed, before the server
        signalled_as_it_starts(monkeypatch, signal.SIGKILL)
    else:
        start = narrow_host.start_server

        def start_then_kill(self):
            start(self)
            os.kill(self.pid, signal.SIGKILL)

        monkeypatch.setattr(narrow_host, "start_server", start_then_kill)
    with caplog.at_level(logging.WARNING, "halvo.reporter"):
        tree = run_job(runtime, tmp_path, 2)
    (record,) = caplog.records  # one line, no traceback
    assert "died: killed by signal 9: the run goes on" in record.getMessage() and record.exc_info is None
    # The job process keeps its records in the journal; the tasks' are dropped.
    assert tree["name"] == "narrow" and tree["stoptime"] and tree["tasks"] == []
