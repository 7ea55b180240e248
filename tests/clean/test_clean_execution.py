"""Fitting definitions and testbed, and cleaning through the clean engine."""
import json
import os

import pytest

from cleanhelpers import CLEAN, Recorder, messages, task, write_yaml
from halvo.brevin.plugins import vantrel
from halvo.vantrel.engine import CleanError, VantrelEngine

NO_INVOKE = ("DEBUG", "Skipping clean since the -invoke_clean parameter was not specified.")
NO_CLEANERS = ("DEBUG", "Skipping clean since no cleaners have been defined in the clean_file.")


def records(run):
    path = run.dir / "clean.records.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


class RecordingEngine:
    """Stands in where a test fixes the exact calls sent to the engine."""

    calls = []

    @classmethod
    def update_testbed(cls, testbed, **devices):
        cls.calls.append(("update_testbed", testbed, devices))

    @classmethod
    def from_cleandefs(cls, *defs, **kwargs):
        cls.calls.append(("from_cleandefs", defs, kwargs))
        return cls()

    def clean(self, **kwargs):
        self.calls.append(("clean", kwargs))

    def clean_testbed(self, testbed, **kwargs):
        self.calls.append(("clean_testbed", testbed, kwargs))


@pytest.fixture
def engine(monkeypatch):
    cls = type("Engine", (RecordingEngine,), {"calls": []})
    monkeypatch.setattr(vantrel, "VantrelEngine", cls)
    return cls.calls


@pytest.fixture
def prepared(clean_run, inputs):
    clean = write_yaml(inputs / "clean.yaml", CLEAN)

    def make(*argv):
        plugin = clean_run("--clean-file", clean, *argv)
        plugin.prepare_clean()
        return plugin

    make.clean = clean
    return make


def test_without_invoke_clean_only_fits_definitions_and_testbed(prepared, caplog):
    plugin = prepared()
    reporter = Recorder()
    caplog.clear()
    plugin.do_bringup_clean_logic(reporter=reporter)
    assert plugin.runtime.testbed.devices["R1"].console == "con1"
    assert messages(caplog)[-1] == NO_INVOKE and "-invoke_clean" in NO_INVOKE[1]
    assert reporter.calls == [] and not hasattr(plugin, "engine")


def test_whole_testbed_cleaned_and_reported(prepared, clean_run):
    plugin = prepared("--invoke-clean")
    reporter = Recorder()
    plugin.do_bringup_clean_logic(reporter=reporter)
    assert isinstance(plugin.engine, VantrelEngine)
    assert reporter.calls == [("start",), ("add_extra", {"clean_files": [prepared.clean]}),
                              ("start_section", "clean R1"), ("stop_section", "clean R1", "passed"),
                              ("start_section", "clean R2"), ("stop_section", "clean R2", "passed"),
                              ("start_section", "clean R3"), ("stop_section", "clean R3", "passed")]
    got = {r["device"]: r for r in records(clean_run)}
    assert got["R1"]["cleaners"][0]["images"] == ["/img/base.bin"] and got["R3"]["cleaners"] == []
    assert {r["task"] for r in got.values()} == {None}


def test_exact_engine_calls(prepared, engine):
    plugin = prepared("--invoke-clean", "--clean-devices", "[[R1,", "R2],", "R9,", "R3]")
    the_task = task("T1")
    reporter = Recorder()
    plugin.debug = True
    plugin.do_bringup_clean_logic(task=the_task, reporter=reporter)
    devices = plugin.runtime.testbed.devices
    definition = plugin.clean_config["cleaners"]["ImageCleaner"]
    assert engine == [
        ("update_testbed", plugin.runtime.testbed, {"R1": {"console": "con1"}}),
        ("from_cleandefs", (definition,), {"debug_": True, "reporter": reporter}),
        ("clean", {"devices": [[devices["R1"], devices["R2"]], [], [devices["R3"]]], "task": the_task,
                   "lcl_logger": vantrel.logger}),
    ]


@pytest.mark.parametrize("selection, groups", [
    (["R1", "R2"], [["R1", "R2"]]),
    (["R9"], [[]]),
    (["[R1,", "R1]"], [["R1"], ["R1"]]),
    ([], None),
    (["[[R1,", "R2"], None),
])
def test_device_selection(prepared, engine, selection, groups):
    plugin = prepared("--invoke-clean")
    plugin.clean_devices = selection
    plugin.do_bringup_clean_logic(reporter=Recorder())
    cleans = [call for call in engine if call[0] == "clean"]
    if groups is None:
        assert cleans == []
    else:
        got = [[device.name for device in group] for group in cleans[0][1]["devices"]]
        assert got == groups


def test_no_clean_file_names_no_extra_but_cleans(clean_run, engine):
    plugin = clean_run("--invoke-clean")
    plugin.prepare_clean()
    reporter = Recorder()
    plugin.clean_config["devices"] = {}
    plugin.do_bringup_clean_logic(reporter=reporter)
    assert reporter.calls == [("start",)]
    assert engine[1] == ("from_cleandefs", (), {"debug_": False, "reporter": reporter})
    assert engine[2][0] == "clean_testbed"


@pytest.mark.parametrize("config", [
    {"cleaners": {}}, {"devices": {}}, {"cleaners": None, "devices": {}}, {"cleaners": {}, "devices": None}, None,
])
def test_configuration_without_cleaners_skips_the_clean(prepared, caplog, config):
    plugin = prepared("--invoke-clean")
    plugin.clean_config = config
    reporter = Recorder()
    caplog.clear()
    plugin.do_bringup_clean_logic(reporter=reporter)
    assert messages(caplog)[-1] == NO_CLEANERS and reporter.calls == []


def test_no_testbed_skips_after_the_engine_is_made(prepared, caplog):
    plugin = prepared("--invoke-clean")
    plugin.runtime.job.testbed = None
    reporter = Recorder()
    plugin.do_bringup_clean_logic(reporter=reporter)
    assert messages(caplog)[-1] == ("DEBUG", "Skipping clean since no testbed was found.")
    assert reporter.calls[0] == ("start",) and isinstance(plugin.engine, VantrelEngine)


class Launched:
    def __init__(self):
        self.exits = 0

    def __exit__(self, *exc):
        self.exits += 1


@pytest.mark.parametrize("failure", [KeyError("image"), CleanError("R1 did not come back")])
def test_failed_clean_tears_down_and_fails_the_stage(prepared, monkeypatch, failure):
    # A clean that was asked for and failed must not pass for a clean device.
    def broken(self, *args, **kwargs):
        raise failure

    monkeypatch.setattr(VantrelEngine, "clean_testbed", broken)
    plugin = prepared("--invoke-clean")
    plugin.bringup = Launched()
    with pytest.raises(type(failure)) as raised:
        plugin.do_bringup_clean_logic(reporter=Recorder())
    assert raised.value is failure and plugin.bringup.exits == 1


def test_real_cleaner_failure_is_recorded_and_raised(clean_run, inputs):
    failing = dict(CLEAN, cleaners={"F": {"class": "halvo.vantrel.cleaners.FailingCleaner", "devices": ["R2"]}})
    plugin = clean_run("--invoke-clean", "--clean-file", write_yaml(inputs / "f.yaml", failing))
    plugin.prepare_clean()
    reporter = Recorder()
    with pytest.raises(CleanError, match="R2"):
        plugin.do_bringup_clean_logic(reporter=reporter)
    assert ("stop_section", "clean R2", "failed") in reporter.calls
    assert [r["result"] for r in records(clean_run)] == ["passed", "failed", "passed"]


def test_failed_bringup_is_torn_down_and_raised(prepared, monkeypatch):
    launched = Launched()

    def failing_bringup(self, task=None):
        self.bringup = launched
        raise RuntimeError("launch failed")

    monkeypatch.setattr(vantrel.VantrelPlugin, "do_bringup_if_required", failing_bringup)
    plugin = prepared()
    with pytest.raises(RuntimeError, match="launch failed"):
        plugin.do_bringup_clean_logic(reporter=Recorder())
    assert launched.exits == 1

    def failing_exit(*exc):
        raise OSError("teardown failed")

    launched.__exit__ = failing_exit
    with pytest.raises(OSError, match="teardown failed") as raised:
        plugin.do_bringup_clean_logic(reporter=Recorder())
    # The launch failure stays visible behind the tear-down's.
    assert str(raised.value.__context__) == "launch failed"


def test_interrupt_passes_without_tear_down(prepared, monkeypatch):
    def interrupted(self, task=None):
        raise KeyboardInterrupt

    monkeypatch.setattr(vantrel.VantrelPlugin, "do_bringup_if_required", interrupted)
    plugin = prepared()
    plugin.bringup = Launched()
    with pytest.raises(KeyboardInterrupt):
        plugin.do_bringup_clean_logic(reporter=Recorder())
    assert plugin.bringup.exits == 0


def test_launched_names_reach_the_definitions(clean_run, inputs):
    logical = write_yaml(inputs / "logical.yaml", {"devices": {"L1": {"logical": True}}})
    clean = write_yaml(inputs / "clean.yaml", {
        "cleaners": {"C": {"class": "halvo.vantrel.cleaners.ImageCleaner", "devices": ["L1", "R1"]}},
        "devices": {}})
    plugin = clean_run("--invoke-clean", "--clean-file", clean, "--logical-testbed-file", logical)
    plugin.prepare_clean()
    plugin.do_bringup_clean_logic(reporter=Recorder())
    concrete = "L1-job-%d" % os.getpid()
    assert plugin.clean_config["cleaners"]["C"]["devices"] == [concrete, "R1"]
    cleaned = {r["device"]: r["cleaners"] != [] for r in records(clean_run)}
    assert cleaned == {"R1": True, "R2": False, "R3": False, concrete: True}
    plugin.undo_bringup_if_required()


def test_report_failures_skip_the_clean_with_the_message(prepared, engine, caplog):
    plugin = prepared("--invoke-clean")
    reporter = Recorder()
    reporter.client = None  # a run whose reporter has no client
    plugin.do_bringup_clean_logic(reporter=reporter)
    assert messages(caplog)[-1] == NO_CLEANERS and reporter.calls == [("start",)]
    assert [call[0] for call in engine] == ["update_testbed"]
