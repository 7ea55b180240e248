"""The plugin wired in by the default configuration, through the halvo command."""
import os
import subprocess
import sys

import pytest
import yaml

pytest.importorskip("halvo.brevin.config.defaults")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")


def halvo(*args, legacy=False):
    stage = os.environ["BREVIN_STAGE"]
    env = dict(os.environ, PYTHONPATH=stage)
    if legacy:
        env["HALVO_CLI_STYLE"] = "legacy"
    result = subprocess.run([sys.executable, "-m", "halvo.cli.main", "run", "job"] + list(args), env=env,
                            capture_output=True, text=True, timeout=300)
    for line in result.stdout.splitlines():
        if line.startswith("Run directory: "):
            return result, line[len("Run directory: "):]
    raise AssertionError("no run directory printed:\n%s\n%s" % (result.stdout, result.stderr))


@pytest.fixture
def override(tmp_path):
    # The example override switches off the plugins a checkout may lack; this one keeps ours on.
    with open(os.path.join(ROOT, "examples", "halvo_config.yaml")) as stream:
        config = yaml.safe_load(stream) or {}
    config.setdefault("plugins", {})["RerunPlugin"] = {"enabled": True}
    path = tmp_path / "override.yaml"
    path.write_text(yaml.safe_dump(config))
    return str(path)


def test_rerun_through_the_command_line(tmp_path, override):
    job = tmp_path / "nightly.py"
    job.write_text("from halvo.brevin import run\n"
                   "def main():\n"
                   "    run(%r, taskid='mixed')\n"
                   "    run(%r, taskid='green')\n"
                   % (os.path.join(SCRIPTS, "mixed_results.py"), os.path.join(SCRIPTS, "all_pass.py")))
    first, first_dir = halvo(str(job), "--halvo-configuration", override, "--runs-dir", str(tmp_path / "runs"),
                             "--no-mail", "--no-archive")
    assert first.returncode == 1, first.stdout + first.stderr
    assert "Tasks: 2 (1 failed, 1 passed)" in first.stdout
    rerun_file = os.path.join(first_dir, "rerun.results")
    assert list(yaml.safe_load(open(rerun_file))) == ["green", "mixed"]

    second, second_dir = halvo(str(job), "-halvo_configuration", override, "-runs_dir", str(tmp_path / "runs"),
                               "-no_mail", "-no_archive", "-rerun_file", rerun_file, legacy=True)
    assert second.returncode == 1, second.stdout + second.stderr
    assert "Tasks: 1 (1 failed)" in second.stdout
    report = yaml.safe_load(open(os.path.join(second_dir, "rerun.results")))
    assert report == {"mixed": {
        "testscript": os.path.join(SCRIPTS, "mixed_results.py"),
        "commonSetup": {"name": "common_setup", "result": "PASSED"},
        "testcases": [{"name": "FlakyLink", "result": "FAILED"}],
        "commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
    }}
    job_log = open(os.path.join(second_dir, "JobLog.nightly")).read()
    assert "green does not meet rerun conditions. Therefore, it will be skipped." in job_log
