import pytest

from job_fakes import RunEnv


@pytest.fixture
def env(runtime, tmp_path, caplog):
    environment = RunEnv(runtime, tmp_path, caplog)
    yield environment
    runtime.tasks.close()
