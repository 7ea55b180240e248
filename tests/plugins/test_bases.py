import argparse
import logging
import multiprocessing
import os
import subprocess
import sys

import pytest

from halvo.brevin.plugins import bases
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.stages import PluginStage
from halvo.results.context import TestableId

LOGGER = "halvo.brevin.plugins.bases"


class Reporter:
    def __init__(self):
        self.started = False
        self.stops = 0

    def start(self):
        self.started = True

    def stop(self):
        self.stops += 1
        self.started = False


class Untouchable:
    """A reporter that fails whenever it is looked at."""

    @property
    def started(self):
        raise AssertionError("reporter touched")


class Task:
    taskid = "Task-1"
    uid = "Task-1"


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_loading_the_module_loads_what_it_calls():
    code = ("import sys, halvo.brevin.plugins.bases; "
            "print(all(m in sys.modules for m in "
            "('halvo.brevin.plugins.stages', 'halvo.results.context', 'halvo.brevin.utils')))")
    env = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"])
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env).stdout
    assert out == "True\n"


def test_index_counts_plugins_already_held(runtime):
    assert BasePlugin(runtime).index == 1
    runtime.plugins.load([BasePlugin] * 4)
    plugin = BasePlugin(runtime=runtime)
    assert plugin.index == 5 and plugin.enabled is True and plugin.name == "BasePlugin"
    assert [p.index for p in runtime.plugins] == [1, 2, 3, 4]
    assert plugin.has_errors() is False
    assert bases.__brevin_infra__ is True


def test_disabled_plugin_only_logs_skip(runtime, caplog):
    calls = []

    class Off(BasePlugin):
        def post_job(self):
            calls.append(1)

    plugin = Off(runtime)
    plugin.enabled = False
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin.run("job", "post_job", Untouchable())
    assert calls == [] and not hasattr(plugin, "context_type") and not hasattr(plugin, "uid")
    assert messages(caplog) == [("DEBUG", "Plugin %r disabled - skipping post_job" % plugin)]
    with pytest.raises(ValueError):
        plugin.run("job", "finish", Untouchable())


def test_missing_stage_method_sets_identity_only(runtime, caplog):
    plugin = BasePlugin(runtime)
    caplog.set_level(logging.DEBUG, LOGGER)
    task = Task()
    plugin.run(task, PluginStage.pre_task, Untouchable())
    assert plugin.context_type == "PreTaskPlugin"
    assert plugin.uid == TestableId("PreTaskPlugin-1", parent=task) and plugin.uid.parent is task
    assert messages(caplog) == []
    plugin.pre_job = None  # a false attribute counts as absent
    plugin.run("job", "pre_job", Untouchable())
    assert plugin.context_type == "PreJobPlugin" and plugin.uid.parent is None


class Lookups(BasePlugin):
    @property
    def pre_job(self):
        raise AttributeError("counts as absent")

    @property
    def post_job(self):
        raise LookupError("not a missing attribute")

    pre_task = "not callable"


def test_stage_lookup_only_a_missing_attribute_counts_as_absent(runtime):
    plugin = Lookups(runtime)
    plugin.run("job", "pre_job", Untouchable())
    assert not plugin.has_errors()
    with pytest.raises(LookupError, match="not a missing attribute"):
        plugin.run("job", "post_job", Untouchable())
    assert plugin.context_type == "PostJobPlugin" and not plugin.has_errors()
    plugin.run(Task(), "pre_task", Reporter())  # the inspection fails inside the guarded region
    assert plugin.has_errors(PluginStage.pre_task)


DISPATCH = {
    "instance only": ("def pre_job(self): seen.append(())", ()),
    "job": ("def pre_job(self, job): seen.append((job,))", ("J",)),
    "job and reporter": ("def pre_job(self, job, reporter): seen.append((job, reporter))", ("J", "R")),
    "var positional": ("def pre_job(self, *args): seen.append(args)", ()),
    "extra with default": ("def pre_job(self, a, b, c=3): seen.append((a, b))", ("J", "R")),
    "keyword-only ignored": ("def pre_job(self, job, *, x=1, **kw): seen.append((job,))", ("J",)),
}


@pytest.mark.parametrize("source, expected", DISPATCH.values(), ids=DISPATCH.keys())
def test_dispatch_by_declared_parameters(runtime, source, expected):
    seen = []
    namespace = {"seen": seen}
    exec(source, namespace)
    plugin = type("P", (BasePlugin,), {"pre_job": namespace["pre_job"]})(runtime)
    plugin.run("J", PluginStage.pre_job, _NamedReporter("R"))
    assert [tuple(str(v) for v in call) for call in seen] == [expected]
    assert not plugin.has_errors()


class _NamedReporter(Reporter):
    def __init__(self, name):
        super().__init__()
        self.name = name

    def __str__(self):
        return self.name


def test_too_many_required_parameters_is_recorded(runtime):
    class P(BasePlugin):
        def pre_job(self, a, b, c):
            pass

    plugin = P(runtime)
    plugin.run("job", "pre_job", Reporter())
    assert plugin.has_errors(PluginStage.pre_job)
    assert "TypeError" in plugin.errors["pre_job"]


def test_stage_error_is_recorded_logged_and_reporter_stopped(runtime, caplog):
    class P(BasePlugin):
        def post_job(self, job, reporter):
            reporter.start()
            raise ValueError("broken {braces}")

    plugin = P(runtime)
    reporter = Reporter()
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin.run("job", PluginStage.post_job, reporter)
    text = plugin.errors["post_job"]
    assert text.startswith("Traceback (most recent call last):") and "ValueError: broken {braces}" in text
    assert reporter.stops == 1 and reporter.started is False
    assert messages(caplog) == [
        ("DEBUG", "Running plugin %r: post_job" % plugin),
        ("ERROR", "Caught error in plugin 'P':\n\n" + text),
        ("DEBUG", "Finished running plugin %r: post_job" % plugin),
    ]
    assert plugin.has_errors(PluginStage.post_job) and plugin.has_errors()
    assert not plugin.has_errors(PluginStage.pre_job)
    plugin.run("job", "post_job", Reporter())  # the plugin stays usable
    assert plugin.errors["post_job"] == text


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_after_reporter_stop(runtime, caplog, exc):
    class P(BasePlugin):
        def pre_job(self, job, reporter):
            reporter.start()
            raise exc()

    plugin = P(runtime)
    reporter = Reporter()
    caplog.set_level(logging.DEBUG, LOGGER)
    with pytest.raises(exc):
        plugin.run("job", "pre_job", reporter)
    assert reporter.stops == 1 and not plugin.has_errors()
    assert [m for _, m in messages(caplog)] == ["Running plugin %r: pre_job" % plugin]


def test_reporter_failure_replaces_the_passing_exception(runtime, caplog):
    class Broken:
        @property
        def started(self):
            raise OSError("reporter gone")

    class P(BasePlugin):
        def post_task(self):
            raise KeyboardInterrupt

        def pre_task(self):
            pass

    plugin = P(runtime)
    caplog.set_level(logging.DEBUG, LOGGER)
    with pytest.raises(OSError, match="reporter gone") as error:
        plugin.run(Task(), "post_task", Broken())
    assert isinstance(error.value.__context__, KeyboardInterrupt)
    with pytest.raises(OSError):
        plugin.run(Task(), "pre_task", Broken())
    assert not plugin.has_errors()
    assert [m for _, m in messages(caplog)] == ["Running plugin <P>: post_task", "Running plugin <P>: pre_task"]


def test_reporter_stopped_only_when_still_started(runtime):
    class P(BasePlugin):
        def pre_job(self, job, reporter):
            reporter.start()
            reporter.stop()

        def post_job(self, job):
            pass

    plugin, reporter = P(runtime), Reporter()
    plugin.run("job", "pre_job", reporter)
    plugin.run("job", "post_job", reporter)
    assert reporter.stops == 1


def test_overridden_error_handler_sees_handled_exception(runtime):
    seen = []

    class P(BasePlugin):
        def pre_job(self):
            raise LookupError("x")

        def error_handler(self, stage, e):
            seen.append((stage, type(e), type(sys.exc_info()[1])))

    P(runtime).run("job", "pre_job", Reporter())
    assert seen == [(PluginStage.pre_job, LookupError, LookupError)]


def test_error_handler_failure_leaves_run_after_reporter_stop(runtime):
    class P(BasePlugin):
        def pre_job(self, job, reporter):
            reporter.start()
            raise ValueError("first")

        def error_handler(self, stage, e):
            raise RuntimeError("handler broke")

    reporter = Reporter()
    with pytest.raises(RuntimeError, match="handler broke"):
        P(runtime).run("job", "pre_job", reporter)
    assert reporter.stops == 1


def _fail_pre_task(plugin, queue):
    plugin.run(Task(), PluginStage.pre_task, Reporter())
    queue.put((os.getpid(), plugin.has_errors(PluginStage.pre_task), plugin.has_errors()))


def test_task_stage_errors_are_keyed_by_child_process(runtime):
    class P(BasePlugin):
        def pre_task(self, task):
            raise RuntimeError("device unreachable")

    plugin = P(runtime)
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    children = [ctx.Process(target=_fail_pre_task, args=(plugin, queue)) for _ in range(2)]
    for child in children:
        child.start()
    answers = sorted(queue.get(timeout=30) for _ in children)
    for child in children:
        child.join()
    assert [(asked_stage, asked_any) for _, asked_stage, asked_any in answers] == [(True, True)] * 2
    keys = sorted(plugin.errors.keys())
    assert keys == sorted("%d-pre_task" % child.pid for child in children)
    assert not plugin.has_errors(PluginStage.pre_task)  # asked in the job process
    assert plugin.has_errors()
    assert BasePlugin.fmt_stage_name(PluginStage.post_task) == "%d-post_task" % os.getpid()
    assert BasePlugin.fmt_stage_name(PluginStage.post_job) == "post_job"


def test_parse_args_takes_own_options_out_of_argv(runtime, argv):
    class WithOptions(BasePlugin):
        @classmethod
        def configure_parser(cls, parser, legacy_cli=True):
            parser.add_argument("--level", dest="level")
            return parser

    argv("prog", "--other", "1", "--level", "3", "job.py")
    plain = BasePlugin(runtime)
    plain.parse_args()
    assert sys.argv == ["prog", "--other", "1", "--level", "3", "job.py"] and not hasattr(plain, "args")
    plugin = WithOptions(runtime)
    plugin.parse_args()
    assert isinstance(plugin.args, argparse.Namespace) and plugin.args.level == "3"
    assert sys.argv == ["prog", "--other", "1", "job.py"]
    argv()  # no program name at all
    plugin.parse_args()
    assert sys.argv == [] and plugin.args.level is None


def test_stage_method_replaced_after_construction_is_dispatched_by_its_own_parameters(runtime):
    seen = []

    class P(BasePlugin):
        def pre_job(self):
            seen.append("class")

    plugin = P(runtime)
    plugin.run("J", PluginStage.pre_job, _NamedReporter("R"))
    P.pre_job.__code__ = (lambda self, job: seen.append(("code", str(job)))).__code__
    plugin.run("J", PluginStage.pre_job, _NamedReporter("R"))
    plugin.pre_job = lambda job, reporter, _=None: seen.append(("instance", str(job), str(reporter)))
    plugin.run("J", PluginStage.pre_job, _NamedReporter("R"))
    assert seen == ["class", ("code", "J"), ("instance", "J", "R")]
    assert not plugin.has_errors()


def _ask_after_parent_wrote(plugin, ready, written, queue):
    ready.set()
    written.wait(30)
    queue.put(plugin.has_errors(PluginStage.pre_task))


def _fail_and_store_by_update(plugin, queue):
    plugin.run(Task(), PluginStage.pre_task, Reporter())
    queue.put(plugin.has_errors(PluginStage.pre_task))


def test_task_stage_check_in_the_child(runtime):
    """The child's own failure is seen however the record was written; an entry
    under its key that another process left (an earlier process with the same
    id) does not block it."""

    class ByUpdate(BasePlugin):
        def pre_task(self, task):
            raise RuntimeError("down")

        def error_handler(self, stage, e):
            self.errors.update({self.fmt_stage_name(stage): "stored by update"})

    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    plugin = ByUpdate(runtime)
    child = ctx.Process(target=_fail_and_store_by_update, args=(plugin, queue))
    child.start()
    assert queue.get(timeout=30) is True
    child.join()

    quiet = BasePlugin(runtime)
    ready, written = ctx.Event(), ctx.Event()
    child = ctx.Process(target=_ask_after_parent_wrote, args=(quiet, ready, written, queue))
    child.start()
    assert ready.wait(30)
    quiet.errors["%d-pre_task" % child.pid] = "left by another process"
    written.set()
    assert queue.get(timeout=30) is False
    child.join()


def test_manager_makes_reporters_only_for_plugins_with_a_stage_method(runtime):
    made = []

    class Component:
        client = object()

        def plugin(self, plugin, obj):
            made.append(type(plugin).__name__)
            return Reporter()

    class WithMethod(BasePlugin):
        def pre_task(self, task, reporter):
            assert isinstance(reporter, Reporter)

    class Later(BasePlugin):
        pass

    class OwnRun(BasePlugin):
        def run(self, obj, stage, reporter):
            assert isinstance(reporter, Reporter)

    runtime.reporter = Component()
    runtime.plugins.load([BasePlugin, WithMethod, Later, OwnRun])
    later = runtime.plugins._plugins[2]
    runtime.plugins.run(Task(), stage=PluginStage.pre_task)
    assert made == ["WithMethod", "OwnRun"]
    later.pre_task = lambda task, reporter, _=None: made.append(reporter.started)
    runtime.plugins.run(Task(), stage=PluginStage.pre_task)
    assert made[2:] == ["WithMethod", "Later", False, "OwnRun"]
    assert not runtime.plugins.has_errors(stage=PluginStage.pre_task)
