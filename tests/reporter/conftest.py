import copy
import os

import psutil
import pytest
from orv_helpers import Recorder

from halvo import configuration


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def config():
    """The global configuration, restored after the test."""
    saved = copy.deepcopy(configuration.as_dict())
    yield configuration
    configuration.load(saved)


@pytest.fixture
def report_server(tmp_path):
    """A real report server for tmp_path; stopped and checked gone afterwards."""
    from halvo.reporter import ReportServer

    server = ReportServer(runtimedir=str(tmp_path))
    server.start_server()
    pid = server.pid
    try:
        yield server
    finally:
        server.stop_server()
        assert not psutil.pid_exists(pid) or psutil.Process(pid).ppid() != os.getpid()


@pytest.fixture
def client(report_server):
    """A client of the run's server that forked children may use as well."""
    from halvo.reporter import ReportClient

    client = ReportClient(socketpath=report_server._socketpath)
    client.connect()
    client.enable_forked()
    yield client
    client.close()
