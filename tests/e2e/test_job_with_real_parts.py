"""Job.run() against the real task manager, reporter and mail report, in process."""
import argparse
import os
import textwrap

import pytest

from halvo.brevin.email import TextEmailReport
from halvo.brevin.job import Job
from halvo.brevin.reporter.orv import OrvReporter
from halvo.brevin.tasks import TaskManager
from halvo.brevin.vorlith import Vorlith

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "examples", "scripts")


@pytest.fixture
def live_runtime(runtime):
    runtime.args = argparse.Namespace(jobfile=None, job_uid=None, image=None, release=None, branch=None,
                                      meta=None, source_id=None, no_xml_report=False)
    runtime.vorlith = Vorlith(runtime, vorlith_dir=runtime.directory, no_archive=True)
    runtime.tasks = TaskManager(runtime)
    runtime.mail_report = TextEmailReport(runtime)
    runtime.reporter = OrvReporter(runtime)
    runtime.reporter.start()
    yield runtime
    runtime.tasks.terminate()
    runtime.reporter.stop()


def test_run_loop_with_failing_and_dangling_tasks(live_runtime, tmp_path):
    jobfile = tmp_path / "nightly.py"
    jobfile.write_text(textwrap.dedent("""
        import os
        from halvo.brevin import Task, run

        def main(runtime):
            run(os.path.join(%r, "failing.py"), taskid="failing")
            broken = Task(os.path.join(%r, "missing_script.py"), taskid="broken")
            broken.start()
            broken.wait(30)
            Task(os.path.join(%r, "overrun.py"), taskid="left_running").start()
            raise ValueError("job gave up")
    """ % (SCRIPTS, SCRIPTS, SCRIPTS)))
    job = Job(live_runtime, jobfile=str(jobfile))
    live_runtime.job = job
    job.run()

    titles = list(live_runtime.mail_report.contents)
    assert titles == ["!!! Exception in Task - broken !!!", "!!! Dangling Tasks Detected !!!",
                      "!!! Exception Occurred !!!", "Brevin Report"]
    assert "left_running: " in live_runtime.mail_report.contents["!!! Dangling Tasks Detected !!!"]
    assert "ValueError: job gave up" in live_runtime.mail_report.contents["!!! Exception Occurred !!!"]
    assert not live_runtime.tasks.active
    # The result tree came back from the report server into the job.
    assert job.results["failed"] == 1 and job.results["passed"] == 1
    assert job.starttime is not None and job.elapsedtime is not None
    tree = job.details()
    assert [task.id for task in tree.tasks][:2] == ["failing", "broken"]
    body = live_runtime.mail_report.format_content()
    assert "Name         : nightly" in body and "Total Tasks    : 3 (1 failed to run)" in body
