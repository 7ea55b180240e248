"""Both plugins around a real job run: present while the job file runs, gone after it."""
import argparse
import json
import os
import textwrap
from types import SimpleNamespace

import pytest

from halvo.brevin.job import Job
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.vorlith import TaskResultsPlugin, VorlithSymlinkPlugin


class JobReporter:
    def start(self, job):
        pass

    def stop(self):
        pass


class Reporter:
    """The reporter component as the run loop sees it, without a report server."""

    client = None

    def child(self):
        return JobReporter()

    def details(self):
        return None


class BrokenSetup(BasePlugin):
    def pre_job(self, job):
        raise RuntimeError("device unreachable")


@pytest.fixture
def job_run(runtime, run_dir, tmp_path):
    runtime.args = argparse.Namespace(jobfile=None, job_uid=None)
    runtime.reporter = Reporter()
    runtime.mail_report = SimpleNamespace(contents={})
    witness = tmp_path / "witness.json"
    jobfile = tmp_path / "basic_example.py"
    # Task code writes into the folder from a forked process of its own.
    jobfile.write_text(textwrap.dedent("""
        import json, os

        def main(runtime):
            folder = os.path.join(runtime.vorlith.vorlith_dir, "taskresults")
            pid = os.fork()
            if pid == 0:
                with open(os.path.join(folder, "Task-1.txt"), "w") as stream:
                    stream.write("progress\\n")
                os._exit(0)
            os.waitpid(pid, 0)
            link = os.path.join(os.path.dirname(runtime.vorlith.vorlith_dir), runtime.job.name)
            with open(%r, "w") as stream:
                json.dump({"link": os.readlink(link), "results": os.listdir(folder)}, stream)
    """ % str(witness)))

    def run(*plugins):
        runtime.plugins.load(plugins)
        job = Job(runtime, jobfile=str(jobfile))
        runtime.job = job
        job.run()
        return json.loads(witness.read_text()) if witness.exists() else None

    return run


def test_link_and_folder_exist_only_while_the_job_runs(job_run, run_dir):
    seen = job_run(VorlithSymlinkPlugin, TaskResultsPlugin)
    assert seen == {"link": str(run_dir), "results": ["Task-1.txt"]}
    assert sorted(os.listdir(run_dir.parent)) == [run_dir.name]
    assert os.listdir(run_dir) == ["console.log"]


def test_pre_job_error_leaves_them_in_place(job_run, run_dir):
    assert job_run(VorlithSymlinkPlugin, TaskResultsPlugin, BrokenSetup) is None  # the job file never ran
    assert os.readlink(run_dir.parent / "basic_example") == str(run_dir)
    assert (run_dir / "taskresults").is_dir()
