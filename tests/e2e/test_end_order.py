"""The end of a run writes what the user would lose first: the result files, the rerun file
and the archive are there before the mail goes out, so a run stopped during the mail (a
container's stop: SIGTERM, then SIGKILL 10 s later; or a second signal, the fast exit) keeps them. Real runs, a real relay."""
import os
import select
import signal
import socket
import subprocess
import sys
import time
import zipfile

import pytest

from test_command_line import EXAMPLES
from test_run_outcomes import job_file

PASSING = os.path.join(EXAMPLES, "scripts", "passing.py")
CONFIG = """\
email:
  subject: "end order {runtime.job.name}"
  smtp:
    host: 127.0.0.1
    port: %d
    timeout: 120
report:
  xml: True
"""


@pytest.mark.parametrize("stop", ["SIGTERM, SIGKILL 10 s later", "SIGTERM twice"])
def test_a_run_stopped_during_the_mail_keeps_its_files(tmp_path, stop):
    # A relay that takes the connection and never says a word.
    relay = socket.socket()
    relay.bind(("127.0.0.1", 0))
    relay.listen(8)
    config = tmp_path / "config.yaml"
    config.write_text(CONFIG % relay.getsockname()[1])
    runs, archives = tmp_path / "runs", tmp_path / "archives"
    job = job_file(tmp_path, "run(%r, taskid='one')" % PASSING)
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    environment["PYTHONPATH"] = os.environ["BREVIN_STAGE"]
    process = subprocess.Popen(
        [sys.executable, "-m", "halvo.cli.main", "run", "job", job, "--halvo-configuration", str(config),
         "--runs-dir", str(runs), "--archive-dir", str(archives), "--mail-to", "ops@example.test"],
        env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert select.select([relay], [], [], 120)[0], "the run never tried to send its mail"
        held, _ = relay.accept()
        process.send_signal(signal.SIGTERM)
        if stop == "SIGTERM twice":
            time.sleep(1.5)  # a second or more later: the fast exit
            process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)  # what a container's stop does after its grace
            process.wait(timeout=30)
        held.close()
    finally:
        relay.close()
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)

    (run_dir,) = runs.glob("run.*")
    assert {"results.json", "ResultsReport.xml", "rerun.results"} <= set(os.listdir(run_dir))
    (archive,) = archives.glob("*.zip")
    with zipfile.ZipFile(archive) as zipped:
        assert {"results.json", "ResultsReport.xml", "rerun.results"} <= set(zipped.namelist())
