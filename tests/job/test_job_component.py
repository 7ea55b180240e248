import argparse
import inspect
import logging
import os
from datetime import datetime
from types import SimpleNamespace

import pytest

import halvo.utils.utils
from halvo.brevin import job as job_module
from halvo.brevin.base import Component
from halvo.brevin.job import Job
from halvo.datastructures import MetaClassFactory
from halvo.results import ResultCounter

WHEN = datetime(2021, 3, 5, 14, 3, 7, 123456)


@pytest.fixture
def clock(monkeypatch):
    calls = []

    def get_time():
        calls.append(WHEN)
        return WHEN

    monkeypatch.setattr(halvo.utils.utils, "get_time", get_time)
    return calls


@pytest.fixture
def jobfile(tmp_path):
    path = tmp_path / "my_job.py"
    path.write_text("def main():\n    pass\n")
    return str(path)


def args(**given):
    return argparse.Namespace(**{"jobfile": None, "job_uid": None, **given})


def test_module_and_class_shape():
    assert job_module.__brevin_infra__ is True
    assert job_module.MODULE_PREFIX == "halvo.brevin.jobs."
    assert job_module.logger is logging.getLogger("halvo.brevin.job")
    assert type(Job) is MetaClassFactory and Job.__bases__ == (Component,)
    members = [name for name in vars(Job) if not name.startswith("__") or name == "__init__"]
    assert members == ["report", "configure_parser", "__init__", "generate_uid", "details", "update_job", "run"]
    signatures = {name: str(inspect.signature(getattr(Job, name))) for name in members[1:]}
    assert signatures == {
        "configure_parser": "(parser, legacy_cli=True)",
        "__init__": "(self, runtime, jobfile=None, job_uid=None)",
        "generate_uid": "(jobfile)",
        "details": "(self)",
        "update_job": "(self)",
        "run": "(self)",
    }


TASK_HELP = "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\""


@pytest.mark.parametrize("legacy, forms", [
    (True, ["-job_uid", "-halvo_configuration", "-task_uids"]),
    (False, ["--job-uid", "--halvo-configuration", "--task-uids"]),
])
def test_options_in_one_form(legacy, forms):
    parser = argparse.ArgumentParser(prog="halvo")
    call = Job.configure_parser(parser) if legacy else Job.configure_parser(parser, legacy_cli=0)
    assert call is parser
    groups = {g.title: [(a.option_strings, a.dest, a.nargs, a.metavar, a.default, a.help) for a in g._group_actions]
              for g in parser._action_groups[2:]}
    assert groups == {
        "Job Information": [
            ([], "jobfile", "?", "JOBFILE", None, "target jobfile to be launched"),
            ([forms[0]], "job_uid", None, "", None, "Unique ID identifiying this job run"),
            ([forms[1]], "halvo_configuration", None, "", None, "halvo configuration override file"),
        ],
        "Tasks": [([forms[2]], "task_uids", None, "LOGIC", argparse.SUPPRESS, TASK_HELP)],
    }
    assert "JOBFILE" in parser.format_help()

    assert vars(parser.parse_args([])) == {"jobfile": None, "job_uid": None, "halvo_configuration": None}
    parsed = parser.parse_args(["job.py", forms[0], "42", forms[1], "c.yaml", forms[2], "Or('Task-[12]')"])
    assert (parsed.jobfile, parsed.job_uid, parsed.halvo_configuration) == ("job.py", "42", "c.yaml")
    assert [parsed.task_uids(uid) for uid in ("Task-1", "Task-2", "Task-12")] == [True, True, False]
    other = "--job-uid" if legacy else "-job_uid"
    with pytest.raises(SystemExit):
        parser.parse_args([other, "1"])


def test_bad_task_uids_is_a_usage_error(capsys):
    parser = Job.configure_parser(argparse.ArgumentParser(prog="halvo"), legacy_cli=False)
    with pytest.raises(SystemExit):
        parser.parse_args(["--task-uids", "__import__('os').system('false')"])
    assert "argument --task-uids: invalid logic string" in capsys.readouterr().err


def test_new_job_attributes(runtime, jobfile):
    runtime.args = args()
    job = Job(runtime, jobfile, "uid-1")
    other = Job(runtime, jobfile)
    assert list(vars(job)) == [
        "runtime", "job_type", "uid", "name", "file", "rerun_dict", "rerun_condition", "results", "starttime",
        "stoptime", "elapsedtime", "testbed", "testbed_file", "image", "release", "branch", "meta"]
    assert (job.runtime, job.job_type, job.uid, job.name, job.file) == (runtime, "brevin", "uid-1", "my_job", jobfile)
    assert job.rerun_dict is None and job.rerun_condition == [] and job.rerun_condition is not other.rerun_condition
    assert type(job.results) is ResultCounter and job.results is not other.results and job.results.total == 0
    assert all(getattr(job, a) is None for a in list(vars(job))[8:])
    assert not hasattr(job, "file_hash")


class Unread(argparse.Namespace):
    """Parsed options that must not be read."""

    def __getattr__(self, name):
        raise AssertionError("runtime.args.%s read" % name)


def test_arguments_win_over_options(runtime, jobfile, tmp_path, clock):
    runtime.args = Unread()
    job = Job(runtime, jobfile=jobfile, job_uid="from-arg")
    assert (job.file, job.uid) == (jobfile, "from-arg")

    runtime.args = args(jobfile=jobfile, job_uid="from-option")
    job = Job(runtime, "", "")  # empty counts as absent
    assert (job.file, job.uid) == (jobfile, "from-option")

    runtime.args = args(jobfile=jobfile, job_uid="")
    assert Job(runtime).uid == "my_job.2021Mar05_14:03:07.123456"


def _missing(tmp_path):
    return str(tmp_path / "missing.py")


def _directory(tmp_path):
    return str(tmp_path)


def _dangling(tmp_path):
    link = tmp_path / "dangling.py"
    link.symlink_to(tmp_path / "gone.py")
    return str(link)


def _relative_missing(tmp_path):
    return "jobs/../missing.py"


BAD_PATHS = {
    "none": (lambda tmp: None, "Did you forget to provide a jobfile?"),
    "empty": (lambda tmp: "", "Did you forget to provide a jobfile?"),
    "missing": (_missing, "The provided jobfile '%s' does not exist."),
    "directory": (_directory, "The provided jobfile '%s' does not exist."),
    "dangling symlink": (_dangling, "The provided jobfile '%s' does not exist."),
    "relative path stays relative": (_relative_missing, "The provided jobfile '%s' does not exist."),
}


@pytest.mark.parametrize("make, message", BAD_PATHS.values(), ids=BAD_PATHS.keys())
def test_bad_job_file_ends_the_program(runtime, tmp_path, monkeypatch, capsys, make, message):
    monkeypatch.chdir(tmp_path)
    path = make(tmp_path)
    # Even an unreadable-looking path gets the existence message first.
    monkeypatch.setattr(os, "access", lambda *a, **k: False)
    runtime.args = args(jobfile=path)
    runtime.parser = argparse.ArgumentParser(prog="halvo run job")
    with pytest.raises(SystemExit) as exit_info:
        Job(runtime)
    assert exit_info.value.code == 2
    expected = message % path if "%s" in message else message
    assert capsys.readouterr().err.endswith("halvo run job: error: %s\n" % expected)


def test_unreadable_job_file(runtime, jobfile, monkeypatch, capsys):
    asked = []

    def access(path, mode):
        asked.append((path, mode))
        return False

    monkeypatch.setattr(os, "access", access)
    runtime.args = args()
    runtime.parser = argparse.ArgumentParser(prog="brevin")
    with pytest.raises(SystemExit):
        Job(runtime, jobfile)
    assert asked == [(jobfile, os.R_OK)]
    assert capsys.readouterr().err.endswith("error: Jobfile '%s' cannot be read: invalid permissions\n" % jobfile)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_job_file_for_real(runtime, jobfile, capsys):
    os.chmod(jobfile, 0o200)
    runtime.args = args()
    with pytest.raises(SystemExit):
        Job(runtime, jobfile)
    assert "cannot be read: invalid permissions" in capsys.readouterr().err


def test_parser_that_returns_still_stops(runtime):
    errors = []
    runtime.parser = SimpleNamespace(error=errors.append)
    runtime.args = args()
    with pytest.raises(SystemExit, match="Did you forget to provide a jobfile"):
        Job(runtime)
    assert errors == ["Did you forget to provide a jobfile?"]


NAMES = {
    # file name: (name, uid stem)
    "my_job.py": ("my_job", "my_job"),
    "a.b.py": ("a.b", "a.b"),
    "job": ("job", "job"),
    ".job": (".job", ".job"),
    "job.": ("job", "job."),
    "..job": ("..job", "."),
}


@pytest.mark.parametrize("filename, name, stem", [(f, *v) for f, v in NAMES.items()], ids=NAMES.keys())
def test_name_and_uid(runtime, tmp_path, clock, filename, name, stem):
    (tmp_path / "jobs.d").mkdir()
    path = tmp_path / "jobs.d" / filename
    path.write_text("")
    runtime.args = args()
    job = Job(runtime, str(path))
    assert job.name == name
    assert job.uid == stem + ".2021Mar05_14:03:07.123456"
    assert len(clock) == 1


def test_file_is_absolute_by_text_alone(runtime, tmp_path, monkeypatch):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "job.py").write_text("")
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.chdir(tmp_path)
    runtime.args = args(job_uid="u")
    assert Job(runtime, "./link//job.py").file == str(tmp_path / "link" / "job.py")
    assert Job(runtime, "real/../link/job.py").file == str(tmp_path / "link" / "job.py")
    assert Job(runtime, "/" + str(tmp_path / "real" / "job.py")).file == str(tmp_path / "real" / "job.py")


def test_generate_uid_reads_the_clock_at_call_time(runtime, jobfile, clock):
    assert Job.generate_uid("jobs/my_job.py") == "my_job.2021Mar05_14:03:07.123456"
    runtime.args = args()

    class Derived(Job):
        @staticmethod
        def generate_uid(jobfile):
            return "derived:" + os.path.basename(jobfile)

    job = Derived(runtime, jobfile)
    assert job.uid == "derived:my_job.py"
    assert Job(runtime, jobfile, "given").generate_uid("x.py") == "x.2021Mar05_14:03:07.123456"
    assert len(clock) == 2


def test_report_is_looked_up_anew(runtime, jobfile):
    runtime.args = args()
    job = Job(runtime, jobfile)
    first, second = object(), object()
    runtime.mail_report = first
    assert job.report is first
    runtime.mail_report = second
    assert job.report is second
    with pytest.raises(AttributeError):
        job.report = first


class Tree(SimpleNamespace):
    pass


def test_update_job(runtime, jobfile):
    trees = []
    runtime.details = lambda: trees.pop(0)
    runtime.args = args()
    job = Job(runtime, jobfile)

    trees.append(None)
    assert job.details() is None  # asked anew, nothing cached
    trees.append({})
    job.update_job()
    assert (job.starttime, job.stoptime, job.elapsedtime, job.results.total) == (None, None, None, 0)

    start, stop = datetime(2021, 3, 5), datetime(2021, 3, 6)
    trees.append(Tree(summary={"passed": 3, "errored": 1}, starttime=start, stoptime=stop, runtime=86400))
    job.update_job()
    assert (job.results.passed, job.results.errored, job.results.total) == (3, 1, 4)
    assert (job.starttime, job.stoptime, job.elapsedtime) == (start, stop, 86400)

    trees.append(Tree(summary=None, starttime=1, stoptime=2, runtime=3))
    with pytest.raises(TypeError):
        job.update_job()
    assert (job.starttime, job.stoptime, job.elapsedtime) == (start, stop, 86400)
