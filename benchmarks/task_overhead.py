"""Per-task cost of a job run, side by side with pytest in the same run.

Every figure is taken from whole processes: the per-test (per-task) cost of a
runner is (time for N - time for 1) / (N - 1), each time the best of --reps
runs, so start-up and wrap-up that do not grow with N drop out, and the wrap-up
that does grow with N counts. Beside the wall-clock time it gives the CPU time
of the whole process tree (user + system of every process the run started),
which a busy machine disturbs much less. Timed in the same run:
  - brevin: `halvo run job` of N trivial tasks (shipped configuration plus the
    example override: the whole default plugin chain, logs, report server),
    sequentially and 8 at a time;
  - pytest 8.4 on N trivial tests: in-process, `--forked`, `-n 8` and
    `-n 8 --forked` (pytest-forked, pytest-xdist), from benchmarks/.venv, which
    this script makes from benchmarks/requirements-peers.txt when it is missing;
  - the floor, inside a real job process: fork + exit + wait of the job
    process, and the same child also sending one acknowledged record on a new
    report-server connection and running the harness on the trivial script.
It prints the ratios, the wrap-up time (end of the job file's main() to the
end of the process), and the job process's peak memory and its growth per
task from N to --large tasks.

Usage: ./dev build && .venv/bin/python benchmarks/task_overhead.py [--n 200] [--large 1000] [--reps 3]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

from peers import peers_python

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CONFIG = os.path.join(ROOT, "examples", "halvo_config.yaml")

SCRIPT = '''
from halvo import qintal


class Trivial(qintal.Testcase):
    @qintal.test
    def nothing(self):
        pass
'''

JOB = '''
import datetime, json, os, resource, socket, time
from halvo.brevin import Task

N = {n}
PARALLEL = {parallel}
FLOOR = {floor}
SCRIPT = {script!r}


def run_tasks():
    running = []
    for i in range(N):
        task = Task(SCRIPT, taskid="t%d" % i)
        task.start()
        running.append(task)
        if len(running) >= PARALLEL:
            running.pop(0).wait()
    for task in running:
        task.wait()


def fork_and_wait(child):
    pid = os.fork()
    if pid == 0:
        try:
            child()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)


def bare():
    pass


def record_and_harness(runtime):
    from halvo import qintal

    def child():
        # One record on a connection of its own, answered before it goes on.
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(runtime.reporter.socketpath)
        message = {{"op": "add_testsuite_extra", "pid": os.getpid(),
                    "time": datetime.datetime.now().isoformat(), "fields": {{}}}}
        sock.sendall(json.dumps(message).encode() + b"\\n")
        reply = sock.makefile("rb").readline()
        if not json.loads(reply).get("ok"):
            os._exit(3)
        qintal.Main().run(testable=SCRIPT, reporter=qintal.OrvReporter())
    return child


def per_fork(child, n):
    started = time.perf_counter()
    for _ in range(n):
        fork_and_wait(child)
    return (time.perf_counter() - started) / n


def main(runtime):
    figures = {{}}
    started = time.perf_counter()
    run_tasks()
    figures["elapsed"] = time.perf_counter() - started
    if FLOOR:
        figures["bare_fork"] = per_fork(bare, FLOOR)
        figures["floor"] = per_fork(record_and_harness(runtime), FLOOR)
    figures["maxrss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    figures["passed"] = sum(1 for t in runtime.tasks if str(t.result) == "passed")
    figures["main_end"] = time.time()
    with open({out!r}, "w") as stream:
        json.dump(figures, stream)
'''


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, **kwargs):
    """(result, wall seconds, CPU seconds of the whole process tree: every process
    of it is collected by its parent, up to this one)."""
    cpu = children_cpu()
    started = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
    ended = time.perf_counter()
    return done, ended - started, children_cpu() - cpu


def pytest_run(python, workdir, n, options):
    directory = os.path.join(workdir, "pytest-%d" % n)
    os.makedirs(directory, exist_ok=True)
    tests = os.path.join(directory, "test_trivial.py")
    if not os.path.exists(tests):
        with open(tests, "w") as stream:
            stream.writelines("def test_%d():\n    pass\n\n\n" % i for i in range(n))
        with open(os.path.join(directory, "pytest.ini"), "w") as stream:
            stream.write("[pytest]\n")
    command = [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-c", "pytest.ini"] + options + [tests]
    done, seconds, cpu = timed(command, cwd=directory)
    if done.returncode != 0:
        raise SystemExit("pytest %s failed:\n%s" % (" ".join(options), done.stderr.decode(errors="replace")))
    return {"process": seconds, "cpu": cpu}


_BYTE_COMPILED = set()


def byte_compiled(stage):
    """`stage` with the byte code of its modules, as ./dev build leaves it: a
    build staged by an older checkout may lack it, and a run that compiles its
    modules (PYTHONDONTWRITEBYTECODE keeps it from writing them) is not timed."""
    if stage not in _BYTE_COMPILED:
        subprocess.run([sys.executable, "-m", "compileall", "-q", stage], stdout=subprocess.DEVNULL, check=True)
        _BYTE_COMPILED.add(stage)
    return stage


def job_run(workdir, n, parallel, floor=0, stage=os.path.join(ROOT, "build", "stage")):
    script = os.path.join(workdir, "trivial.py")
    with open(script, "w") as stream:
        stream.write(SCRIPT)
    out = os.path.join(workdir, "figures-%d-%d.json" % (n, parallel))
    jobfile = os.path.join(workdir, "bench_%d_%d.py" % (n, parallel))
    with open(jobfile, "w") as stream:
        stream.write(JOB.format(n=n, parallel=parallel, floor=floor, script=script, out=out))
    env = dict(os.environ, PYTHONPATH=byte_compiled(stage))
    command = [sys.executable, "-m", "halvo.cli.main", "run", "job", jobfile, "--halvo-configuration", CONFIG,
               "--runs-dir", os.path.join(workdir, "runs"), "--no-mail", "--no-archive", "--loglevel", "WARNING"]
    done, seconds, cpu = timed(command, env=env)
    ended = time.time()
    try:
        with open(out) as stream:
            figures = json.load(stream)
    except OSError:
        raise SystemExit("the job of %d tasks wrote no figures (exit %d):\n%s"
                         % (n, done.returncode, done.stderr.decode(errors="replace")))
    if figures["passed"] != n:
        raise SystemExit("only %d of %d tasks passed" % (figures["passed"], n))
    figures["process"] = seconds
    figures["cpu"] = cpu
    figures["wrapup"] = ended - figures["main_end"]
    return figures


def best(runs, key):
    return min(run[key] for run in runs)


def per_item(small, large, n):
    return (large - small) / (n - 1)


def ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=200, help="tasks and tests of the side-by-side runs")
    parser.add_argument("--large", type=int, default=1000, help="tasks of the memory and wrap-up run (0: none)")
    parser.add_argument("--reps", type=int, default=3, help="runs of each figure; the best counts")
    parser.add_argument("--floor", type=int, default=200, help="forks of each floor measurement")
    args = parser.parse_args()
    n = args.n
    python = peers_python()
    print("cores: %d; per item = (best time for N=%d - best time for N=1) / %d, whole processes"
          % (os.cpu_count(), n, n - 1))

    with tempfile.TemporaryDirectory() as workdir:
        peers = {
            "pytest in-process": [],
            "pytest -n 8": ["-n", "8"],
            "pytest --forked": ["--forked"],
            "pytest -n 8 --forked": ["-n", "8", "--forked"],
        }
        figures, cpu = {}, {}

        def measure(label, run):
            # Small and large runs alternate, so a change of the machine's load hits both.
            small, large = [], []
            for _ in range(args.reps):
                small.append(run(1))
                large.append(run(n))
            figures[label] = per_item(best(small, "process"), best(large, "process"), n)
            cpu[label] = per_item(best(small, "cpu"), best(large, "cpu"), n)
            return large

        for label, options in peers.items():
            measure(label, lambda size, options=options: pytest_run(python, workdir, size, options))
        runs = {}
        for parallel in (1, 8):
            label = "brevin %d" % parallel
            runs[parallel] = measure(label, lambda size, parallel=parallel: job_run(workdir, size, parallel))
            figures[label + " in job"] = best(runs[parallel], "elapsed") / n
        floor = [job_run(workdir, 1, 1, floor=args.floor) for _ in range(args.reps)]
        bare, full = best(floor, "bare_fork"), best(floor, "floor")

        print()
        print("| runner | per test, sequential | per test, 8 at a time | CPU per test, sequential | CPU per test, 8 "
              "at a time |")
        print("| --- | --- | --- | --- | --- |")
        for label, seq, par in (("pytest in-process", "pytest in-process", "pytest -n 8"),
                                ("pytest --forked", "pytest --forked", "pytest -n 8 --forked"),
                                ("brevin `halvo run job`", "brevin 1", "brevin 8")):
            print("| %s | %s | %s | %s | %s |" % (label, ms(figures[seq]), ms(figures[par]), ms(cpu[seq]),
                                                 ms(cpu[par])))
        print()
        seq, par = figures["brevin 1"], figures["brevin 8"]
        print("floor in the job process: fork+exit+wait %s; with one acknowledged record on a new connection "
              "and the harness %s" % (ms(bare), ms(full)))
        print("brevin sequential: %.2fx pytest --forked (CPU %.2fx), %.2fx the floor, %.2fx the bare fork; "
              "task phase alone %s per task"
              % (seq / figures["pytest --forked"], cpu["brevin 1"] / cpu["pytest --forked"], seq / full, seq / bare,
                 ms(figures["brevin 1 in job"])))
        print("brevin 8 at a time: %.2fx pytest -n 8 --forked (CPU %.2fx); throughput %.2fx sequential; "
              "task phase alone %s per task"
              % (par / figures["pytest -n 8 --forked"], cpu["brevin 8"] / cpu["pytest -n 8 --forked"], seq / par,
                 ms(figures["brevin 8 in job"])))
        print("wrap-up at N=%d: %.2f s sequential, %.2f s 8 at a time; job peak memory %d KB"
              % (n, best(runs[1], "wrapup"), best(runs[8], "wrapup"), best(runs[1], "maxrss_kb")))
        if args.large > n:
            big = job_run(workdir, args.large, 8)
            growth = (big["maxrss_kb"] - best(runs[8], "maxrss_kb")) / (args.large - n)
            print("N=%d, 8 at a time: %.2f s in all, task phase %s per task, wrap-up %.2f s, peak memory %d KB "
                  "(%.2f KB per task beyond N=%d)"
                  % (args.large, big["process"], ms(big["elapsed"] / args.large), big["wrapup"],
                     big["maxrss_kb"], growth, n))


if __name__ == "__main__":
    main()
