"""The end of a big run, side by side with Robot Framework's rebot.

A job of one task of S testcases (each testcase one test section that logs a
line) runs through `halvo run job --tolvi --pagrivel` with the shipped
configuration and the example override. Printed per S:
  - the task phase (task start -> task ended, measured in the job file) and the
    end of run (task ended -> the command has exited: update of the job, every
    post-job plugin, results.json, ResultsReport.xml, servers stopped);
  - the peak memory (VmHWM) of the report server and of the job process, and its
    growth over their resident size when the task started, per section;
  - rebot (log and report) on an output.xml of S tests, each logging one line,
    made once by robot outside the timing; and the ratio end of run / rebot;
  - with --chromium: the time headless Chromium takes to load the HTML log page
    and take a screenshot of its first screen (an upper bound of its first
    paint), beside the same for rebot's log.html and for an empty page.

Set-up: robot and rebot come from benchmarks/.venv, which this script makes from
benchmarks/requirements-peers.txt when it is missing; only for --chromium:
  apt-get install -y chromium
Usage: ./dev build && .venv/bin/python benchmarks/end_of_run.py [--chromium] [S ...]   (default: 1000 20000)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from peers import peers_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIG = os.path.join(ROOT, "examples", "halvo_config.yaml")

SCRIPT = '''
import logging
from halvo import qintal

log = logging.getLogger(__name__)


def check(self):
    log.info("checked %s", type(self).__name__)


for number in range({s}):
    name = "Case%06d" % number
    globals()[name] = type(name, (qintal.Testcase,), {{"__module__": __name__, "check": qintal.test(check)}})
'''

JOB = '''
import json, time
from halvo.brevin import run


def rss(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as stream:
        for line in stream:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main(runtime):
    server = runtime.reporter.server.pid
    marks = {{"server_pid": server, "job_rss_kb": rss(__import__("os").getpid()), "server_rss_kb": rss(server),
              "task_start": time.time()}}
    with open({out!r}, "w") as stream:
        json.dump(marks, stream)
    run(testscript={script!r}, taskid="big")
    marks["task_end"] = time.time()
    with open({out!r}, "w") as stream:
        json.dump(marks, stream)
'''

def hwm_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as stream:
            for line in stream:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class PeakWatcher(threading.Thread):
    """Reads the high-water mark of the job process and, once the job names it, of the server."""

    def __init__(self, job_pid, marks_file):
        super().__init__(daemon=True)
        self.job_pid, self.marks_file = job_pid, marks_file
        self.server_pid = None
        self.peaks = {"job": 0, "server": 0}
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            if self.server_pid is None and os.path.exists(self.marks_file):
                try:
                    with open(self.marks_file) as stream:
                        self.server_pid = json.load(stream)["server_pid"]
                except (ValueError, KeyError):
                    pass
            for name, pid in (("job", self.job_pid), ("server", self.server_pid)):
                value = hwm_kb(pid) if pid else None
                if value:
                    self.peaks[name] = max(self.peaks[name], value)
            time.sleep(0.02)


def halvo_run(workdir, s):
    script = os.path.join(workdir, "cases_%d.py" % s)
    with open(script, "w") as stream:
        stream.write(SCRIPT.format(s=s))
    marks_file = os.path.join(workdir, "marks-%d.json" % s)
    jobfile = os.path.join(workdir, "end_of_run_%d.py" % s)
    with open(jobfile, "w") as stream:
        stream.write(JOB.format(out=marks_file, script=script))
    runs = os.path.join(workdir, "runs-%d" % s)
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "build", "stage"))
    command = [sys.executable, "-m", "halvo.cli.main", "run", "job", jobfile, "--halvo-configuration", CONFIG,
               "--runs-dir", runs, "--no-mail", "--no-archive", "--loglevel", "WARNING", "--tolvi", "--pagrivel"]
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    watcher = PeakWatcher(process.pid, marks_file)
    watcher.start()
    out, err = process.communicate()
    ended = time.time()
    watcher.done.set()
    watcher.join()
    with open(marks_file) as stream:
        marks = json.load(stream)
    if "task_end" not in marks or process.returncode != 0:
        sys.stderr.write(out.decode() + err.decode())
        raise SystemExit("the job of %d testcases did not pass (exit status %d)" % (s, process.returncode))
    rundir = [os.path.join(runs, d) for d in os.listdir(runs) if d.startswith("run.")][0]
    page = [f for f in os.listdir(rundir) if f.endswith(".html") and f.startswith("TaskLog.")][0]
    return {
        "task": marks["task_end"] - marks["task_start"],
        "end": ended - marks["task_end"],
        "server_peak": watcher.peaks["server"], "server_start": marks["server_rss_kb"],
        "job_peak": watcher.peaks["job"], "job_start": marks["job_rss_kb"],
        "page": os.path.join(rundir, page),
        "sizes": {name: os.path.getsize(os.path.join(rundir, name))
                  for name in ("tolvi.xml", "results.json", "ResultsReport.xml", "rerun.results", page)},
    }


def robot_output(workdir, s):
    """output.xml of s tests, each logging one line (made by robot, not timed; kept in
    benchmarks/.cache, since robot takes minutes for 100,000 tests)."""
    cache = os.path.join(ROOT, "benchmarks", ".cache")
    output = os.path.join(cache, "output-%d.xml" % s)
    if os.path.exists(output):
        return output
    os.makedirs(cache, exist_ok=True)
    suite = os.path.join(workdir, "cases_%d.robot" % s)
    with open(suite, "w") as stream:
        stream.write("*** Test Cases ***\n")
        for number in range(s):
            stream.write("Case%06d\n    Log    checked Case%06d\n" % (number, number))
    subprocess.run([peers_python(), "-m", "robot", "--output", output + ".part", "--log", "NONE", "--report", "NONE",
                    "--console", "none", suite], check=False, stdout=subprocess.DEVNULL)
    os.replace(output + ".part", output)
    return output


def rebot(workdir, output, s):
    outdir = os.path.join(workdir, "rebot-%d" % s)
    started = time.perf_counter()
    # As modules: the scripts of a venv copied from elsewhere name its first interpreter.
    subprocess.run([peers_python(), "-m", "robot.rebot", "--outputdir", outdir, "--log", "log.html",
                    "--report", "report.html", output], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started, os.path.join(outdir, "log.html")


def chromium_time(page, workdir):
    browser = shutil.which("chromium")
    if browser is None:
        return None
    shot = os.path.join(workdir, "shot.png")
    started = time.perf_counter()
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--window-size=1280,800", "--screenshot=%s" % shot, "file://" + page],
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    return time.perf_counter() - started


def main(argv):
    with_chromium = "--chromium" in argv
    sizes = [int(arg) for arg in argv if not arg.startswith("--")] or [1000, 20000]
    peers_python()
    print("cores: %d" % os.cpu_count())
    with tempfile.TemporaryDirectory() as workdir:
        empty = None
        if with_chromium:
            blank = os.path.join(workdir, "blank.html")
            with open(blank, "w") as stream:
                stream.write("<!DOCTYPE html><title>blank</title><p>blank</p>")
            empty = chromium_time(blank, workdir)
            print("chromium, empty page: %s" % ("%.2f s" % empty if empty is not None else "not installed"))
        for s in sizes:
            figures = halvo_run(workdir, s)
            print("S=%d  task phase %.2f s, end of run %.2f s" % (s, figures["task"], figures["end"]))
            for name in ("server", "job"):
                peak, start = figures[name + "_peak"], figures[name + "_start"]
                print("      %s peak %.1f MB (%.2f KB per section over its %.1f MB at task start)"
                      % (name, peak / 1024, (peak - start) / s, start / 1024))
            print("      files: " + ", ".join("%s %.1f MB" % (k, v / 1e6) for k, v in figures["sizes"].items()))
            seconds, log_html = rebot(workdir, robot_output(workdir, s), s)
            print("      rebot (log and report): %.2f s; end of run / rebot = %.2fx"
                  % (seconds, figures["end"] / seconds))
            if with_chromium and empty is not None:
                ours = chromium_time(figures["page"], workdir)
                theirs = chromium_time(log_html, workdir)
                print("      chromium load + first screen: HTML log page %.2f s; rebot's log.html %.2f s"
                      % (ours, theirs))
            shutil.rmtree(os.path.join(workdir, "runs-%d" % s), ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
