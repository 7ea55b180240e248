"""Short commands run by a test that keeps many helpers alive, in a task beside plain Python.

A task process reaps the orphans of its tree that end (no code of the task waits
for them), and must not make a test that keeps many children alive pay for them
on every child's end. Timed in the same run: --runs short commands
(`subprocess.run`) while --alive helpers (`sleep`) run, once in a plain Python
process (the baseline) and once in the test script of a task inside a real
`halvo run job`; each figure is the best of --reps.

Usage: ./dev build && .venv/bin/python benchmarks/task_children.py [--alive 200] [--runs 300] [--reps 3]
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CONFIG = os.path.join(ROOT, "examples", "halvo_config.yaml")

MEASURE = '''
import subprocess, time


def measure(alive, runs, out):
    helpers = [subprocess.Popen(["sleep", "600"]) for _ in range(alive)]
    begin = time.perf_counter()
    for _ in range(runs):
        subprocess.run(["true"], check=True)
    took = time.perf_counter() - begin
    for helper in helpers:
        helper.kill()
        helper.wait()
    with open(out, "w") as written:
        written.write(repr(took))
'''

SCRIPT = '''
from halvo import qintal
from measure import measure


class Children(qintal.Testcase):
    @qintal.test
    def run_many(self, alive, runs, out):
        measure(alive, runs, out)
'''

JOB = '''
from halvo.brevin import run


def main():
    run({script!r}, alive={alive}, runs={runs}, out={out!r})
'''


def timed(work, alive, runs, in_task):
    out = os.path.join(work, "took")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "build", "stage"), work]))
    if in_task:
        job = os.path.join(work, "children_job.py")
        with open(job, "w") as written:
            written.write(JOB.format(script=os.path.join(work, "children.py"), alive=alive, runs=runs, out=out))
        command = [sys.executable, "-m", "halvo.cli.main", "run", "job", job, "--halvo-configuration", CONFIG,
                   "--runs-dir", os.path.join(work, "runs"), "--no-mail", "--no-archive"]
    else:
        command = [sys.executable, "-c", "from measure import measure; measure(%d, %d, %r)" % (alive, runs, out)]
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600, check=True)
    with open(out) as took:
        return float(took.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--alive", type=int, default=200, help="helpers kept alive while the commands run")
    parser.add_argument("--runs", type=int, default=300, help="short commands timed")
    parser.add_argument("--reps", type=int, default=3, help="runs of each figure; the best counts")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        for name, text in (("measure.py", MEASURE), ("children.py", SCRIPT)):
            with open(os.path.join(work, name), "w") as written:
                written.write(text)
        print("%d short commands, %d helpers alive; best of %d" % (args.runs, args.alive, args.reps))
        print("%8s %18s %18s %8s" % ("helpers", "plain Python (s)", "in a task (s)", "ratio"))
        for alive in sorted({0, args.alive}):
            plain = min(timed(work, alive, args.runs, False) for _ in range(args.reps))
            task = min(timed(work, alive, args.runs, True) for _ in range(args.reps))
            print("%8d %18.3f %18.3f %7.2fx" % (alive, plain, task, task / plain))


if __name__ == "__main__":
    main()
