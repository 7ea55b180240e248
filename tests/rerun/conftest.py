from types import SimpleNamespace

import pytest

from halvo.brevin.plugins.rerun import RerunPlugin
from rerunhelpers import parse_rerun_options


@pytest.fixture
def plugin(runtime, argv):
    """The rerun plugin of a runtime whose job is a plain stand-in."""
    argv("brevin")
    runtime.job = SimpleNamespace(rerun_dict=None, rerun_condition=[])
    runtime.vorlith = SimpleNamespace(vorlith_dir=runtime.directory)
    runtime.args = parse_rerun_options()
    runtime.plugins.load([RerunPlugin])
    return list(runtime.plugins)[0]


@pytest.fixture
def pre_job(plugin):
    """Runs the pre-job stage with the given options; gives the job."""

    def run(*options, legacy=False):
        plugin.runtime.args = parse_rerun_options(*options, legacy=legacy)
        plugin.pre_job(plugin.runtime.job)
        return plugin.runtime.job

    return run
