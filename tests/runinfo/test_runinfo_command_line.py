"""A build-server run from the command line: BrennixVorlith with both run-information plugins."""
import json
import os
import subprocess
import sys
import tempfile
import zipfile

import pytest
import yaml

for needed in ("halvo.brevin.config.defaults", "halvo.brevin.reporter.orv", "halvo.brevin.email"):
    pytest.importorskip(needed, reason="a command-line run needs %s in the build" % needed)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")

SCRIPT = '''
import json, os

import halvo.brevin
from halvo import qintal


class Progress(qintal.Testcase):
    @qintal.test
    def writes_progress(self):
        run_dir = halvo.brevin.runtime.directory
        folder = os.path.join(run_dir, "taskresults")
        with open(os.path.join(folder, "progress.txt"), "w") as stream:
            stream.write("halfway\\n")
        link = os.path.join(os.path.dirname(run_dir), "ci_job")
        with open(WITNESS, "w") as stream:
            json.dump({"run_dir": run_dir, "link": os.readlink(link),
                       "results": os.listdir(folder)}, stream)
'''


@pytest.fixture
def build_server_job(tmp_path):
    config = yaml.safe_load(open(os.path.join(EXAMPLES, "halvo_config.yaml")))
    config.setdefault("plugins", {})
    config["plugins"].setdefault("VorlithSymlinkPlugin", {})["enabled"] = True
    config["plugins"].setdefault("TaskResultsPlugin", {})["enabled"] = True
    config["components"] = {"vorlith": {"class": "halvo.brevin.vorlith.brennix.BrennixVorlith"}}
    override = tmp_path / "ci.yaml"
    override.write_text(yaml.safe_dump(config))
    script = tmp_path / "progress.py"
    script.write_text("WITNESS = %r\n" % str(tmp_path / "witness.json") + SCRIPT)
    job = tmp_path / "ci_job.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n    run(%r, taskid='progress')\n" % str(script))
    return str(job), str(override)


@pytest.mark.parametrize("legacy", [False, True])
def test_build_server_run_leaves_only_the_named_archive(build_server_job, tmp_path, legacy):
    job, override = build_server_job
    archive = tmp_path / "ci" / "job.zip"
    if legacy:
        args = ["-halvo_configuration", override, "-no_mail", "-archive_file", str(archive)]
        command = ["-c", "from halvo.cli.main import legacy_main, _exit; _exit(legacy_main())", job]
    else:
        args = ["--halvo-configuration", override, "--no-mail", "--archive-file", str(archive)]
        command = ["-m", "halvo.cli.main", "run", "job", job]
    stage = os.environ["BREVIN_STAGE"]
    result = subprocess.run([sys.executable] + command + args, cwd=tmp_path, capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=stage), timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr

    seen = json.loads((tmp_path / "witness.json").read_text())
    run_dir = seen["run_dir"]
    assert os.path.dirname(os.path.dirname(run_dir)) == tempfile.gettempdir()
    assert os.path.basename(os.path.dirname(run_dir)).startswith("brevin_")
    assert seen["link"] == run_dir and seen["results"] == ["progress.txt"]  # seen from the task process
    assert "Run directory: %s" % run_dir in result.stdout
    assert not os.path.exists(os.path.dirname(run_dir))  # the whole temporary directory went
    with zipfile.ZipFile(archive) as zipped:
        names = zipped.namelist()
    assert "console.log" in names
    assert not any("taskresults" in name for name in names)  # removed before the archive was made
