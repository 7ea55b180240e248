"""Where the time of one task goes: its phases, in the job process and in the task process.

A job of N trivial tasks, one after the other, through `halvo run job` with the
shipped configuration and the example override (the whole default plugin
chain, logs, report server). The job file marks the boundaries of each task's
phases with the monotonic clock and the process's minor page faults so far: in
the job process around making, starting and waiting for the task; in the task
process at the start and end of its bootstrap, of its run, of every plugin's
task stage, of the error check and of the harness. Printed: the median time of
each phase over the tasks after the first --skip, and the median page faults in
it (copy-on-write faults mostly: a forked process writes reference counts into
every object it touches). With --no-logging the job turns logging off, which
shows what the log records of a task cost.

Usage: ./dev build && .venv/bin/python benchmarks/task_phases.py [--n 150] [--skip 20] [--no-logging]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

# The same trivial script, configuration and stage as the per-task benchmark.
from task_overhead import CONFIG, ROOT, SCRIPT, byte_compiled

JOB = '''
import logging, os, resource, time
import multiprocessing.popen_fork
from halvo.brevin import Task
from halvo.brevin import main as host_main

N = {n}
SCRIPT = {script!r}
MARKS = os.open({marks!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
if {no_logging}:
    logging.disable(logging.CRITICAL)


def mark(tag):
    os.write(MARKS, b"%s %d %d %d\\n" % (tag.encode(), os.getpid(), time.perf_counter_ns(),
                                         resource.getrusage(resource.RUSAGE_SELF).ru_minflt))


def marked(cls, name, label):
    method = getattr(cls, name)

    def wrapper(self, *args, **kwargs):
        mark("+" + label)
        try:
            return method(self, *args, **kwargs)
        finally:
            mark("-" + label)
    setattr(cls, name, wrapper)


def run_stage(self, obj, stage):
    # The host manager's loop, with a mark around every plugin.
    from halvo.brevin.plugins.stages import PluginStage

    stage = PluginStage(stage)
    plugins = self._plugins if stage.is_pre else reversed(self._plugins)
    for plugin in list(plugins):
        reporter = self._reporter(plugin, obj) if host_main._may_dispatch(plugin, stage.value) else None
        label = "%s %s" % (stage.value, type(plugin).__name__)
        mark("+" + label)
        plugin.run(obj, stage, reporter)
        mark("-" + label)


def main(runtime):
    # The tasks module forks by itself, running the interpreter's fork hooks:
    # the first of them to run and the last.
    os.register_at_fork(before=lambda: mark("job: fork"), after_in_parent=lambda: mark("job: forked"),
                        after_in_child=lambda: mark("task: forked"))
    for name in ("_bootstrap", "run", "_run"):
        marked(Task, name, "task " + name)
    marked(host_main.PluginManager, "has_errors", "error check")
    marked(multiprocessing.popen_fork.Popen, "wait", "wait for the exit")
    host_main.PluginManager.run = run_stage
    for number in range(N):
        mark("job: make the task")
        task = Task(SCRIPT, taskid="t%d" % number)
        mark("job: start it")
        task.start()
        mark("job: wait")
        task.wait()
        mark("job: waited")
'''


# A step between two marks of the task process belongs to the phase named for
# the mark it starts at (a plugin stage takes every step from its first plugin
# to its last); the job process's steps and the two that cross from one process
# to the other are named below.
TASK_PHASES = [
    ("task: forked", "task process: from the fork to its bootstrap"),
    ("+task _bootstrap", "task process: bootstrap (multiprocessing's, signal handlers)"),
    ("+task run", "task process: run up to the first plugin (three log records)"),
    ("+pre_task", "pre-task stage (16 plugins)"),
    ("-pre_task", "pre-task stage (16 plugins)"),
    ("+error check", "error check after the pre-task stage"),
    ("-error check", "error check after the pre-task stage"),
    ("+task _run", "harness (script, six report records, four log records)"),
    ("-task _run", "post-task stage (16 plugins)"),
    ("+post_task", "post-task stage (16 plugins)"),
    ("-post_task", "post-task stage (16 plugins)"),
    ("-task run", "task process: end of run and bootstrap"),
]
JOB_STEPS = {
    ("job: make the task", "job: start it"): "job process: make the Task",
    ("job: start it", "job: fork"): "job process: start it, up to the fork",
    ("job: fork", "job: forked"): "job process: the fork",
    ("job: forked", "job: wait"): "job process: start it, after the fork",
    ("job: wait", "+wait for the exit"): "job process: wait, then the outcome",
    ("-wait for the exit", "job: waited"): "job process: wait, then the outcome",
}
FIRST_LINE = "fork -> the task process returns from it (CPython's after-fork hooks)"
EXIT = "the task process's exit -> the job's wait returns"
BIG_PLUGIN = 0.1  # ms: a plugin's own step this long is listed under its stage


def task_phase(tag):
    for prefix, phase in TASK_PHASES:
        if tag.startswith(prefix):
            return phase
    raise ValueError("no phase for the mark %r" % tag)


def read_marks(path, skip):
    """Per task: (marks of the job process, marks of the task process), each (tag, ns, faults) in order."""
    tasks = []
    with open(path) as stream:
        for line in stream:
            tag, pid, nanoseconds, faults = line.rsplit(None, 3)
            if tag == "job: make the task":
                tasks.append((pid, [], []))
            if tasks:
                job_pid, job, task = tasks[-1]
                (job if pid == job_pid else task).append((tag, int(nanoseconds), int(faults)))
    return [(job, task) for _, job, task in tasks[skip:]]


def phases(path, skip):
    """Rows (label, median ms, median page faults or None) of a task's phases in
    their order, each big plugin step under its stage, and the count of tasks."""
    tasks = read_marks(path, skip)
    order, samples = [], {}

    def add(label, milliseconds, faults):
        if label not in samples:
            order.append(label)
            samples[label] = ([], [])
        samples[label][0].append(milliseconds)
        if faults is not None:
            samples[label][1].append(faults)

    for job, task in tasks:
        sums = {}

        def step(label, first, then, one_process=True):
            total = sums.setdefault(label, [0.0, 0 if one_process else None])
            total[0] += (then[1] - first[1]) / 1e6
            if one_process:
                total[1] += then[2] - first[2]

        marks = dict((tag, (tag, ns, faults)) for tag, ns, faults in job)
        for (first, then), label in JOB_STEPS.items():
            if label not in sums:
                sums[label] = [0.0, 0]
            step(label, marks[first], marks[then])
        step(FIRST_LINE, marks["job: fork"], task[0], one_process=False)
        for first, then in zip(task, task[1:]):
            phase = task_phase(first[0])
            sums.setdefault(phase, [0.0, 0])
            if first[0][1:] == then[0][1:] and first[0][0] + then[0][0] == "+-" and "_task " in first[0]:
                step("    of which %s" % first[0][1:], first, then)
            step(phase, first, then)
        step(EXIT, task[-1], marks["-wait for the exit"], one_process=False)
        step("a task in all (job process: made -> waited)", marks["job: make the task"], marks["job: waited"])
        for label, (milliseconds, faults) in sums.items():
            add(label, milliseconds, faults)
    rows = []
    for label in order:
        times, faults = samples[label]
        milliseconds = statistics.median(times)
        if label.startswith(" ") and milliseconds < BIG_PLUGIN:
            continue
        rows.append((label, milliseconds, statistics.median(faults) if faults else None))
    return rows, len(tasks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=150, help="tasks of the job")
    parser.add_argument("--skip", type=int, default=20, help="first tasks left out of the medians")
    parser.add_argument("--no-logging", action="store_true", help="turn logging off in the job")
    parser.add_argument("--stage", default=os.path.join(ROOT, "build", "stage"),
                        help="the staged tree to time (another build's, to compare)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        script = os.path.join(workdir, "trivial.py")
        with open(script, "w") as stream:
            stream.write(SCRIPT)
        marks = os.path.join(workdir, "marks")
        jobfile = os.path.join(workdir, "phases.py")
        with open(jobfile, "w") as stream:
            stream.write(JOB.format(n=args.n, script=script, marks=marks, no_logging=args.no_logging))
        env = dict(os.environ, PYTHONPATH=byte_compiled(args.stage))
        command = [sys.executable, "-m", "halvo.cli.main", "run", "job", jobfile, "--halvo-configuration", CONFIG,
                   "--runs-dir", os.path.join(workdir, "runs"), "--no-mail", "--no-archive", "--loglevel", "WARNING"]
        done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise SystemExit("the job failed (exit %d):\n%s" % (done.returncode, done.stderr.decode(errors="replace")))
        rows, counted = phases(marks, args.skip)
    print("medians over %d tasks%s; the job process and the task process run at once, so the phases overlap; "
          "page faults only where a phase lies in one process"
          % (counted, ", logging off" if args.no_logging else ""))
    print()
    print("| phase | ms | page faults |")
    print("| --- | --- | --- |")
    for label, milliseconds, faults in rows:
        print("| %s | %.3f | %s |" % (label, milliseconds, "" if faults is None else "%d" % faults))


if __name__ == "__main__":
    main()
