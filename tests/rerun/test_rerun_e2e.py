"""Two job runs against the real parts: the first leaves rerun.results, the
second repeats only what failed."""
import logging
import os
import textwrap
import zipfile
from types import SimpleNamespace

import pytest
import yaml

import halvo.brevin
from halvo.brevin.email import TextEmailReport
from halvo.brevin.job import Job
from halvo.brevin.main import BrevinRuntime
from halvo.brevin.plugins.rerun import RerunPlugin
from halvo.brevin.reporter.orv import OrvReporter
from halvo.brevin.tasks import TaskManager
from halvo.brevin.vorlith import Vorlith

from rerunhelpers import parse_rerun_options

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")
MIXED = os.path.join(SCRIPTS, "mixed_results.py")
SETUP_FAILS = os.path.join(SCRIPTS, "setup_fails.py")
ALL_PASS = os.path.join(SCRIPTS, "all_pass.py")


@pytest.fixture
def jobfile(tmp_path):
    path = tmp_path / "nightly.py"
    path.write_text(textwrap.dedent("""
        from halvo.brevin import run

        def main():
            run(%r, taskid="mixed")
            run(%r, taskid="setup")
            run(%r, taskid="green")
    """ % (MIXED, SETUP_FAILS, ALL_PASS)))
    return str(path)


def run_job(directory, jobfile, *options):
    """One job run with the rerun plugin; gives what it left behind."""
    args = parse_rerun_options(*options)
    for name in ("jobfile", "job_uid", "image", "release", "branch", "meta", "source_id"):
        setattr(args, name, None)
    args.no_xml_report = False
    os.makedirs(directory)
    runtime = BrevinRuntime(args=args, directory=directory)
    previous, halvo.brevin.runtime = halvo.brevin.runtime, runtime
    try:
        runtime.vorlith = Vorlith(runtime, vorlith_dir=directory, no_archive=True)
        runtime.tasks = TaskManager(runtime)
        runtime.mail_report = TextEmailReport(runtime)
        runtime.reporter = OrvReporter(runtime)
        runtime.reporter.start()
        try:
            runtime.plugins.load([RerunPlugin])
            runtime.job = Job(runtime, jobfile=jobfile)
            runtime.job.run()
            plugin = list(runtime.plugins)[0]
            return SimpleNamespace(tree=runtime.job.details(), rerun_dict=runtime.job.rerun_dict,
                                   errors=dict(plugin.errors), tasks=len(runtime.tasks),
                                   skipped=runtime.tasks.skipped_task_count)
        finally:
            runtime.tasks.terminate()
            runtime.reporter.stop()
    finally:
        halvo.brevin.runtime = previous
        runtime.shutdown()


def sections_of(tree):
    return {task.id: [(s.id, str(s.result)) for s in task.sections] for task in tree.tasks}


def read_rerun_file(directory):
    with open(os.path.join(directory, "rerun.results")) as stream:
        return yaml.safe_load(stream)


FIRST_REPORT = {
    "mixed": {
        "testscript": MIXED,
        "commonSetup": {"name": "common_setup", "result": "PASSED"},
        "testcases": [{"name": "FlakyLink", "result": "FAILED"}, {"name": "Routes", "result": "PASSED"},
                      {"name": "Counters", "result": "PASSED"}],
        "commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
    },
    "setup": {
        "testscript": SETUP_FAILS,
        "commonSetup": {"name": "common_setup", "result": "FAILED"},
        "testcases": [{"name": "Ping", "result": "BLOCKED"}, {"name": "Trace", "result": "BLOCKED"}],
    },
    "green": {
        "testscript": ALL_PASS,
        "commonSetup": {"name": "common_setup", "result": "PASSED"},
        "testcases": [{"name": "Version", "result": "PASSED"}],
    },
}


def zipped(first, tmp_path):
    # An archive as a build server keeps it: the rerun file at the top level.
    path = str(tmp_path / "first.ZIP")
    with zipfile.ZipFile(path, "w") as archive:
        archive.write(os.path.join(first, "rerun.results"), "rerun.results")
        archive.write(os.path.join(first, "rerun.results"), "first/rerun.results")
    return path


@pytest.mark.parametrize("second_options", [
    lambda first, tmp: ["--rerun-file", os.path.join(first, "rerun.results")],
    lambda first, tmp: ["--rerun-file", zipped(first, tmp)],
    lambda first, tmp: ["--rerun-task", "mixed", MIXED, "FlakyLink", "--rerun-task", "setup", SETUP_FAILS],
], ids=["rerun-file", "zip-archive", "rerun-task"])
def test_second_run_repeats_only_the_failures(tmp_path, jobfile, argv, caplog, second_options):
    argv("brevin")
    caplog.set_level(logging.INFO)
    first = str(tmp_path / "first")
    run = run_job(first, jobfile)
    assert run.rerun_dict is None and run.errors == {}
    assert [task.id for task in run.tree.tasks] == ["mixed", "setup", "green"]
    assert read_rerun_file(first) == FIRST_REPORT

    caplog.clear()
    second = str(tmp_path / "second")
    run = run_job(second, jobfile, *second_options(first, tmp_path))
    assert run.errors == {}
    assert sections_of(run.tree) == {
        "mixed": [("common_setup", "passed"), ("FlakyLink", "failed"), ("common_cleanup", "passed")],
        "setup": [("common_setup", "failed"), ("Ping", "blocked"), ("Trace", "blocked")],
    }
    assert (run.tasks, run.skipped) == (2, 1)
    assert "green does not meet rerun conditions. Therefore, it will be skipped." in caplog.messages
    assert not [r for r in caplog.records if r.name == "halvo.brevin.plugins.rerun" and r.levelno >= logging.WARNING]
    # The second run leaves its own file, of what it ran.
    report = read_rerun_file(second)
    assert list(report) == ["mixed", "setup"]
    assert report["mixed"]["testcases"] == [{"name": "FlakyLink", "result": "FAILED"}]


def test_failed_selection_runs_no_task_and_writes_no_file(tmp_path, jobfile, argv):
    argv("brevin")
    first = str(tmp_path / "first")
    run_job(first, jobfile)
    with open(os.path.join(first, "rerun.results"), "a") as stream:
        stream.write("broken: {testcases: []}\n")
    second = str(tmp_path / "second")
    run = run_job(second, jobfile, "--rerun-file", os.path.join(first, "rerun.results"))
    assert "broken does not contain 'testscript'." in run.errors["pre_job"]
    assert run.rerun_dict is None and run.tasks == 0 and run.tree.tasks == []
    assert not os.path.exists(os.path.join(second, "rerun.results"))
