"""The live log viewer plugin: its options, the viewer child it starts and
stops, and what it leaves for the runner's exit."""
import argparse
import atexit
import json
import logging
import os
import signal
import time
from types import SimpleNamespace

import pytest

from halvo.brevin.main import _IdleReporter
from halvo.brevin.plugins import logs as logs_module
from halvo.brevin.plugins.logs import LiveviewPlugin
from halvo.brevin.plugins.stages import PluginStage

OPTIONS = [
    # one-dash, two-dash, dest, default, metavar, help
    ("-liveview", "--liveview", "liveview", False, None, "Starts a liveview server in a separate process"),
    ("-liveview_host", "--liveview-host", "liveview_host", "localhost", "HOST",
     "Specify host for liveview server. Default is localhost"),
    ("-liveview_port", "--liveview-port", "liveview_port", "", "PORT", "Specify port for liveview server."),
    ("-liveview_hostname", "--liveview-hostname", "liveview_hostname", "", "HOSTNAME",
     "Displayed hostname for liveview."),
    ("-liveview_displayed_url", "--liveview-displayed-url", "liveview_displayed_url", "", None,
     "Displayed url for liveview, for example, http://<liveview_hostname>:<port>"),
    ("-liveview_keepalive", "--liveview-keepalive", "liveview_keepalive", False, None,
     "Keep log viewer server alive after the run finishes."),
    ("-liveview_callback_url", "--liveview-callback-url", "liveview_callback_url", None, None,
     "Specify tangrim callback url for brennix run."),
    ("-liveview_callback_token", "--liveview-callback-token", "liveview_callback_token", None, None,
     "Specify tangrim token for brennix run."),
]

TIP = "\nPro Tip\n-------\n   Try the following command to view your logs:\n       halvo logs view\n\n"


@pytest.fixture
def exit_handlers(monkeypatch):
    """Exit handlers the plugin registers, kept out of the test process's own."""
    registered = []
    monkeypatch.setattr(atexit, "register", lambda fn, *args, **kwargs: registered.append(fn) or fn)
    return registered


@pytest.fixture
def make_plugin(runtime, exit_handlers):
    """make(*cli) gives a plugin whose runtime.args are the parsed options;
    any viewer child it started is ended and collected afterwards."""
    plugins = []

    def make(*cli, job_uid=None):
        parser = argparse.ArgumentParser()
        LiveviewPlugin.configure_parser(parser, legacy_cli=False)
        runtime.args = parser.parse_args(list(cli))
        runtime.args.job_uid = job_uid
        runtime.vorlith = SimpleNamespace(vorlith_dir=runtime.directory)
        runtime.archive = os.path.join(runtime.directory, "run.zip")
        plugin = LiveviewPlugin(runtime)
        plugins.append(plugin)
        return plugin

    yield make
    for plugin in plugins:
        process = plugin.__dict__.get("liveview_process")
        if process is not None:
            if process.poll() is None:
                process.kill()
            process.wait()


def recorded_argv(record, pid, limit=30.0):
    path = "%s.%d" % (record, pid)
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        assert time.monotonic() < deadline, "the viewer child never started"
        time.sleep(0.02)
    with open(path) as stream:
        return json.load(stream)


@pytest.mark.parametrize("legacy", [True, False])
def test_options_in_both_forms(legacy):
    parser = argparse.ArgumentParser()
    assert LiveviewPlugin.configure_parser(parser, legacy_cli=legacy) is None
    group = parser._action_groups[-1]
    assert group.title == "Liveview"
    assert [a.option_strings for a in group._group_actions] == [[o[0] if legacy else o[1]] for o in OPTIONS]
    for action, (_, _, dest, default, metavar, text) in zip(group._group_actions, OPTIONS):
        assert (action.dest, action.default, action.metavar, action.help) == (dest, default, metavar, text)
    assert [a.nargs for a in group._group_actions if a.dest in ("liveview", "liveview_keepalive")] == [0, 0]
    given = ["liveview", "liveview_port", "8080", "liveview_keepalive", "liveview_callback_url", "http://cb"]
    spelled = [("-" + word if legacy else "--" + word.replace("_", "-")) if word.startswith("liveview") else word
               for word in given]
    args = parser.parse_args(spelled)
    assert (args.liveview, args.liveview_port, args.liveview_keepalive, args.liveview_callback_url,
            args.liveview_host, args.liveview_callback_token) == (True, "8080", True, "http://cb", "localhost", None)


@pytest.mark.parametrize("cli, job_uid, tail", [
    ((), None, []),
    (("--liveview-port", "8123", "--liveview-keepalive"), None, ["--port", "8123"]),
    (("--liveview-hostname", "box", "--liveview-displayed-url", "http://box:1/", "--liveview-callback-url",
      "http://cb/x", "--liveview-callback-token", "s3cret"), "job-7",
     ["--hostname", "box", "--displayed-url", "http://box:1/", "--callback-url", "http://cb/x", "--no-browser",
      "--callback-token", "s3cret", "--job-uid", "job-7"]),
    (("--liveview-callback-token", "tok"), None, ["--callback-token", "tok"]),
    # Values reach the viewer as single elements, never through a shell.
    (("--liveview-host", "h; touch INJECTED", "--liveview-hostname", "$(touch INJECTED)"), None,
     ["--hostname", "$(touch INJECTED)"]),
])
def test_viewer_child_gets_its_argument_vector(make_plugin, fake_viewer, tmp_path, monkeypatch, cli, job_uid,
                                                tail):
    monkeypatch.chdir(tmp_path)
    plugin = make_plugin("--liveview", *cli, job_uid=job_uid)
    plugin.pre_job()
    host = plugin.runtime.args.liveview_host
    expected = ["halvo", "logs", "view", str(tmp_path), "--liveview", "--host", host] + tail + ["-q"]
    process = plugin.liveview_process
    assert process.args == expected
    assert recorded_argv(fake_viewer[1], process.pid) == expected[1:]
    assert not os.path.exists(tmp_path / "INJECTED")


def test_keepalive_without_port_probes_one(make_plugin, fake_viewer):
    plugin = make_plugin("--liveview", "--liveview-keepalive", "--liveview-host", "127.0.0.1")
    plugin.pre_job()
    port = plugin.runtime.args.liveview_port
    assert isinstance(port, str) and port.isdigit() and 0 < int(port) < 65536
    assert recorded_argv(fake_viewer[1], plugin.liveview_process.pid)[-4:] == ["--port", port, "--reuse-port", "-q"]


@pytest.mark.parametrize("cli", [(), ("--liveview-keepalive",), ("--liveview-port", "9", "--liveview-keepalive")])
def test_without_liveview_nothing_starts(make_plugin, fake_viewer, exit_handlers, cli):
    plugin = make_plugin(*cli)
    plugin.pre_job()
    assert plugin.liveview_process is None and exit_handlers == []
    assert plugin.runtime.args.liveview_port == ("9" if "9" in cli else "")
    assert not any(name.startswith("viewer-argv") for name in os.listdir(os.path.dirname(fake_viewer[1])))


@pytest.mark.parametrize("keepalive, handler", [(False, "print_tip"), (True, "hijack_main")])
def test_post_job_stops_the_child_and_registers_one_handler(make_plugin, fake_viewer, exit_handlers, keepalive,
                                                            handler):
    plugin = make_plugin("--liveview", *(["--liveview-keepalive"] if keepalive else []))
    plugin.pre_job()
    process = plugin.liveview_process
    recorded_argv(fake_viewer[1], process.pid)
    registered = len(exit_handlers)
    plugin.post_job()
    assert exit_handlers[registered:] == [getattr(plugin, handler)]
    assert process.wait(30) == -signal.SIGTERM
    plugin.post_job()  # an ended child: the request changes nothing
    assert exit_handlers[registered + 1:] == [getattr(plugin, handler)]


def test_post_job_without_a_child_still_registers(make_plugin, exit_handlers):
    plugin = make_plugin()
    plugin.pre_job()
    plugin.post_job()
    assert exit_handlers == [plugin.print_tip]


def test_tip(make_plugin, capsys):
    make_plugin().print_tip()
    assert capsys.readouterr().out == TIP


def test_a_run_without_post_job_still_ends_its_viewer(make_plugin, fake_viewer, exit_handlers):
    plugin = make_plugin("--liveview")
    plugin.pre_job()
    process = plugin.liveview_process
    recorded_argv(fake_viewer[1], process.pid)
    assert len(exit_handlers) == 1
    exit_handlers[0]()  # the runner's exit, with the post-job stage skipped
    assert process.returncode == -signal.SIGTERM


def test_a_viewer_that_no_kill_ends_is_left_behind_at_the_runners_exit(make_plugin, fake_viewer, exit_handlers,
                                                                       monkeypatch, caplog, unkillable):
    """Stuck in the kernel, it cannot be ended: the exit waits a bounded while after the
    terminate signal and again after the kill, then goes on."""
    monkeypatch.setattr(logs_module, "VIEWER_GRACE", 0.5)
    plugin = make_plugin("--liveview")
    plugin.pre_job()
    process = plugin.liveview_process
    recorded_argv(fake_viewer[1], process.pid)
    unkillable.stick(process.pid)

    with caplog.at_level(logging.WARNING, "halvo.brevin.plugins.logs"):
        assert unkillable.returns(exit_handlers[0], "the runner's exit") is None

    assert process.poll() is None
    assert "The live log viewer (pid %d) could not be ended; it is left behind" % process.pid in caplog.messages


@pytest.mark.parametrize("cli, port", [
    (("--liveview-keepalive",), ""),
    (("--liveview-keepalive", "--liveview-port", "8123", "--liveview-host", "0.0.0.0"), "8123"),
])
def test_hijack_main_replaces_the_runner_with_the_viewer(make_plugin, fake_viewer, monkeypatch, cli, port):
    calls = []
    monkeypatch.setattr(os, "execv", lambda path, argv: calls.append((path, argv)))
    plugin = make_plugin(*cli)
    plugin.pre_job()
    plugin.hijack_main()
    host = plugin.runtime.args.liveview_host
    assert calls == [(str(fake_viewer[0]), ["halvo logs view", "logs", "view", "--archive",
                                            plugin.runtime.archive, "--host", host, "--port", port,
                                            "--no-browser", "--reuse-port"])]


@pytest.mark.parametrize("what", ["no program", "no archive"])
def test_hijack_main_without_program_or_archive_leaves_the_tip(make_plugin, tmp_path, monkeypatch, capsys, what):
    monkeypatch.setattr(os, "execv", lambda *args: pytest.fail("replaced the runner"))
    plugin = make_plugin("--liveview-keepalive")
    if what == "no program":
        monkeypatch.setenv("PATH", str(tmp_path))
    else:
        plugin.runtime.archive = None
    plugin.hijack_main()
    out, err = capsys.readouterr()
    assert out == TIP and "Cannot keep the log viewer alive" in err


@pytest.mark.parametrize("cli, path", [
    (("--liveview",), "empty"),
    (("--liveview", "--liveview-keepalive", "--liveview-host", "no-such-host.invalid"), "fake"),
])
def test_pre_job_failure_is_recorded(make_plugin, fake_viewer, tmp_path, monkeypatch, cli, path):
    if path == "empty":
        monkeypatch.setenv("PATH", str(tmp_path))
    plugin = make_plugin(*cli)
    plugin.run(SimpleNamespace(name="job"), PluginStage.pre_job, _IdleReporter())
    assert plugin.has_errors(PluginStage.pre_job)
    assert "liveview_process" not in vars(plugin)
    assert plugin.runtime.args.liveview_port == ""
    assert not any(name.startswith("viewer-argv") for name in os.listdir(tmp_path))
