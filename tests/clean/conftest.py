import logging
from types import SimpleNamespace

import pytest

from cleanhelpers import BENCH, LOGGER, parse, write_yaml
from halvo.brevin.plugins import vantrel
from halvo.brevin.plugins.vantrel import VantrelPlugin
from halvo.brevin.tasks import TaskManager
from halvo.topology import loader


@pytest.fixture
def inputs(tmp_path):
    folder = tmp_path / "inputs"
    folder.mkdir()
    return folder


@pytest.fixture
def clean_run(runtime, tmp_path, inputs, caplog):
    """make(*argv) gives a plugin of a run whose job has the bench testbed
    loaded; the run-information directory is tmp_path/run."""
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    runtime.directory = str(run_dir)
    bench = write_yaml(inputs / "bench.yaml", BENCH)
    runtime.job = SimpleNamespace(testbed=loader.load(bench), testbed_file=bench, rerun_dict=None)
    runtime.tasks = TaskManager(runtime)
    caplog.set_level(logging.DEBUG, LOGGER)

    def make(*argv, legacy=False):
        runtime.args = parse(*argv, legacy=legacy)
        return VantrelPlugin(runtime)

    make.runtime = runtime
    make.dir = run_dir
    return make


@pytest.fixture
def flags(monkeypatch):
    """Sets the optional-package names of the plugin module for one test."""

    def set_flags(grapher=None, telemetry=None):
        monkeypatch.setattr(vantrel, "grapher_available", grapher is not None)
        if grapher is not None:
            monkeypatch.setattr(vantrel, "TopologyGrapher", grapher, raising=False)
        monkeypatch.setattr(vantrel, "INTERNAL", telemetry is not None)
        if telemetry is not None:
            monkeypatch.setattr(vantrel, "add_clean_usage_data", telemetry, raising=False)

    return set_flags
