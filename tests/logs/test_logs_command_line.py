"""A whole run through the command line with the default log plugins on
(needs the reporter, mail and default-configuration modules in the build)."""
import os
import re
import socket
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


CONSOLE_SCRIPT = """#!%s
import re
import socket
import sys
from halvo.cli.launch import %s
if __name__ == "__main__":
    sys.argv[0] = re.sub(r"(-script\\.pyw|\\.exe)?$", "", sys.argv[0])
    sys.exit(%s())
"""


def install_commands(folder):
    """`halvo` and `brevin` as installing the package writes them: console scripts side by side."""
    folder.mkdir()
    for name in ("halvo", "brevin"):
        (folder / name).write_text(CONSOLE_SCRIPT % (sys.executable, name, name))
        (folder / name).chmod(0o755)
    return folder


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("launcher", ["bin/halvo", "installed halvo", "installed brevin"])
def test_live_viewer_runs_from_a_command_called_by_its_full_path(tmp_path, launcher):
    config = tmp_path / "config.yaml"
    config.write_text("plugins:\n" + "".join("  %s: {enabled: False}\n" % name for name in OTHERS))
    port = free_port()
    job = tmp_path / "watched.py"
    marker = tmp_path / "viewer-answered"
    # The job file runs only when the viewer started; it waits until it listens.
    job.write_text("import socket, time\n"
                   "def main():\n"
                   "    deadline = time.monotonic() + 30\n"
                   "    while True:\n"
                   "        try:\n"
                   "            socket.create_connection(('127.0.0.1', %d), timeout=1).close()\n"
                   "            break\n"
                   "        except OSError:\n"
                   "            if time.monotonic() > deadline:\n"
                   "                raise\n"
                   "            time.sleep(0.05)\n"
                   "    open(%r, 'w').close()\n" % (port, str(marker)))
    options = ["--halvo-configuration", str(config), "--runs-dir", str(tmp_path / "runs"), "--no-mail",
               "--no-archive", "--testbed-file", os.path.join(ROOT, "examples", "testbed.yaml"),
               "--liveview", "--liveview-host", "127.0.0.1", "--liveview-port", str(port)]
    if launcher == "bin/halvo":
        command = [os.path.join(ROOT, "bin", "halvo"), "run", "job", str(job)] + options
    elif launcher == "installed halvo":
        command = [str(install_commands(tmp_path / "scripts") / "halvo"), "run", "job", str(job)] + options
    else:
        legacy = ["-" + word[2:].replace("-", "_") if word.startswith("--") else word for word in options]
        command = [str(install_commands(tmp_path / "scripts") / "brevin"), str(job)] + legacy
    # No `halvo` anywhere on the search path the run starts with.
    env = dict(os.environ, PYTHONPATH=STAGE, PATH=os.pathsep.join(["/usr/bin", "/bin"]))
    env.pop("HALVO_CLI_STYLE", None)
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)

    assert result.returncode == 0, result.stdout + result.stderr
    assert marker.exists()
    with pytest.raises(OSError):  # the viewer ended with the run
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
