import argparse

import pytest


@pytest.fixture
def vorlith_runtime(runtime):
    from halvo.brevin.vorlith import Vorlith

    runtime.args = argparse.Namespace()
    runtime.vorlith = Vorlith(runtime, vorlith_dir=runtime.directory, no_archive=True)
    return runtime
