"""Stand-ins for the run's task manager, reporter and mail report.

Until the task and reporter modules exist, the run loop is driven against
these small fakes; dangling tasks are real forked processes.
"""
import argparse
import logging
import multiprocessing
import textwrap
from types import SimpleNamespace

from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.stages import PluginStage
from halvo.datastructures import OrderableDict

LOGGER = "halvo.brevin.job"
DASHES = "-" * 80

_fork = multiprocessing.get_context("fork")


class ForkedTask(_fork.Process):
    """A task whose process only sleeps: what a job file forgot to wait for."""

    def __init__(self, taskid, testscript, error=None):
        super().__init__(target=_sleep, name=taskid)
        self.taskid = taskid
        self.testscript = testscript
        self.error = error


def _sleep():
    import time

    time.sleep(60)


class Tasks:
    """The task manager's view the run loop reads: active, errors, terminate."""

    def __init__(self, events):
        self.events = events
        self.registered = []
        self.terminate_error = None

    def spawn(self, taskid, testscript):
        task = ForkedTask(taskid, testscript)
        self.registered.append(task)
        task.start()
        return task

    def failed(self, taskid, error):
        # A task that ended with an error: never running any more.
        task = SimpleNamespace(taskid=taskid, name=taskid, testscript="/scripts/%s.py" % taskid, error=error,
                               pid=None, is_alive=lambda: False)
        self.registered.append(task)
        return task

    @property
    def active(self):
        self.events.append("tasks.active")
        return tuple(t for t in self.registered if t.is_alive())

    @property
    def errors(self):
        self.events.append("tasks.errors")
        return tuple(t for t in self.registered if t.error)

    def terminate(self):
        self.events.append("tasks.terminate")
        if self.terminate_error is not None:
            raise self.terminate_error
        for task in self.registered:
            if task.pid is not None:
                task.terminate()
                task.join()

    def close(self):
        for task in self.registered:
            if task.pid is not None and task.is_alive():
                task.terminate()
                task.join()


class JobReporter:
    def __init__(self, events):
        self.events = events

    def start(self, job):
        self.events.append("reporter.start(job)" if job is job.runtime.job else "reporter.start(?)")

    def stop(self):
        self.events.append("reporter.stop()")


class Reporter:
    """The reporter component: hands out the job reporter, answers details()."""

    client = None  # plugin stages get the host's idle plugin reporter

    def __init__(self, events):
        self.events = events
        self.tree = None

    def child(self):
        self.events.append("reporter.child()")
        return JobReporter(self.events)

    def details(self):
        self.events.append("details()")
        return self.tree


class Plugins:
    """Records how the run loop calls the real plugin manager, then forwards."""

    def __init__(self, manager, events):
        self.manager = manager
        self.events = events

    def __len__(self):
        return len(self.manager)

    def _record(self, name, args, kwargs):
        stage = kwargs.get("stage")
        job = self.manager.runtime.job
        if set(kwargs) == {"stage"} and isinstance(stage, PluginStage) and args in ((job,), ()):
            self.events.append("plugins.%s(%s%s)" % (name, "job, " if args else "", stage.value))
        else:
            self.events.append("plugins.%s: unexpected call %r %r" % (name, args, kwargs))

    def run(self, *args, **kwargs):
        self._record("run", args, kwargs)
        return self.manager.run(*args, **kwargs)

    def has_errors(self, *args, **kwargs):
        self._record("has_errors", args, kwargs)
        return self.manager.has_errors(*args, **kwargs)


class StagePlugin(BasePlugin):
    """A real plugin: proves the stages ran through the plugin framework."""

    fail_pre_job = False

    def pre_job(self, job):
        self.runtime.events.append("plugin.pre_job")
        if self.fail_pre_job:
            raise ValueError("pre-job plugin broke")

    def post_job(self, job):
        self.runtime.events.append("plugin.post_job")


START = ["plugins.run(job, pre_job)", "plugin.pre_job", "reporter.child()", "reporter.start(job)",
         "plugins.has_errors(pre_job)"]
FINISH = ["reporter.stop()", "details()", "plugins.run(job, post_job)", "plugin.post_job"]
CLEAN_UP = ["tasks.active", "tasks.errors"]


class RunEnv:
    def __init__(self, runtime, tmp_path, caplog):
        self.runtime = runtime
        self.tmp_path = tmp_path
        self.caplog = caplog
        self.events = runtime.events = []
        runtime.args = argparse.Namespace(jobfile=None, job_uid=None)
        runtime.plugins.load([StagePlugin])
        self.plugin = next(iter(runtime.plugins))
        runtime.plugins = Plugins(runtime.plugins, self.events)
        runtime.reporter = Reporter(self.events)
        runtime.tasks = Tasks(self.events)
        runtime.mail_report = SimpleNamespace(contents=OrderableDict([("Brevin Report", "{runtime.job.name}")]))
        caplog.set_level(logging.INFO, LOGGER)

    def job(self, source, filename="my_job.py"):
        from halvo.brevin.job import Job

        path = self.tmp_path / filename
        path.write_text(textwrap.dedent(source))
        self.runtime.job = Job(self.runtime, str(path))
        return self.runtime.job

    @property
    def sections(self):
        return list(self.runtime.mail_report.contents.items())

    @property
    def logs(self):
        return [(r.levelname, r.getMessage()) for r in self.caplog.records if r.name == LOGGER]

    def head(self, job):
        return [("INFO", "Starting job run: %s" % job.name), ("INFO", "Vorlith directory: %s" % self.tmp_path),
                ("INFO", DASHES)]

    TAIL = [("INFO", DASHES), ("INFO", "Job finished. Wrapping up...")]

