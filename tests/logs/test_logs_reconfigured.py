"""The run's logs stay whole whatever a job file or a test script configures
for its own logging: real runs of the halvo command."""
import json
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OVERRIDE = os.path.join(ROOT, "examples", "halvo_config.yaml")

# A task the run ends at its limit of 1 s; it logs through the job file's
# logger first, as code of the job file's would in a task process.
SLOW_SCRIPT = """
import logging
import time
from halvo import qintal


class Slow(qintal.Testcase):
    @qintal.test
    def wait(self):
        logging.getLogger("halvo.brevin.jobs.job").warning("team record from the task")
        time.sleep(60)
"""

JOB_FILE = """
import logging
import logging.config
import os
from halvo.brevin import run

TEAM_LOG = %(team_log)r
%(configure)s
log = logging.getLogger(__name__)


def main():
    log.info("team record from the job file")
    try:
        run(%(script)r, taskid="slow", max_runtime=1)
    except TimeoutError:
        log.warning("team record after the task")
"""

# How teams set up logging in a job file: the team's own file gets the job file's records.
TEAM_FORMAT = "TEAM|%(name)s|%(message)s"
JOB_FILE_SETUPS = {
    "dictConfig": """
logging.config.dictConfig({
    "version": 1,
    "formatters": {"team": {"format": %(format)r}},
    "handlers": {"console": {"class": "logging.StreamHandler", "formatter": "team", "stream": "ext://sys.stdout"},
                 "file": {"class": "logging.FileHandler", "formatter": "team", "filename": TEAM_LOG}},
    "root": {"level": "INFO", "handlers": ["console", "file"]},
})
""",
    "dictConfig keeping existing loggers": """
logging.config.dictConfig({
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {"team": {"format": %(format)r}},
    "handlers": {"file": {"class": "logging.FileHandler", "formatter": "team", "filename": TEAM_LOG}},
    "root": {"level": "INFO", "handlers": ["file"]},
})
""",
    "basicConfig(force=True)": """
logging.basicConfig(force=True, level=logging.INFO, filename=TEAM_LOG, format=%(format)r)
""",
    "root handlers replaced": """
handler = logging.FileHandler(TEAM_LOG)
handler.setFormatter(logging.Formatter(%(format)r))
logging.getLogger().handlers = [handler]
""",
}


def halvo(job, runs, env=None):
    environment = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"], **(env or {}))
    result = subprocess.run([sys.executable, "-m", "halvo.cli.main", "run", "job", str(job), "--halvo-configuration",
                             OVERRIDE, "--runs-dir", str(runs), "--no-mail", "--no-archive"],
                            env=environment, capture_output=True, text=True, errors="backslashreplace", timeout=300)
    found = re.search(r"^Run directory: (.*)$", result.stdout, re.M)
    assert found, result.stdout + result.stderr
    return result, found.group(1)


def read(path):
    with open(path, encoding="utf-8") as stream:
        return stream.read()


@pytest.mark.parametrize("setup", list(JOB_FILE_SETUPS))
def test_job_file_that_configures_logging_keeps_the_runs_logs(tmp_path, setup):
    script = tmp_path / "slow.py"
    script.write_text(SLOW_SCRIPT)
    team_log = tmp_path / "team.log"
    job = tmp_path / "job.py"
    job.write_text(JOB_FILE % {"team_log": str(team_log), "script": str(script),
                               "configure": JOB_FILE_SETUPS[setup] % {"format": TEAM_FORMAT}})
    result, run_dir = halvo(job, tmp_path / "runs")
    assert result.returncode == 1, result.stdout + result.stderr

    joblog = read(os.path.join(run_dir, "JobLog.job"))
    # Whole from its first line to its last: the job log plugin's own stages.
    lines = joblog.splitlines()
    assert lines[0].endswith("Finished running plugin <JobLogPlugin>: pre_job"), joblog
    assert lines[-1].endswith("Running plugin <JobLogPlugin>: post_job"), joblog
    for text in ("Task slow did not finish: exceeded max runtime of 1 s (aborted)",
                 "team record from the job file", "team record after the task"):
        assert text in joblog, text
    # The run's records and the job file's reach the screen; so does the run's report.
    for text in ("Starting job run: job", "Task slow did not finish", "Job finished. Wrapping up...",
                 "Overall Stats", "team record after the task"):
        assert text in result.stdout, text
    # The team's own file has the job file's records, in its own format, and none of the run's.
    team = read(team_log).splitlines()
    assert "TEAM|halvo.brevin.jobs.job|team record after the task" in team
    assert "TEAM|halvo.brevin.jobs.job|team record from the task" in team
    assert all(line.startswith("TEAM|halvo.brevin.jobs.job|") for line in team), team
    # The task's script logs into its task log as ever.
    assert "Starting TestSection wait" in read(os.path.join(run_dir, "TaskLog.slow"))


# Scripts that set up logging for themselves when they are loaded, then fail.
SCRIPT = """
import logging
import logging.config
from halvo import qintal

%s
log = logging.getLogger(__name__)


class Checks(qintal.Testcase):
    @qintal.test
    def check(self):
        log.info("script record before the failure")
        assert False, 'visible failure reason'
"""
SCRIPT_SETUPS = {
    "dictConfig": """logging.config.dictConfig({
    "version": 1,
    "handlers": {"console": {"class": "logging.StreamHandler", "stream": "ext://sys.stderr"}},
    "root": {"level": "INFO", "handlers": ["console"]},
})""",
    "basicConfig(force=True)": "logging.basicConfig(force=True, level=logging.INFO)",
}


def test_scripts_that_configure_logging_keep_their_task_logs(tmp_path):
    tasks = {}
    for number, setup in enumerate(SCRIPT_SETUPS):
        script = tmp_path / ("script%d.py" % number)
        script.write_text(SCRIPT % SCRIPT_SETUPS[setup])
        tasks["task%d" % number] = str(script)
    job = tmp_path / "job.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n" +
                   "".join("    run(%r, taskid=%r)\n" % (script, taskid) for taskid, script in tasks.items()))
    result, run_dir = halvo(job, tmp_path / "runs")
    assert result.returncode == 1, result.stdout + result.stderr
    results = {task["id"]: task for task in json.loads(read(os.path.join(run_dir, "results.json")))["tasks"]}
    for (taskid, script), setup in zip(tasks.items(), SCRIPT_SETUPS):
        tasklog = read(os.path.join(run_dir, "TaskLog." + taskid))
        for text in ("script record before the failure", "AssertionError: visible failure reason",
                     "Section check failed"):
            assert text in tasklog, (setup, text)
        (testcase,) = results[taskid]["sections"]
        (section,) = testcase["sections"]
        assert section["result"] == "failed", setup
        logs = section["logs"]
        with open(logs["file"], "rb") as stream:
            stream.seek(logs["begin"])
            slice_ = stream.read(logs["size"]).decode("utf-8")
        assert "script record before the failure" in slice_ and "visible failure reason" in slice_, setup
