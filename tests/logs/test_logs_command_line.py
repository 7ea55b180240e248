"""A whole run through the command line with the default log plugins on
(needs the reporter, mail and default-configuration modules in the build)."""
import os
import re
import subprocess
import sys

import pytest

for module in ("halvo.brevin.config.defaults", "halvo.brevin.reporter.orv", "halvo.brevin.email"):
    pytest.importorskip(module)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAGE = os.environ["BREVIN_STAGE"]
# Plugins this run does not need: only the log plugins' files are looked at.
OTHERS = ("VorlithSymlinkPlugin", "VantrelPlugin", "TaskResultsPlugin", "RerunPlugin", "TolviPlugin",
           "PagrivelPlugin", "ReplayPlugin")


def test_run_writes_job_and_task_logs_and_leaves_the_tip(tmp_path):
    config = tmp_path / "config.yaml"
    config.write_text("plugins:\n" + "".join("  %s: {enabled: False}\n" % name for name in OTHERS))
    script = tmp_path / "probe.py"
    script.write_text("import logging\nlogging.getLogger('probe').info('script says %s', 'hi')\n")
    job = tmp_path / "nightly.py"
    job.write_text("from halvo.brevin import Task\n"
                   "def main():\n"
                   "    tasks = [Task(%r, taskid=name) for name in ('one', 'two')]\n"
                   "    for task in tasks:\n"
                   "        task.start()\n"
                   "    for task in tasks:\n"
                   "        task.wait(60)\n" % str(script))
    result = subprocess.run(
        [sys.executable, "-m", "halvo.cli.main", "run", "job", str(job), "--halvo-configuration", str(config),
         "--runs-dir", str(tmp_path / "runs"), "--no-mail", "--no-archive",
         "--testbed-file", os.path.join(ROOT, "examples", "testbed.yaml")],
        env=dict(os.environ, PYTHONPATH=STAGE), capture_output=True, text=True, timeout=300)
    assert "Run directory: " in result.stdout, result.stdout + result.stderr
    run_dir = re.search(r"^Run directory: (.*)$", result.stdout, re.M).group(1)
    assert result.stdout.endswith("\nPro Tip\n-------\n   Try the following command to view your logs:\n"
                                  "       halvo logs view\n\n")
    joblog = open(os.path.join(run_dir, "JobLog.nightly")).read()
    for name in ("one", "two"):
        tasklog = open(os.path.join(run_dir, "TaskLog." + name)).read()
        assert "Starting task execution: %s" % name in joblog and "halvo.brevin" not in tasklog
        assert tasklog.count("script says hi") == 1
    assert "script says hi" not in joblog
    assert "Job finished. Wrapping up..." not in joblog
