"""Per-task cost of a job run, against a bare fork/join baseline in the same interpreter.

Runs a job of N trivial tasks through `halvo run job` (shipped configuration
plus the example override), sequentially and 8 at a time, and prints:
  - per-task cost and its ratio to the baseline (forking and joining N children that do nothing)
  - the throughput of 8 at a time relative to sequential
  - the job process's peak memory and its growth per task from the smallest to the largest N

Usage: ./dev build && .venv/bin/python benchmarks/task_overhead.py [N ...]   (default: 100 1000)
"""
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIG = os.path.join(ROOT, "examples", "halvo_config.yaml")

SCRIPT = '''
from halvo import qintal


class Trivial(qintal.Testcase):
    @qintal.test
    def nothing(self):
        pass
'''

JOB = '''
import json, os, resource, time
from halvo.brevin import Task

N = {n}
PARALLEL = {parallel}
SCRIPT = {script!r}


def main(runtime):
    started = time.perf_counter()
    running = []
    for i in range(N):
        task = Task(SCRIPT, taskid="t%d" % i)
        task.start()
        running.append(task)
        if len(running) >= PARALLEL:
            running.pop(0).wait()
    for task in running:
        task.wait()
    elapsed = time.perf_counter() - started
    with open({out!r}, "w") as stream:
        json.dump({{"elapsed": elapsed,
                    "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                    "passed": sum(1 for t in runtime.tasks if str(t.result) == "passed")}}, stream)
'''


def _noop():
    pass


def baseline(n):
    ctx = multiprocessing.get_context("fork")
    started = time.perf_counter()
    for _ in range(n):
        child = ctx.Process(target=_noop)
        child.start()
        child.join()
    return (time.perf_counter() - started) / n


def job_run(workdir, n, parallel):
    script = os.path.join(workdir, "trivial.py")
    with open(script, "w") as stream:
        stream.write(SCRIPT)
    out = os.path.join(workdir, "figures-%d-%d.json" % (n, parallel))
    jobfile = os.path.join(workdir, "bench_%d_%d.py" % (n, parallel))
    with open(jobfile, "w") as stream:
        stream.write(JOB.format(n=n, parallel=parallel, script=script, out=out))
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "build", "stage"))
    command = [sys.executable, "-m", "halvo.cli.main", "run", "job", jobfile, "--halvo-configuration", CONFIG,
               "--runs-dir", os.path.join(workdir, "runs"), "--no-mail", "--no-archive", "--loglevel", "WARNING"]
    subprocess.run(command, env=env, check=False, stdout=subprocess.DEVNULL)
    with open(out) as stream:
        figures = json.load(stream)
    if figures["passed"] != n:
        raise SystemExit("only %d of %d tasks passed" % (figures["passed"], n))
    return figures


def main(sizes):
    print("cores: %d" % os.cpu_count())
    memory = {}
    with tempfile.TemporaryDirectory() as workdir:
        for n in sizes:
            base = baseline(n)
            seq = job_run(workdir, n, 1)
            par = job_run(workdir, n, 8)
            per_task = seq["elapsed"] / n
            print("N=%d  baseline fork+join: %.2f ms/child" % (n, base * 1000))
            print("      sequential: %.2f ms/task (%.2fx baseline), peak memory %d KB"
                  % (per_task * 1000, per_task / base, seq["maxrss_kb"]))
            print("      8 at a time: %.2f ms/task, throughput %.2fx sequential, peak memory %d KB"
                  % (par["elapsed"] / n * 1000, seq["elapsed"] / par["elapsed"], par["maxrss_kb"]))
            memory[n] = seq["maxrss_kb"]
    if len(memory) > 1:
        small, large = min(memory), max(memory)
        growth = (memory[large] - memory[small]) / (large - small)
        print("peak memory growth: %.1f KB per task (N=%d -> N=%d)" % (growth, small, large))


if __name__ == "__main__":
    main([int(arg) for arg in sys.argv[1:]] or [100, 1000])
