"""Clean-up of many tasks that ignore SIGTERM, all trees at once beside one task after the other.

Each task's test script ignores SIGTERM and has a child that ignores it too, so
every tree needs the grace times and the kills. Timed in the same run, inside a
real `halvo run job`: the task manager's terminate() (every tree signalled
first, one shared grace, then the kills and the joins) and, as the baseline,
terminate() and join() of each task in turn, which is how the clean-up went
before (one grace per task, or more).

Usage: ./dev build && .venv/bin/python benchmarks/task_cleanup.py [--n 10 50]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CONFIG = os.path.join(ROOT, "examples", "halvo_config.yaml")

SCRIPT = '''
import os, signal, subprocess, sys, time
from halvo import qintal


class Deaf(qintal.Testcase):
    @qintal.test
    def hang(self, ready):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        subprocess.Popen([sys.executable, "-c",
                          "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(600)"])
        open(ready, "w").close()
        time.sleep(600)
'''

JOB = '''
import json, os, time
from halvo.brevin import Task

def main(runtime):
    tasks = [Task({script!r}, taskid="deaf%d" % n, ready=os.path.join({work!r}, "ready%d" % n))
             for n in range({n})]
    for task in tasks:
        task.start()
    for n in range({n}):
        while not os.path.exists(os.path.join({work!r}, "ready%d" % n)):
            time.sleep(0.01)
    begin = time.monotonic()
    if {together}:
        runtime.tasks.terminate()
    else:
        for task in tasks:
            task.terminate()
            task.join()
    with open(os.path.join({work!r}, "took"), "w") as out:
        json.dump(time.monotonic() - begin, out)
'''


def clean_up_time(n, together):
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "deaf.py")
        with open(script, "w") as out:
            out.write(SCRIPT)
        job = os.path.join(work, "cleanup_job.py")
        with open(job, "w") as out:
            out.write(JOB.format(script=script, work=work, n=n, together=together))
        subprocess.run([sys.executable, "-m", "halvo.cli.main", "run", "job", job, "--halvo-configuration", CONFIG,
                        "--runs-dir", os.path.join(work, "runs"), "--no-mail", "--no-archive"],
                       env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "build", "stage")),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        with open(os.path.join(work, "took")) as took:
            return json.load(took)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, nargs="+", default=[10, 20])
    args = parser.parse_args()
    print("%6s %22s %26s %8s" % ("tasks", "all at once (s)", "baseline one by one (s)", "ratio"))
    for n in args.n:
        together, one_by_one = clean_up_time(n, True), clean_up_time(n, False)
        print("%6d %22.2f %26.2f %7.1fx" % (n, together, one_by_one, one_by_one / together))


if __name__ == "__main__":
    main()
