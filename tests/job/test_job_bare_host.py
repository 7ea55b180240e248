"""The modules on a host that keeps no run-wide handling of signal requests
and no screen of its own: a job with the log plugins runs its tasks (one
passes, one is ended at its limit) in a real process."""
import json
import os
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What the host's signal module offers beyond restoring the interrupt handler.
RUN_SIGNAL_NAMES = ("requests", "SignalsBlocked", "handled_at_fork", "KILL_LANDS", "KILL_WAIT_ON_REQUEST",
                    "RESEND_EVERY", "wrap_up_begins")

HARNESS = """
import time

from halvo.results import Passx


class OrvReporter:
    def __init__(self, client=None, vorlith_dir=None, task_id=None):
        self.task_id = task_id


class Main:
    def run(self, testable, reporter, sleep=0, **kwargs):
        time.sleep(sleep)
        return Passx
"""

JOB_FILE = """
from halvo.brevin import run


def main(runtime):
    run("script.py", taskid="quick", test_harness="bare_harness")
    try:
        run("script.py", taskid="slow", test_harness="bare_harness", sleep=60, max_runtime=1)
    except TimeoutError:
        pass
"""

RUN = """
import argparse
import json
import logging
import sys
from types import SimpleNamespace

sys.modules["halvo.log.screen"] = None  # this host has no screen module: importing it fails

import halvo.brevin
import halvo.brevin.utils  # the host's own modules keep what they bound
import halvo.log.managed_handlers
import halvo.log.warnings
import halvo.utils.sig_handlers as sig_handlers
from halvo.brevin.main import BrevinRuntime
from halvo.datastructures import OrderableDict

assert "halvo.brevin.tasks" not in sys.modules and "halvo.brevin.job" not in sys.modules
for name in {names!r}:
    delattr(sig_handlers, name)

from halvo.brevin.job import Job
from halvo.brevin.plugins.logs import JobLogPlugin, TaskLogPlugin
from halvo.brevin.tasks import TaskManager


class Reporter:
    client = None

    def child(self):
        return SimpleNamespace(start=lambda job: None, stop=lambda: None)

    def details(self):
        return None


logging.getLogger("halvo").setLevel(logging.INFO)
runtime = BrevinRuntime(directory={directory!r})
runtime.args = argparse.Namespace(jobfile=None, job_uid=None)
runtime.plugins.load([JobLogPlugin, TaskLogPlugin])
runtime.reporter = Reporter()
runtime.tasks = TaskManager(runtime)
runtime.mail_report = SimpleNamespace(contents=OrderableDict())
halvo.brevin.runtime = runtime
runtime.job = Job(runtime, {job_file!r})
runtime.job.run()
print(json.dumps({{task.taskid: [str(task.result), task.exitcode] for task in runtime.tasks}}))
runtime.shutdown()
"""


def test_a_job_runs_its_tasks_on_a_host_without_run_signals_or_screen(tmp_path):
    (tmp_path / "bare_harness.py").write_text(HARNESS)
    (tmp_path / "script.py").write_text("")
    job_file = tmp_path / "bare_job.py"
    job_file.write_text(textwrap.dedent(JOB_FILE))
    runs = tmp_path / "run"
    runs.mkdir()
    script = RUN.format(names=RUN_SIGNAL_NAMES, directory=str(runs), job_file=str(job_file))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ["BREVIN_STAGE"], str(tmp_path)]))
    done = subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path), env=environment, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["quick"] == ["passx", 0]
    assert outcome["slow"][0] == "aborted" and outcome["slow"][1] != 0
    job_log = (runs / "JobLog.bare_job").read_text()
    assert "Starting task execution: quick" in job_log and "Starting task execution: slow" in job_log
