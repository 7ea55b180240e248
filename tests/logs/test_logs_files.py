"""Task and job log files, written by real forked task processes."""
import inspect
import logging
import os
import re
import warnings
from types import SimpleNamespace

import pytest

from halvo.brevin.main import _IdleReporter
from halvo.brevin.plugins import logs
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.logs import JobLogPlugin, LiveviewPlugin, LogWarnings, TaskLogPlugin
from halvo.brevin.plugins.stages import PluginStage
from halvo.brevin.tasks import TaskManager
from halvo.log import managed_handlers
from halvo.results import Blocked, Passed

def read(path):
    return open(path, encoding="utf-8").read() if os.path.exists(path) else ""


SCRIPT = os.path.abspath(__file__)  # the harness logs; the script itself is never run


class Client:
    def __getattr__(self, name):
        return lambda **fields: None


class Reporter:
    client = Client()

    def plugin(self, plugin, obj):
        return _IdleReporter()


@pytest.fixture
def job_runtime(runtime, log_state):
    runtime.tasks = TaskManager(runtime)
    runtime.job = SimpleNamespace(name="nightly", testbed=None, rerun_dict=None)
    runtime.reporter = Reporter()
    yield runtime
    runtime.tasks.terminate()


def run_job(runtime, plugins, tasks, disabled=()):
    """The job's stages around tasks that run at the same time."""
    runtime.plugins.load(plugins)
    for plugin in runtime.plugins:
        plugin.enabled = type(plugin) not in disabled
    job = runtime.job
    runtime.plugins.run(job, stage=PluginStage.pre_job)
    logging.getLogger("halvo.brevin.job").info("job record before the tasks")
    started = [runtime.tasks.Task(SCRIPT, taskid=taskid, test_harness="logs_harness", **kwargs)
               for taskid, kwargs in tasks]
    for task in started:
        task.start()
    for task in started:
        task.wait(60)
        assert task.exitcode == 0
    runtime.plugins.run(job, stage=PluginStage.post_job)
    logging.getLogger("halvo.brevin.job").info("job record after the post-job stage")
    return started


def test_module_shape():
    assert logs.__brevin_infra__ is True
    assert logs.managed_handlers is managed_handlers and logs.TaskLogHandler.__name__ == "TaskLogHandler"
    assert logs.warnings.__name__ == "halvo.log.warnings"
    classes = [name for name, value in vars(logs).items() if isinstance(value, type) and value.__module__ == logs.__name__]
    assert classes == ["TaskLogPlugin", "JobLogPlugin", "LogWarnings", "LiveviewPlugin"]
    declared = {
        TaskLogPlugin: {"__init__": "(self, *args, **kwargs)", "pre_task": "(self, task)",
                        "post_task": "(self, task)"},
        JobLogPlugin: {"pre_job": "(self, job)", "pre_task": "(self, task)", "post_task": "(self, task)",
                       "post_job": "(self, job)"},
        LogWarnings: {"pre_job": "(self)"},
        LiveviewPlugin: {"configure_parser": "(parser, legacy_cli=True)", "pre_job": "(self)",
                         "post_job": "(self)", "hijack_main": "(self)", "print_tip": "(self)"},
    }
    for cls, methods in declared.items():
        assert cls.__bases__ == (BasePlugin,) and cls.__doc__
        own = [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]
        assert own == list(methods), cls
        for name, signature in methods.items():
            assert str(inspect.signature(getattr(cls, name))) == signature, (cls, name)


def test_each_task_writes_its_own_log_and_the_runner_writes_the_job_log(job_runtime, log_state):
    directory = job_runtime.directory
    tasks = run_job(job_runtime, [JobLogPlugin, TaskLogPlugin],
                    [("alpha", {"fork_child": True}), ("beta", {}), ("gamma", {})])
    assert [task.result for task in tasks] == [Passed] * 3

    joblog = read(os.path.join(directory, "JobLog.nightly"))
    for taskid in ("alpha", "beta", "gamma"):
        tasklog = read(os.path.join(directory, "TaskLog." + taskid))
        # Each record of the test script once, in its own task's log only.
        assert tasklog.count("script record of " + taskid) == 1
        assert re.findall(r"script record of (\w+)", tasklog) == [taskid]
        assert "runner record" not in tasklog and "Starting task execution" not in tasklog
        # The runner's own records go to the job log, in the host's record format.
        assert re.search(r": \[\d+\]: INFO: halvo.brevin.probe: runner record of %s\n" % taskid, joblog)
        # Logged before the task log was pointed at: through the inherited handler.
        assert "Starting task execution: %s" % taskid in joblog
        assert read(log_state).count("runner record of " + taskid) == 1
    assert "grandchild record of alpha" in read(os.path.join(directory, "TaskLog.alpha"))
    assert "script record" not in joblog and "grandchild" not in joblog
    assert "job record before the tasks" in joblog
    assert "job record after the post-job stage" not in joblog
    # Nothing set in a task process comes back to the job process.
    tasklog_plugin = next(p for p in job_runtime.plugins if isinstance(p, TaskLogPlugin))
    assert tasklog_plugin.tasklog_handler is None
    assert managed_handlers.tasklog not in logging.getLogger().handlers
    assert logging.getLogger("halvo.brevin").propagate is True
    assert sorted(os.listdir(directory)) == ["JobLog.nightly", "TaskLog.alpha", "TaskLog.beta",
                                             "TaskLog.gamma", "console.log", "screen.out"]


def test_without_task_logs_every_task_record_goes_to_the_job_log(job_runtime):
    run_job(job_runtime, [JobLogPlugin, TaskLogPlugin], [("alpha", {}), ("beta", {})], disabled={TaskLogPlugin})
    joblog = read(os.path.join(job_runtime.directory, "JobLog.nightly"))
    for taskid in ("alpha", "beta"):
        assert joblog.count("script record of " + taskid) == 1
        assert joblog.count("runner record of " + taskid) == 1
        assert not os.path.exists(os.path.join(job_runtime.directory, "TaskLog." + taskid))


def test_without_the_job_log_tasks_log_everything_into_their_own_file(job_runtime):
    run_job(job_runtime, [JobLogPlugin, TaskLogPlugin], [("alpha", {})], disabled={JobLogPlugin})
    directory = job_runtime.directory
    tasklog = read(os.path.join(directory, "TaskLog.alpha"))
    assert "script record of alpha" in tasklog and "runner record of alpha" in tasklog
    assert not os.path.exists(os.path.join(directory, "JobLog.nightly"))
    # The job process's handler stays where the host put it.
    console = read(os.path.join(directory, "console.log"))
    assert "job record after the post-job stage" in console and "Starting task execution: alpha" in console


def test_a_task_forked_before_the_job_log_is_blocked(job_runtime):
    job_runtime.plugins.load([JobLogPlugin])
    task = job_runtime.tasks.Task(SCRIPT, taskid="early", test_harness="logs_harness")
    task.start()
    task.wait(60)
    assert task.result == Blocked
    assert "script record" not in read(os.path.join(job_runtime.directory, "console.log"))
    assert "AttributeError" in read(os.path.join(job_runtime.directory, "console.log"))


class Recorder:
    def __init__(self, calls, name):
        self._calls, self._name = calls, name

    def __getattr__(self, method):
        if method.startswith("_"):
            raise AttributeError(method)
        return lambda *args: self._calls.append((self._name + "." + method,) + args)


@pytest.mark.parametrize("directory", ["/runs/r1", "/runs/r1/", os.fsdecode(b"/runs/r\xff")])
def test_log_paths_and_host_calls(runtime, monkeypatch, directory):
    calls = []
    fake = SimpleNamespace(tasklog=Recorder(calls, "tasklog"), screen=Recorder(calls, "screen"))
    monkeypatch.setattr(logs, "managed_handlers", fake)
    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", list(root.handlers))
    runtime.directory = directory
    task_plugin, job_plugin = TaskLogPlugin(runtime), JobLogPlugin(runtime)

    job_plugin.pre_job(SimpleNamespace(name="nightly"))
    task_plugin.pre_task(SimpleNamespace(taskid="Task-1"))
    task_plugin.post_task(None)
    job_plugin.post_job(None)
    joblog = directory.rstrip("/") + "/JobLog.nightly"  # a path join: one separator
    assert calls == [("tasklog.changeFile", joblog),
                     ("tasklog.changeFile", directory + "/TaskLog.Task-1"),
                     ("tasklog.enableForked",), ("tasklog.disableForked",), ("tasklog.close",)]
    assert job_plugin.joblog == joblog
    assert fake.tasklog not in root.handlers


def test_task_stages_of_the_job_log_in_one_process(runtime, log_state, tmp_path):
    plugin = JobLogPlugin(runtime)
    brevin = logging.getLogger("halvo.brevin")
    plugin.pre_job(SimpleNamespace(name="n"))
    plugin.pre_task(None)
    handler = plugin.task_handler
    assert plugin.module_logger is brevin and brevin.propagate is False
    assert brevin.handlers[-2:] == [handler, managed_handlers.screen]
    assert handler.baseFilename == os.path.join(str(tmp_path), "JobLog.n")
    plugin.post_task(None)
    assert brevin.propagate is False and handler not in brevin.handlers
    assert managed_handlers.screen not in brevin.handlers and handler._fd is None
    plugin.post_job(None)
    logging.getLogger("script.after").info("after the job")
    assert "after the job" not in read(tmp_path / "JobLog.n")


@pytest.mark.parametrize("cls, stage, message", [
    (JobLogPlugin, PluginStage.pre_task, "joblog"),
    (JobLogPlugin, PluginStage.post_task, "task_handler"),
    (JobLogPlugin, PluginStage.post_job, "tasklog_handler"),
    (TaskLogPlugin, PluginStage.post_task, "'NoneType' object has no attribute 'disableForked'"),
])
def test_stage_out_of_order_is_recorded_and_changes_nothing(runtime, log_state, cls, stage, message):
    brevin = logging.getLogger("halvo.brevin")
    handlers = (list(logging.getLogger().handlers), list(brevin.handlers))
    plugin = cls(runtime)
    plugin.run(SimpleNamespace(taskid="t", uid="t", name="n"), stage, _IdleReporter())
    assert plugin.has_errors(stage) and message in plugin.errors[plugin.fmt_stage_name(stage)]
    assert (list(logging.getLogger().handlers), list(brevin.handlers)) == handlers
    assert brevin.propagate is True
    if stage is PluginStage.pre_task and cls is JobLogPlugin:
        assert plugin.module_logger is brevin and not hasattr(plugin, "task_handler")


def test_log_warnings_calls_the_host_in_order(runtime, monkeypatch):
    calls = []
    monkeypatch.setattr(logs, "warnings", Recorder(calls, "warnings"))
    plugin = LogWarnings(runtime)
    plugin.run(SimpleNamespace(name="n"), PluginStage.pre_job, _IdleReporter())
    assert calls == [("warnings.enable_deprecation_warnings",), ("warnings.enable_warnings_to_log",)]
    assert not plugin.has_errors()


def test_log_warnings_sends_deprecations_to_the_log(runtime, caplog):
    with warnings.catch_warnings():
        try:
            LogWarnings(runtime).pre_job()
            caplog.set_level(logging.WARNING, "py.warnings")
            warnings.warn("old call", DeprecationWarning)
        finally:
            logging.captureWarnings(False)
    assert any("DeprecationWarning: old call" in r.getMessage() for r in caplog.records if r.name == "py.warnings")
