"""Dynamic topology bring-up from a logical testbed, and its tear-down."""
import os

import pytest

from cleanhelpers import CLEAN, messages, read_yaml, task, write_yaml
from halvo.brevin.plugins import vantrel
from halvo.log.utils import banner

LOGICAL = {"testbed": {"name": "dyn"}, "devices": {"L1": {"logical": True, "os": "iosxe"}, "P1": {"os": "nxos"}}}


class RecordingBringUp:
    """Stands in where a test fixes the exact keywords sent to the bring-up."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.output_clean_config = {}
        self.topology_config = kwargs["testbed_file"]

    def __enter__(self):
        self.calls.append("enter")

    def __exit__(self, *exc):
        self.calls.append(("exit",) + exc)


@pytest.fixture
def logical(inputs):
    return write_yaml(inputs / "logical.yaml", LOGICAL)


def launched_names(testbed):
    return sorted(testbed.devices)


def test_skips_without_logical_devices(clean_run, inputs, caplog):
    plugin = clean_run()
    plugin.prepare_clean()
    caplog.clear()
    plugin.do_bringup_if_required()
    plain = write_yaml(inputs / "plain.yaml", {"devices": {"P1": {"os": "nxos"}}})
    plugin.logical_testbed_file = plain
    plugin.do_bringup_if_required(task())
    assert messages(caplog) == [
        ("DEBUG", "Skipping dynamic bringup since no logical testbed has been specified."),
        ("DEBUG", "Skipping dynamic bringup since the logical testbed contains no logical devices.")]
    assert plugin.bringup is None
    plugin.undo_bringup_if_required()


def test_job_launch_replaces_the_testbed_and_tears_down(clean_run, logical, caplog):
    plugin = clean_run("--logical-testbed-file", logical)
    plugin.prepare_clean()
    old = plugin.runtime.job.testbed
    caplog.clear()
    plugin.do_bringup_if_required()
    testbed = plugin.runtime.job.testbed
    concrete = "L1-job-%d" % os.getpid()
    assert testbed is not old and plugin.runtime.testbed is testbed
    assert launched_names(testbed) == sorted(["R1", "R2", "R3", "P1", concrete])
    assert testbed.devices[concrete].logical_name == "L1" and testbed.name == "bench"
    assert messages(caplog) == [("DEBUG", "Could not find bringup configuration."),
                                ("DEBUG", "Bringup phase complete. Now loading testbed config.")]
    topology = plugin.bringup.topology_config
    assert os.path.exists(topology) and plugin.bringup.taskid is None
    plugin.undo_bringup_if_required()
    assert not os.path.exists(topology) and plugin.bringup is not None
    assert plugin.runtime.job.testbed is testbed


@pytest.mark.parametrize("bringup_section, expected", [
    ({"First": {"a": 1}, "Second": {"b": 2}}, {"a": 1}),
    ({}, {}),
    (["First"], {}),
    (None, {}),
    ("missing", {}),
])
def test_core_keywords(clean_run, logical, monkeypatch, caplog, bringup_section, expected):
    monkeypatch.setattr(vantrel, "BringUp", RecordingBringUp)
    plugin = clean_run("--logical-testbed-file", logical)
    plugin.prepare_clean()
    if bringup_section != "missing":
        plugin.clean_config["bringup"] = bringup_section
    plugin.do_bringup_if_required()
    kwargs = plugin.bringup.kwargs
    assert list(kwargs) == ["taskid", "brevin", "bringup_clean_config", "clean_config", "testbed_file",
                            "logical_testbed_file", "vorlith_dir", "debug"]
    assert kwargs == {"taskid": None, "brevin": True, "bringup_clean_config": expected,
                      "clean_config": plugin.clean_config, "testbed_file": plugin.runtime.job.testbed_file,
                      "logical_testbed_file": logical, "vorlith_dir": str(clean_run.dir), "debug": False}
    assert plugin.bringup.calls == ["enter"]
    found = ("DEBUG", "Could not find bringup configuration.") in messages(caplog)
    assert found == (expected == {})
    plugin.undo_bringup_if_required()
    assert plugin.bringup.calls == ["enter", ("exit", None, None, None)]


def test_task_overrides_are_merged_into_the_task_mapping(clean_run, logical, monkeypatch):
    monkeypatch.setattr(vantrel, "BringUp", RecordingBringUp)
    plugin = clean_run()
    override = {"timeout": 30}
    the_task = task("T9", logical_testbed_file=logical, bringup_override_kwargs=override)
    plugin.prepare_clean(task=the_task)
    plugin.clean_config = None
    plugin.do_bringup_if_required(the_task)
    assert plugin.bringup.kwargs["timeout"] == 30 and plugin.bringup.kwargs["taskid"] == "T9"
    assert override["taskid"] == "T9" and override["brevin"] is True
    the_task.kwargs["bringup_override_kwargs"] = None
    with pytest.raises(TypeError):
        plugin.do_bringup_if_required(the_task)


def test_launch_failure_keeps_the_object_for_tear_down(clean_run, logical, monkeypatch):
    class Failing(RecordingBringUp):
        def __enter__(self):
            raise RuntimeError("no hypervisor")

    monkeypatch.setattr(vantrel, "BringUp", Failing)
    plugin = clean_run("--logical-testbed-file", logical)
    plugin.prepare_clean()
    testbed = plugin.runtime.job.testbed
    with pytest.raises(RuntimeError):
        plugin.do_bringup_if_required()
    assert isinstance(plugin.bringup, Failing) and plugin.runtime.job.testbed is testbed
    plugin.undo_bringup_if_required()
    assert plugin.bringup.calls == [("exit", None, None, None)]


JIT = {"Launcher": {"cleaners": {"Jit": {"class": "halvo.vantrel.cleaners.ImageCleaner", "devices": ["L1"]}}}}


def test_just_in_time_configuration_is_merged_written_and_reloaded(clean_run, inputs, logical, caplog):
    clean = write_yaml(inputs / "clean.yaml", dict(CLEAN, bringup=JIT))
    plugin = clean_run("--clean-file", clean, "--logical-testbed-file", logical)
    plugin.prepare_clean()
    before = plugin.clean_config
    caplog.clear()
    plugin.do_bringup_if_required(task("T3"))
    concrete = "L1-T3-%d" % os.getpid()
    written = read_yaml(clean_run.dir / "testbed.jit_clean.yaml")
    assert written["cleaners"]["Jit"] == {"class": "halvo.vantrel.cleaners.ImageCleaner", "devices": [concrete]}
    assert written["cleaners"]["ImageCleaner"] == CLEAN["cleaners"]["ImageCleaner"]
    assert plugin.clean_config is not before and set(plugin.clean_config["cleaners"]) == {"ImageCleaner", "Jit"}
    got = messages(caplog)
    assert got[1] == ("INFO", "Just-in-time clean configuration detected.  Merging ...")
    assert got[2] == ("DEBUG", banner("Merged Clean Information"))
    assert not os.path.exists(clean_run.dir / "testbed_T3.jit_clean.yaml")


def test_failed_merge_is_logged_and_the_old_configuration_kept(clean_run, inputs, logical, caplog, monkeypatch):
    clean = write_yaml(inputs / "clean.yaml", dict(CLEAN, bringup=JIT))
    plugin = clean_run("--clean-file", clean, "--logical-testbed-file", logical)
    plugin.prepare_clean()
    before = plugin.clean_config

    def broken(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(vantrel.VantrelFileLoader, "load", broken)
    caplog.clear()
    plugin.do_bringup_if_required()
    errors = [r for r in caplog.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Just-in-time clean configuration could not be merged : disk full."]
    assert errors[0].exc_info[0] is OSError
    assert plugin.clean_config is before and plugin.runtime.job.testbed.name == "bench"


def test_empty_just_in_time_configuration_writes_nothing(clean_run, inputs, logical, caplog):
    clean = write_yaml(inputs / "clean.yaml", dict(CLEAN, bringup={"Launcher": {}}))
    plugin = clean_run("--clean-file", clean, "--logical-testbed-file", logical)
    plugin.prepare_clean()
    before = plugin.clean_config
    plugin.do_bringup_if_required()
    assert plugin.clean_config is before and not os.path.exists(clean_run.dir / "testbed.jit_clean.yaml")
    assert "Just-in-time" not in caplog.text
