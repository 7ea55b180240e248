"""The three report plugins in the post-job stage of a real job run: real tasks,
the real report server's result tree, real task log slices."""
import argparse
import html
import logging
import os
import re
import resource
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

from halvo.brevin.email import TextEmailReport
from halvo.brevin.job import Job
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.pagrivel import PagrivelPlugin
from halvo.brevin.plugins.replay import ReplayPlugin
from halvo.brevin.plugins.tolvi import TolviPlugin
from halvo.brevin.reporter.orv import OrvReporter
from halvo.brevin.tasks import TaskManager
from halvo.brevin.vorlith import Vorlith

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples", "scripts")


class TaskLogTo(BasePlugin):
    """Routes each task process's records into a task log file of its own."""

    def pre_task(self, task):
        from halvo.log import managed_handlers

        root = logging.getLogger()
        root.setLevel(logging.INFO)
        root.addHandler(managed_handlers.tasklog)
        managed_handlers.tasklog.changeFile(os.path.join(self.runtime.directory, "TaskLog." + task.taskid))


@pytest.fixture
def job_runtime(runtime, monkeypatch):
    for name in list(os.environ):
        if "_REQUEST_ID" in name:
            monkeypatch.delenv(name)
    monkeypatch.setenv("DEMO_REQUEST_ID", "req-42")
    monkeypatch.setenv("meta", "qzv_sanity=s1 ignored=x")
    runtime.vorlith = Vorlith(runtime, vorlith_dir=runtime.directory, no_archive=True)
    runtime.tasks = TaskManager(runtime)
    runtime.mail_report = TextEmailReport(runtime)
    yield runtime
    runtime.tasks.terminate()
    if runtime.reporter is not None:
        runtime.reporter.stop()


@pytest.mark.parametrize("legacy, form", [
    (True, ["-tolvi", "-tolvi_dir", "{tolvi}", "-pagrivel", "{page}"]),
    (False, ["--tolvi", "{tolvi}", "--pagrivel", "{page}"]),
])
def test_reports_of_a_job_run(job_runtime, tmp_path_factory, argv, legacy, form):
    out = tmp_path_factory.mktemp("out")
    options = [part.format(tolvi=out / "tolvi", page=out / "page") for part in form]
    parser = argparse.ArgumentParser()
    for plugin_class in (TolviPlugin, PagrivelPlugin):
        plugin_class.configure_parser(parser, legacy_cli=legacy)
    job_runtime.args = parser.parse_args(options)
    for dest in ("jobfile", "job_uid", "image", "release", "branch", "meta", "source_id"):
        setattr(job_runtime.args, dest, None)
    job_runtime.args.no_xml_report = True
    job_runtime.legacy_cli = legacy
    job_runtime.reporter = OrvReporter(job_runtime)
    job_runtime.reporter.start()
    argv("halvo", *options)
    job_runtime.plugins.load([TaskLogTo, TolviPlugin, PagrivelPlugin, ReplayPlugin])

    jobfile = out / "nightly.py"
    jobfile.write_text(textwrap.dedent("""
        from halvo.brevin import run

        def main():
            run(%r, taskid="failing")
            run(%r, taskid="odd<&>")
    """ % (os.path.join(EXAMPLES, "failing.py"), os.path.join(HERE, "scripts", "markup.py"))))
    job = Job(job_runtime, jobfile=str(jobfile))
    job_runtime.job = job
    job.run()
    assert not job_runtime.plugins.has_errors()
    directory = job_runtime.directory

    # JUnit XML: one suite per task, one case per testcase, copied as asked.
    root = ET.parse(os.path.join(directory, "tolvi.xml")).getroot()
    cases = {suite.get("name"): [(c.get("name"), [(e.tag, e.get("message")) for e in c
                                                  if e.tag in ("failure", "error", "skipped")])
                                 for c in suite.findall("testcase")]
             for suite in root.findall("testsuite")}
    assert cases == {"1_failing.py": [("001_Interfaces", [("failure", "Test failed")]), ("002_Routes", [])],
                     "2_markup.py": [("001_Markup", []), ("002_Later", [("skipped", "Test skipped")])]}
    for name in ("tolvi.xml", "report.html"):
        assert (out / "tolvi" / name).read_bytes() == open(os.path.join(directory, name), "rb").read()
    with open(os.path.join(directory, "report.html")) as summary:
        text = summary.read()
    assert "nightly (P: 2, Px: 0," in text and "F: 1," in text and "S: 1, B: 0," in text
    assert "<b>Success Rate</b>: 50.00%" in text

    # HTML page: each test section's own slice of its task log, escaped.
    page = (out / "page" / "TaskLog.nightly.html").read_text(encoding="utf-8")
    with open(os.path.join(directory, "TaskLog.nightly.html"), encoding="utf-8") as own:
        assert own.read() == page
    # The cases as the page's script makes them markup from their blocks.
    blocks = re.findall(r'<pre class="log" style="height: \d+px">(.*?)</pre>', page.replace("<\\/", "</"), re.S)
    assert len(blocks) == 4
    assert "eth1 is down" in blocks[0] and "eth1 is down" not in blocks[1]
    assert "Starting TestSection all_up" in blocks[0] and "default_route" not in blocks[0]
    assert "&lt;script&gt;alert(" in blocks[2] and "<script>alert(" not in page and "odd&lt;&amp;&gt;" in page
    assert "<script>alert('x')</script> & café" in html.unescape(blocks[2])
    assert "not today" in blocks[3]

    # Replay: the extras reached the report server's test suite.
    assert job.details().extra == {"request_id": "req-42", "backend": "demo", "suite_id": "s1"}


def test_html_log_page_of_more_task_logs_than_the_process_may_open(tmp_path):
    tasks = 80
    job = tmp_path / "many.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n    for number in range(%d):\n"
                   "        run(%r, taskid='t%%03d' %% number)\n" % (tasks, os.path.join(EXAMPLES, "passing.py")))
    environment = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"])
    environment.pop("PYTHONUNBUFFERED", None)
    config = os.path.join(os.path.dirname(EXAMPLES), "halvo_config.yaml")
    command = [sys.executable, "-m", "halvo.cli.main", "run", "job", str(job), "--halvo-configuration", config,
               "--runs-dir", str(tmp_path / "runs"), "--no-mail", "--no-archive", "--pagrivel"]

    def few_files():  # the limit of the command alone
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    result = subprocess.run(command, env=environment, preexec_fn=few_files, capture_output=True, text=True,
                            timeout=300)

    assert result.returncode == 0, result.stdout + result.stderr
    [page] = [line.split(": ", 1)[1] for line in result.stdout.splitlines() if line.startswith("HTML log page: ")]
    with open(page, encoding="utf-8") as stream:
        text = stream.read()
    assert text.count("greeting: hello") == tasks  # a slice of every task's own log
