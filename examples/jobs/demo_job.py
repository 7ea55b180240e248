"""Example job: tasks in sequence and in parallel, with every kind of outcome."""
import os

from halvo.brevin import Task, run

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts")


def script(name):
    return os.path.join(SCRIPTS, name)


def main(runtime):
    # One after the other: run() starts a task and waits for its result.
    run(testscript=script("passing.py"), taskid="passing", greeting="hello")
    run(testscript=script("failing.py"), taskid="failing")

    # Side by side: start both, then wait for both.
    parallel = [Task(script("erroring.py"), taskid="erroring"),
                Task(script("passing.py"), taskid="passing_again", greeting="again")]
    for task in parallel:
        task.start()
    for task in parallel:
        task.wait()

    runtime.job.report.contents["Notes"] = "Tasks of {runtime.job.name}: {runtime.tasks.count}"

    # A task over its time limit is terminated with its child processes, and
    # wait() raises TimeoutError into the job file, which the run records.
    run(testscript=script("overrun.py"), taskid="overrun", max_runtime=2)
