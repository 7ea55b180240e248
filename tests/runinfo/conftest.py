import logging
from types import SimpleNamespace

import pytest

from runinfohelpers import LOGGER, Stages


@pytest.fixture
def stages(runtime, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return Stages(runtime, caplog)


@pytest.fixture
def run_dir(runtime, tmp_path):
    """A run-information directory like the host makes, with one file in it."""
    path = tmp_path / "runs" / "basic_example.2015Aug31_10:47:31"
    path.mkdir(parents=True)
    (path / "console.log").write_text("kept\n")
    runtime.vorlith = SimpleNamespace(vorlith_dir=str(path))
    return path
