"""Whole commands of trivial tasks, this build beside another one, alternating.

The machine's speed moves by several per cent from minute to minute, so two
builds are only compared in one run, each command of one build followed by
the same command of the other. Give the other build's staged tree (build a
checkout of the older commit with ./dev build, then pass its build/stage).

Usage: ./dev build && .venv/bin/python benchmarks/builds_side_by_side.py OTHER_STAGE [--reps 7]
"""
import argparse
import os
import statistics
import tempfile

from task_overhead import ROOT, job_run

SHAPES = ((400, 8), (200, 1))  # (tasks, at a time)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other", help="the staged tree of the build to compare with (its build/stage)")
    parser.add_argument("--reps", type=int, default=7, help="runs of each command; the median counts")
    args = parser.parse_args()
    stages = {"this build": os.path.join(ROOT, "build", "stage"), "other build": os.path.abspath(args.other)}
    times = {(label, shape): [] for label in stages for shape in SHAPES}
    cpu = {key: [] for key in times}
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(args.reps):
            for shape in SHAPES:
                for label, stage in stages.items():
                    figures = job_run(workdir, shape[0], shape[1], stage=stage)
                    times[label, shape].append(figures["process"])
                    cpu[label, shape].append(figures["cpu"])
    print("| tasks | at a time | this build | other build | ratio | CPU this | CPU other |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for shape in SHAPES:
        this, other = (statistics.median(times[label, shape]) for label in stages)
        cpu_this, cpu_other = (statistics.median(cpu[label, shape]) for label in stages)
        print("| %d | %d | %.3f s | %.3f s | %.3fx | %.2f s | %.2f s |"
              % (shape[0], shape[1], this, other, this / other, cpu_this, cpu_other))


if __name__ == "__main__":
    main()
