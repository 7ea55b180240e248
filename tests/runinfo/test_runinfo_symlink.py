"""The job-name link beside the run-information directory."""
import inspect
import os
from types import SimpleNamespace

import pytest

from runinfohelpers import job_named
from halvo.brevin import utils
from halvo.brevin.plugins import vorlith
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.stages import PluginStage
from halvo.brevin.plugins.vorlith import TaskResultsPlugin, VorlithSymlinkPlugin

CREATING = ["Caught error creating vorlith symlink:", "Not a big deal..."]
REMOVING = ["Caught error removing vorlith symlink:", "Not a big deal..."]


def guarded(messages, heading):
    """The three debug records of a caught link failure, its traceback text in the middle."""
    assert len(messages) == 3, messages
    assert [messages[0], messages[2]] == heading
    return messages[1]


def test_module_shape():
    assert vorlith.BasePlugin is BasePlugin and vorlith.utils is utils
    for cls in (VorlithSymlinkPlugin, TaskResultsPlugin):
        assert cls.__bases__ == (BasePlugin,)
        assert not hasattr(cls, "configure_parser") or cls.configure_parser is BasePlugin.configure_parser
        assert not hasattr(cls, "pre_task") and not hasattr(cls, "post_task")
    assert "Tcl-ZKT" in VorlithSymlinkPlugin.__doc__ and "basic_example" in VorlithSymlinkPlugin.__doc__
    # The plugin base passes arguments by the number of declared parameters.
    assert str(inspect.signature(VorlithSymlinkPlugin.pre_job)) == "(self, job)"
    assert str(inspect.signature(VorlithSymlinkPlugin.post_job)) == "(self)"
    assert str(inspect.signature(TaskResultsPlugin.pre_job)) == "(self, job)"
    assert str(inspect.signature(TaskResultsPlugin.post_job)) == "(self, job)"


def test_link_lives_from_pre_job_to_post_job(stages, run_dir):
    (plugin,) = stages.load(VorlithSymlinkPlugin)
    link = run_dir.parent / "basic_example"
    stages.pre(job_named("basic_example"))

    assert plugin.vorlith_symlink == str(link)
    assert os.readlink(link) == str(run_dir)  # the full absolute path, as the component holds it
    assert (link / "console.log").read_text() == "kept\n"
    stages.post(job_named("basic_example"))

    assert not os.path.lexists(link)
    assert (run_dir / "console.log").read_text() == "kept\n"
    assert stages.messages() == [] and not stages.errors(PluginStage.pre_job)


def test_job_name_from_an_undecodable_file_name_gets_its_link(stages, run_dir):
    name = os.fsdecode(b"nightly\xff")
    stages.load(VorlithSymlinkPlugin)
    stages.pre(job_named(name))
    assert stages.messages() == []
    assert os.readlink(os.path.join(str(run_dir.parent), name)) == str(run_dir)
    stages.post(job_named(name))
    assert os.listdir(run_dir.parent) == [run_dir.name]


@pytest.mark.parametrize("stale", ["earlier run", "removed run"])
def test_link_of_an_earlier_run_is_replaced_silently(stages, run_dir, stale):
    link = run_dir.parent / "basic_example"
    earlier = run_dir.parent / "run.earlier"
    if stale == "earlier run":
        earlier.mkdir()
    os.symlink(str(earlier) if stale == "earlier run" else earlier.name, link)
    stages.load(VorlithSymlinkPlugin)
    stages.pre(job_named("basic_example"))
    assert os.readlink(link) == str(run_dir)
    assert stages.messages() == []


@pytest.mark.parametrize("foreign", ["elsewhere", "into a run"])
def test_link_that_is_not_a_job_name_link_is_never_replaced(stages, run_dir, tmp_path, foreign):
    # A user's link (an archive folder on another disk, say) is not the plugin's.
    link = run_dir.parent / "basic_example"
    target = {"elsewhere": tmp_path / "disk", "into a run": run_dir / "console.log"}[foreign]
    os.symlink(target, link)
    stages.load(VorlithSymlinkPlugin)
    stages.pre(job_named("basic_example"))
    assert os.readlink(link) == str(target)
    assert "does not lead to a run directory" in guarded(stages.messages(), CREATING)
    assert not stages.errors(PluginStage.pre_job)


@pytest.mark.parametrize("archive_dir", [None, "given"])
def test_no_link_where_run_archives_go(stages, run_dir, tmp_path, archive_dir):
    # A job file named archive.py: its link would lead other runs' archives into this run.
    (plugin,) = stages.load(VorlithSymlinkPlugin)
    name = "archive"
    if archive_dir:
        plugin.runtime.vorlith.archive_dir = str(run_dir.parent / "kept")
        name = "kept"
    stages.pre(job_named(name))
    assert not os.path.lexists(run_dir.parent / name)
    assert "is where run archives go" in guarded(stages.messages(), CREATING)
    stages.post(job_named(name))
    assert not os.path.lexists(run_dir.parent / name)


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_entry_that_is_not_a_link_is_never_touched(stages, run_dir, kind):
    entry = run_dir.parent / "basic_example"
    if kind == "file":
        entry.write_text("mine\n")
    else:
        entry.mkdir()
        (entry / "inside").write_text("mine\n")
    (plugin,) = stages.load(VorlithSymlinkPlugin)
    stages.pre(job_named("basic_example"))

    assert "FileExistsError" in guarded(stages.messages(), CREATING)
    assert plugin.vorlith_symlink == str(entry)
    assert not stages.errors(PluginStage.pre_job)  # the link is optional: the run goes on
    stages.clear()
    stages.post(job_named("basic_example"))
    assert stages.messages() == []
    assert not entry.is_symlink()
    assert (entry if kind == "file" else entry / "inside").read_text() == "mine\n"


@pytest.mark.parametrize("cwd, given, target", [
    ("", "runs/run.1", "run.1"),  # relative: the target is read from the link's directory
    ("", "runs/run.1/", "run.1"),
    ("runs", "run.1", "run.1"),  # no directory part: the link is made in the working directory
    ("runs", "run.1/", "run.1/"),
    ("", "{tmp}/runs/run.1/", "{tmp}/runs/run.1/"),  # a trailing slash keeps the link beside it
])
def test_link_leads_to_the_directory_however_it_is_spelled(stages, runtime, tmp_path, monkeypatch, cwd, given,
                                                           target):
    (tmp_path / "runs" / "run.1").mkdir(parents=True)
    (tmp_path / "runs" / "run.1" / "console.log").write_text("kept\n")
    monkeypatch.chdir(tmp_path / cwd)
    runtime.vorlith = SimpleNamespace(vorlith_dir=given.format(tmp=tmp_path))
    stages.load(VorlithSymlinkPlugin)
    stages.pre(job_named("nightly"))

    link = tmp_path / "runs" / "nightly"
    assert os.readlink(link) == target.format(tmp=tmp_path)
    assert (link / "console.log").read_text() == "kept\n"
    assert not (tmp_path / "runs" / "run.1" / "nightly").exists()
    stages.post(job_named("nightly"))
    assert not os.path.lexists(link)


@pytest.mark.parametrize("name", ["..", ".", "", "a/../../escaped"])
def test_job_name_never_leaves_the_parent_directory(stages, run_dir, tmp_path, name):
    before = sorted(os.listdir(tmp_path)), sorted(os.listdir(run_dir.parent))
    stages.load(VorlithSymlinkPlugin)
    stages.pre(job_named(name))
    assert "ValueError: job name" in guarded(stages.messages(), CREATING)
    stages.clear()
    stages.post(job_named(name))
    assert stages.messages() == []
    assert (sorted(os.listdir(tmp_path)), sorted(os.listdir(run_dir.parent))) == before
    assert not os.path.lexists(tmp_path.parent / "escaped")


def test_post_job_removes_only_the_link_it_made(stages, run_dir, tmp_path):
    link = run_dir.parent / "basic_example"
    stages.load(VorlithSymlinkPlugin)
    stages.pre(job_named("basic_example"))

    os.unlink(link)  # someone else removed it: nothing to do, nothing to say
    stages.post(job_named("basic_example"))
    assert stages.messages() == []

    stages.pre(job_named("basic_example"))
    other_run = tmp_path / "runs" / "basic_example.later"
    other_run.mkdir()
    os.unlink(link)
    os.symlink(other_run, link)  # a later run of the same job took the name over
    stages.post(job_named("basic_example"))
    assert os.readlink(link) == str(other_run)
    assert stages.messages() == []


def test_post_job_without_pre_job_logs_and_goes_on(stages, run_dir):
    (plugin,) = stages.load(VorlithSymlinkPlugin)
    stages.post(job_named("basic_example"))
    assert "AttributeError" in guarded(stages.messages(), REMOVING)
    assert not plugin.has_errors(PluginStage.post_job)


@pytest.mark.parametrize("vorlith, job", [
    (None, job_named("nightly")),                      # no run-information component
    (SimpleNamespace(vorlith_dir=42), job_named("nightly")),  # not a path text
    ("dir", SimpleNamespace()),                        # a job without a name
])
def test_link_path_that_cannot_be_computed_is_a_pre_job_error(stages, runtime, run_dir, vorlith, job):
    if vorlith != "dir":
        runtime.vorlith = vorlith
    (plugin,) = stages.load(VorlithSymlinkPlugin)
    stages.pre(job)
    assert stages.errors(PluginStage.pre_job)
    assert not hasattr(plugin, "vorlith_symlink")
    assert os.listdir(run_dir.parent) == [run_dir.name]
