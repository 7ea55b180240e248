"""The task-results folder: made before the job file, removed with its contents after."""
import os

import pytest

from halvo.brevin.plugins.stages import PluginStage
from halvo.brevin.plugins.vorlith import TaskResultsPlugin
from runinfohelpers import job_named, reap


def write_from_task_process(folder, taskid, outside):
    """What task code does with the folder, from a forked process of its own."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.makedirs(os.path.join(folder, taskid, "deeper"))
            with open(os.path.join(folder, taskid, "deeper", "progress.txt"), "w") as stream:
                stream.write("step 3 of 5\n")
            os.symlink(outside, os.path.join(folder, taskid, "outside"))
        except BaseException:
            code = 1
        os._exit(code)
    return pid


def test_folder_written_by_task_processes_is_removed_after_the_job(stages, run_dir, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_text("kept\n")
    stages.load(TaskResultsPlugin)
    stages.pre(job_named("basic_example"))
    folder = run_dir / "taskresults"
    assert folder.is_dir() and not stages.errors(PluginStage.pre_job)

    pids = [write_from_task_process(str(folder), "Task-%d" % n, str(outside)) for n in (1, 2)]
    assert [reap(pid) for pid in pids] == [0, 0]
    assert sorted(os.listdir(folder)) == ["Task-1", "Task-2"]
    stages.post(job_named("basic_example"))

    assert not folder.exists()
    assert not stages.errors(PluginStage.post_job)
    assert (outside / "precious").read_text() == "kept\n"  # links inside went as links
    assert (run_dir / "console.log").read_text() == "kept\n"


@pytest.mark.parametrize("at_post_job", ["missing", "regular file"])
def test_nothing_to_remove_is_no_error(stages, run_dir, at_post_job):
    stages.load(TaskResultsPlugin)
    stages.pre(job_named("basic_example"))
    folder = run_dir / "taskresults"
    os.rmdir(folder)
    if at_post_job == "regular file":
        folder.write_text("not a folder\n")
    stages.post(job_named("basic_example"))
    assert not stages.errors(PluginStage.post_job)
    assert at_post_job == "missing" or folder.read_text() == "not a folder\n"


def test_folder_replaced_by_a_link_fails_before_removing_anything(stages, run_dir, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "precious").write_text("kept\n")
    (plugin,) = stages.load(TaskResultsPlugin)
    stages.pre(job_named("basic_example"))
    folder = run_dir / "taskresults"
    os.rmdir(folder)
    os.symlink(elsewhere, folder)
    stages.post(job_named("basic_example"))

    assert plugin.has_errors(PluginStage.post_job)
    assert "symbolic link" in plugin.errors["post_job"]
    assert folder.is_symlink() and (elsewhere / "precious").read_text() == "kept\n"


@pytest.mark.parametrize("pre_job_ran", [True, False])
def test_a_folder_that_was_there_before_is_removed_too(stages, run_dir, pre_job_ran):
    folder = run_dir / "taskresults"
    folder.mkdir()
    (folder / "earlier").write_text("from before\n")
    (plugin,) = stages.load(TaskResultsPlugin)
    if pre_job_ran:
        stages.pre(job_named("basic_example"))
    plugin.post_job(job_named("basic_example"))
    assert not folder.exists()
    assert (run_dir / "console.log").read_text() == "kept\n"


def test_run_directory_is_read_at_each_stage(stages, runtime, run_dir, tmp_path):
    (plugin,) = stages.load(TaskResultsPlugin)
    stages.pre(job_named("basic_example"))
    moved = tmp_path / "moved"
    (moved / "taskresults" / "Task-1").mkdir(parents=True)
    runtime.vorlith.vorlith_dir = str(moved)
    stages.post(job_named("basic_example"))
    assert not stages.errors(PluginStage.post_job)
    assert not (moved / "taskresults").exists() and (run_dir / "taskresults").is_dir()


@pytest.mark.parametrize("entry", ["regular file", "link to a directory"])
def test_pre_job_refuses_an_entry_it_cannot_own(stages, run_dir, tmp_path, entry):
    folder = run_dir / "taskresults"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if entry == "regular file":
        folder.write_text("not a folder\n")
    else:
        os.symlink(elsewhere, folder)
    (plugin,) = stages.load(TaskResultsPlugin)
    stages.pre(job_named("basic_example"))

    assert plugin.has_errors(PluginStage.pre_job)  # the job file will not run
    assert "FileExistsError" in plugin.errors["pre_job"]
    assert os.listdir(elsewhere) == []
    assert entry != "regular file" or folder.read_text() == "not a folder\n"


def test_pre_job_without_run_directory_is_a_pre_job_error(stages, runtime):
    runtime.vorlith = None
    (plugin,) = stages.load(TaskResultsPlugin)
    stages.pre(job_named("basic_example"))
    assert "AttributeError" in plugin.errors["pre_job"]
