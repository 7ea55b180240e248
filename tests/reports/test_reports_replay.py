import logging
import os

import pytest

from halvo.brevin.plugins import replay
from halvo.brevin.plugins.replay import ReplayPlugin
from halvo.brevin.plugins.stages import PluginStage
from reports_helpers import Reporter, plugin_messages

MODULE = "halvo.brevin.plugins.replay"


class RecordingClient:
    """Records add_testsuite_extra calls: the keywords and their order are fixed."""

    def __init__(self):
        self.calls = []

    def add_testsuite_extra(self, *args, **fields):
        self.calls.append((args, list(fields.items())))


@pytest.fixture
def clean_env(monkeypatch):
    for name in list(os.environ):
        if "_REQUEST_ID" in name.upper() or name == "meta":
            monkeypatch.delenv(name)
    return monkeypatch


def run_plugin(runtime):
    client = RecordingClient()
    plugin = ReplayPlugin(runtime)
    reporter = Reporter(client)
    plugin.run(object(), PluginStage.post_job, reporter)
    assert reporter.started is False
    return plugin, client.calls


@pytest.mark.parametrize("env, sent", [
    ([], []),
    ([("TESTHUB_REQUEST_ID", "r-1")], [("request_id", "r-1"), ("backend", "testhub")]),
    ([("_REQUEST_ID", "r-2")], [("request_id", "r-2")]),
    ([("PRE_REQUEST_ID_POST", "r-3")], [("request_id", "r-3"), ("backend", "pre_post")]),
    ([("Lab_Request_Id", "r-4"), ("lab_request_id", "r-5")], []),
    ([("FIRST_REQUEST_ID", ""), ("SECOND_REQUEST_ID", "r-6")], []),
    ([("FIRST_REQUEST_ID", "r-7"), ("SECOND_REQUEST_ID", "r-8")], [("request_id", "r-7"), ("backend", "first")]),
    ([("ÄB_REQUEST_ID", "r-9")], [("request_id", "r-9"), ("backend", "äb")]),
    ([("meta", "")], []),
    ([("X_REQUEST_ID", "r"), ("meta", "qzv_sanity=s1 qzv_source_id=src instance_url=http://i other=o")],
     [("request_id", "r"), ("backend", "x"), ("suite_id", "s1"), ("source_id", "src"),
      ("instance_url", "http://i")]),
    ([("meta", "instance_url=u, qzv_sanity=")], [("instance_url", "u")]),
    ([("X_REQUEST_ID", "r"), ("meta", "unrelated=1")], [("request_id", "r"), ("backend", "x")]),
])
def test_extras_from_environment(runtime, clean_env, env, sent):
    for name, value in env:
        clean_env.setenv(name, value)
    plugin, calls = run_plugin(runtime)
    assert not plugin.has_errors()
    assert calls == [((), sent)]


def test_unparsable_meta_sends_nothing(runtime, clean_env, caplog):
    clean_env.setenv("X_REQUEST_ID", "r")
    clean_env.setenv("meta", "not-a-pair")
    caplog.set_level(logging.DEBUG, MODULE)
    plugin, calls = run_plugin(runtime)
    assert calls == [] and not plugin.has_errors()
    (record,) = [r for r in caplog.records if r.name == MODULE]
    assert record.getMessage() == "Could not load meta from not-a-pair"
    assert record.exc_info[0] is ValueError


def test_only_parse_errors_are_caught(runtime, clean_env):
    clean_env.setenv("meta", "a=1")
    clean_env.setattr(replay, "load_dict_from_kv_string", lambda text: {"qzv_sanity": "s"})
    plugin, calls = run_plugin(runtime)
    assert calls == [((), [("suite_id", "s")])]

    def interrupted(text):
        raise KeyboardInterrupt

    clean_env.setattr(replay, "load_dict_from_kv_string", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run_plugin(runtime)

    # A client failure is the stage's error, not swallowed.
    clean_env.delenv("meta")
    plugin = ReplayPlugin(runtime)
    plugin.run(object(), PluginStage.post_job, Reporter(client=None))
    assert "add_testsuite_extra" in plugin.errors["post_job"]


def test_module_shape(caplog):
    assert replay.__brevin_infra__ is True and replay.logger.name == MODULE
    assert [name for name in ("pre_job", "pre_task", "post_task", "post_job") if hasattr(ReplayPlugin, name)] == [
        "post_job"]
    assert plugin_messages(caplog, MODULE) == []
