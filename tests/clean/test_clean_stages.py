"""The clean plugin's stages by clean scope, its diagram and its telemetry."""
import json
import logging
import os
import textwrap
import uuid
from types import SimpleNamespace

import pytest

from cleanhelpers import CLEAN, LOGGER, Recorder, messages, parse, task, write_yaml
from halvo.brevin.main import _IdleReporter
from halvo.brevin.plugins import vantrel
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.stages import PluginStage
from halvo.brevin.tasks import Task
from halvo.log import managed_handlers
from halvo.results import Blocked, Passed

UNABLE = "!!! UNABLE TO MAP NETWORK TOPOLOGY !!!"


class Grapher:
    """Records how the optional grapher is used; can be told to fail."""

    made = []
    fail = None

    def __init__(self, testbed, **kwargs):
        self.made.append((testbed, kwargs))

    def topo_grapher(self):
        if self.fail:
            raise self.fail
        self.made.append("drawn")


@pytest.fixture
def grapher(flags):
    cls = type("Grapher", (Grapher,), {"made": []})
    flags(grapher=cls)
    return cls


@pytest.fixture
def joblog(clean_run):
    path = clean_run.dir / "JobLog.demo"
    managed_handlers.tasklog.changeFile(str(path))
    yield path
    managed_handlers.tasklog.changeFile(None)


class Launched:
    def __init__(self, fail=None):
        self.exits = 0
        self.fail = fail

    def __exit__(self, *exc):
        self.exits += 1
        if self.fail:
            raise self.fail


def test_job_scope_runs_around_the_job(clean_run, joblog, grapher, flags, inputs):
    telemetry = []
    flags(grapher=grapher, telemetry=lambda plugin, task: telemetry.append((plugin, task)))
    plugin = clean_run("--invoke-clean", "--clean-file", write_yaml(inputs / "c.yaml", CLEAN))
    job = SimpleNamespace(uid="demo")
    reporter = Recorder()
    plugin.run(job, PluginStage.pre_job, reporter)
    assert not plugin.has_errors() and plugin.logfile == "JobLog.demo"
    assert reporter.calls[:2] == [("start",), ("add_extra", {"clean_files": plugin.clean_files})]
    assert reporter.calls[-1] == ("stop",)
    the_task = task("T1")
    plugin.run(the_task, PluginStage.pre_task, Recorder())
    plugin.run(the_task, PluginStage.post_task, Recorder())
    assert telemetry == [(plugin, the_task)] and grapher.made == []
    plugin.bringup = Launched()
    plugin.run(job, PluginStage.post_job, Recorder())
    assert grapher.made == [(plugin.runtime.job.testbed, {"task_id": "", "view_graph": False,
                                                          "save_dir": str(clean_run.dir), "clean_dot": True,
                                                          "file_format": "pdf"}), "drawn"]
    assert plugin.bringup.exits == 1 and the_task.manager.messages == []


def test_task_scope_leaves_the_job_stages_alone(clean_run, grapher):
    plugin = clean_run("--clean-scope", "task", "--clean-file", "/missing.yaml")
    plugin.bringup = Launched()
    plugin.pre_job("job", Recorder())
    plugin.post_job("job")
    assert grapher.made == [] and plugin.bringup.exits == 0 and not hasattr(plugin, "clean_files")


def test_no_handler_file_gives_no_log_file(clean_run):
    # Without a log plugin the handler writes nowhere; the run must not fail for it.
    plugin = clean_run()
    plugin.pre_job("job", Recorder())
    assert plugin.logfile is None


def test_task_scope_pre_task_keeps_the_full_log_path(clean_run, inputs):
    plugin = clean_run("--clean-scope", "task")
    path = clean_run.dir / "TaskLog.T4"
    managed_handlers.tasklog.changeFile(str(path))
    try:
        plugin.pre_task(task("T4", clean_files=[write_yaml(inputs / "c.yaml", CLEAN)]), Recorder())
    finally:
        managed_handlers.tasklog.changeFile(None)
    assert plugin.logfile == str(path)
    assert os.path.exists(clean_run.dir / "testbed_T4.clean.yaml")


def test_unset_scope_value_only_runs_telemetry(clean_run, flags, grapher):
    telemetry = []
    flags(grapher=grapher, telemetry=lambda plugin, task: telemetry.append(task))
    plugin = clean_run()
    plugin.runtime.args.clean_scope = "suite"
    plugin.bringup = Launched()
    the_task = task()
    for stage, obj in [("pre_job", "job"), ("pre_task", the_task)]:
        getattr(plugin, stage)(obj, Recorder())
    plugin.post_task(the_task)
    plugin.post_job("job")
    assert telemetry == [the_task] and grapher.made == [] and plugin.bringup.exits == 0


def test_diagram_needs_grapher_and_testbed(clean_run, grapher, flags, caplog):
    plugin = clean_run()
    plugin.runtime.job.testbed = None
    plugin.create_topology_graph("T1")
    flags()
    plugin.runtime.job.testbed = SimpleNamespace(name="tb")
    plugin.create_topology_graph("T1")
    assert grapher.made == [] and messages(caplog) == []


def test_grapher_failure_is_one_warning(clean_run, grapher, caplog):
    grapher.fail = RuntimeError("dot missing")
    plugin = clean_run()
    plugin.create_topology_graph("T2")
    assert grapher.made[0][1]["task_id"] == "T2"
    assert messages(caplog) == [("WARNING", "The grapher has failed, if any files named %s were created, "
                                            "they are corrupted" % (clean_run.dir / "bench"))]


def test_job_diagram_error_is_logged_and_tear_down_still_runs(clean_run, grapher, caplog):
    grapher.fail = RuntimeError("dot missing")
    plugin = clean_run()
    plugin.bringup = launched = Launched()
    plugin.runtime.job = None  # the warning itself cannot be composed
    plugin.post_job("job")
    errors = [r for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [UNABLE] and errors[0].exc_info[0] is AttributeError
    assert launched.exits == 1


def test_job_tear_down_failure_is_the_post_job_error(clean_run):
    plugin = clean_run()
    plugin.bringup = Launched(fail=RuntimeError("vm stuck"))
    plugin.run("job", PluginStage.post_job, Recorder())
    assert "vm stuck" in plugin.errors["post_job"]


def test_telemetry_failure_is_a_debug_line(clean_run, flags, caplog):
    def broken(plugin, task):
        raise ValueError("collector down")

    flags(telemetry=broken)
    plugin = clean_run("--clean-scope", "task")
    plugin.bringup = Launched()
    plugin.post_task(task())
    assert messages(caplog) == [
        ("DEBUG", "Encountered an unexpected error while adding clean telemetry data: collector down")]
    assert plugin.bringup.exits == 1


def test_task_diagram_failure_becomes_a_task_message(clean_run, monkeypatch, caplog):
    def broken(self, taskid=""):
        raise RuntimeError("no layout for " + taskid)

    monkeypatch.setattr(vantrel.VantrelPlugin, "create_topology_graph", broken)
    plugin = clean_run("--clean-scope", "task")
    plugin.bringup = Launched()
    the_task = task("T5")
    plugin.post_task(the_task)
    assert the_task.manager.messages == [("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION no layout for T5 !!!",)]
    assert messages(caplog) == [] and plugin.bringup.exits == 1


def test_task_tear_down_failure_is_registered_and_raised(clean_run):
    plugin = clean_run("--clean-scope", "task")
    plugin.bringup = Launched(fail=RuntimeError("vm stuck"))
    the_task = task("T6")
    plugin.run(the_task, PluginStage.post_task, Recorder())
    assert the_task.manager.messages == [("!!! Bringup Teardown Failed !!!", "")]
    assert plugin.has_errors(PluginStage.post_task) and "vm stuck" in str(dict(plugin.errors))


# ---------------------------------------------------------------- real task processes

HARNESS = textwrap.dedent('''
    import json

    class OrvReporter:
        def __init__(self, client, vorlith_dir, task_id):
            pass

    class Main:
        def run(self, testable, reporter, testbed=None, **kwargs):
            with open({record!r} + kwargs["taskname"], "w") as out:
                json.dump({{"devices": sorted(testbed.devices), "name": testbed.name}}, out)
            return "passed"
''')


class PointTaskLog(BasePlugin):
    """What the task-log plugin does before the clean plugin: a log file per task."""

    def pre_task(self, task):
        managed_handlers.tasklog.changeFile(os.path.join(self.runtime.directory, "TaskLog." + task.taskid))


@pytest.fixture
def task_run(clean_run, tmp_path, monkeypatch):
    """A task-scope run with the clean plugin loaded; tasks fork for real."""
    folder = tmp_path / "harness"
    folder.mkdir()
    name = "clean_harness_" + uuid.uuid4().hex[:8]
    (folder / (name + ".py")).write_text(HARNESS.format(record=str(folder / "got-")))
    monkeypatch.syspath_prepend(str(folder))
    script = tmp_path / "script.py"
    script.write_text("")
    runtime = clean_run.runtime
    runtime.args = parse("--clean-scope", "task")
    runtime.reporter = SimpleNamespace(client=SimpleNamespace(add_detail=lambda **kw: None,
                                                              stop_task=lambda **kw: None),
                                       plugin=lambda plugin, obj: _IdleReporter())
    runtime.plugins.load([PointTaskLog, vantrel.VantrelPlugin])
    halvo = logging.getLogger("halvo")
    level = halvo.level
    halvo.setLevel(logging.DEBUG)
    halvo.addHandler(managed_handlers.tasklog)
    managed_handlers.tasklog.enableForked()

    def start(taskid, **kwargs):
        t = Task(str(script), taskid=taskid, test_harness=name, taskname=taskid, **kwargs)
        t.start()
        t.wait(60)
        assert t.exitcode == 0
        got = folder / ("got-" + taskid)
        return t, (json.loads(got.read_text()) if got.exists() else None)

    yield start
    runtime.tasks.terminate()
    halvo.removeHandler(managed_handlers.tasklog)
    halvo.setLevel(level)
    managed_handlers.tasklog.disableForked()
    managed_handlers.tasklog.changeFile(None)


def test_each_task_brings_up_cleans_and_tears_down_its_own_topology(task_run, clean_run, inputs):
    logical = write_yaml(inputs / "logical.yaml", {"devices": {"L1": {"logical": True}}})
    clean = write_yaml(inputs / "c.yaml", CLEAN)
    first, got = task_run("T1", clean_files=[clean], logical_testbed_file=logical)
    assert first.result == Passed
    launched = [name for name in got["devices"] if name.startswith("L1-T1-")]
    assert len(launched) == 1 and set(got["devices"]) - set(launched) == {"R1", "R2", "R3"}
    files = sorted(os.listdir(clean_run.dir))
    assert {"testbed_T1.clean.yaml", "testbed_T1.logical.yaml", "testbed_T1.clean.extended.yaml"} <= set(files)
    assert not [f for f in files if f.startswith("topology")]  # torn down after the task
    log = (clean_run.dir / "TaskLog.T1").read_text()
    assert "Skipping clean since the -invoke_clean parameter was not specified." in log
    plugin = list(clean_run.runtime.plugins)[1]
    assert plugin.bringup is None and sorted(clean_run.runtime.job.testbed.devices) == ["R1", "R2", "R3"]

    second, got = task_run("T2")
    assert second.result == Passed and got["devices"] == ["R1", "R2", "R3"]


def test_task_with_bad_clean_input_is_blocked(task_run, clean_run):
    blocked, got = task_run("T3", clean_files=[str(clean_run.dir / "nowhere.yaml")])
    assert blocked.result == Blocked and got is None
    assert "the provided clean file" in (clean_run.dir / "TaskLog.T3").read_text()


def test_task_tear_down_failure_errors_the_post_task_stage(task_run, clean_run, inputs, monkeypatch):
    from halvo.vantrel import BringUp

    def stuck(self, *exc):
        raise RuntimeError("vm stuck")

    monkeypatch.setattr(BringUp, "__exit__", stuck)
    logical = write_yaml(inputs / "logical.yaml", {"devices": {"L1": {"logical": True}}})
    failed, got = task_run("T4", logical_testbed_file=logical)
    assert got is not None
    log = (clean_run.dir / "TaskLog.T4").read_text()
    assert "!!! Bringup Teardown Failed !!!" in log and "vm stuck" in log
    plugin = list(clean_run.runtime.plugins)[1]
    assert any(key.endswith("-post_task") for key in plugin.errors.keys())
