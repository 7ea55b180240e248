"""The host's log viewer (`halvo logs view`) as the live view plugin runs it:
a real child during the run, and in place of the runner at its exit."""
import argparse
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request
import zipfile
from types import SimpleNamespace

import psutil
import pytest

from halvo.brevin.plugins.logs import LiveviewPlugin

STAGE = os.environ["BREVIN_STAGE"]


@pytest.fixture
def halvo_on_path(tmp_path, monkeypatch):
    """A `halvo` program on the search path as installation makes it: a
    console script of this interpreter, importing this build."""
    folder = tmp_path / "bin"
    folder.mkdir()
    program = folder / "halvo"
    program.write_text("#!%s\nimport sys\nfrom halvo.cli.main import main\nsys.exit(main())\n" % sys.executable)
    program.chmod(0o755)
    monkeypatch.setenv("PYTHONPATH", STAGE)
    monkeypatch.setenv("PATH", "%s:%s" % (folder, os.environ.get("PATH", "")))


def get(port, path, limit=30.0):
    """(status, body) of a GET on the viewer; waits for it to listen."""
    deadline = time.monotonic() + limit
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%s%s" % (port, path), timeout=10) as answer:
                return answer.status, answer.read().decode("utf-8")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode("utf-8")
        except (ConnectionError, urllib.error.URLError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


def test_live_viewer_serves_the_run_directory_and_nothing_else(runtime, halvo_on_path, tmp_path, monkeypatch):
    monkeypatch.setattr("atexit.register", lambda fn: fn)
    (tmp_path / "JobLog.nightly").write_text("job line\n")
    (tmp_path / "TaskLog.alpha").write_text("task line\n")
    (tmp_path / "sub").mkdir()
    secret = tmp_path.parent / ("secret-" + tmp_path.name)
    secret.write_text("not for the viewer\n")
    (tmp_path / "escape").symlink_to(secret)
    parser = argparse.ArgumentParser()
    LiveviewPlugin.configure_parser(parser, legacy_cli=True)
    runtime.args = parser.parse_args(["-liveview", "-liveview_host", "127.0.0.1", "-liveview_keepalive"])
    runtime.args.job_uid = "uid-1"
    runtime.vorlith = SimpleNamespace(vorlith_dir=str(tmp_path))
    plugin = LiveviewPlugin(runtime)
    plugin.pre_job()
    process = plugin.liveview_process
    try:
        port = runtime.args.liveview_port
        status, index = get(port, "/")
        assert status == 200 and "JobLog.nightly" in index and "TaskLog.alpha" in index and "uid-1" in index
        assert 'http-equiv="refresh"' in index and "escape" not in index
        assert get(port, "/log/JobLog.nightly") == (200, "job line\n")
        (tmp_path / "TaskLog.alpha").write_text("task line\nmore\n")
        assert get(port, "/log/TaskLog.alpha") == (200, "task line\nmore\n")  # follows the live run
        for path in ("/log/escape", "/log/../" + secret.name, "/log/%2e%2e/" + secret.name, "/log/sub",
                     "/log/" + str(secret).replace("/", "%2f"), "/etc/passwd"):
            assert get(port, path)[0] == 404, path
        plugin.post_job()
        assert process.wait(30) == 0  # ended by its termination request, cleanly
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


RUNNER = textwrap.dedent("""
    import argparse, sys
    from types import SimpleNamespace
    from halvo.brevin.main import BrevinRuntime
    from halvo.brevin.plugins.logs import LiveviewPlugin

    parser = argparse.ArgumentParser()
    LiveviewPlugin.configure_parser(parser, legacy_cli=False)
    runtime = BrevinRuntime(args=parser.parse_args(sys.argv[2:]), directory=sys.argv[1])
    runtime.args.job_uid = None
    runtime.vorlith = SimpleNamespace(vorlith_dir=sys.argv[1])
    runtime.archive = sys.argv[1] + ".zip"
    plugin = LiveviewPlugin(runtime)
    plugin.pre_job()
    plugin.post_job()
    runtime.shutdown()
    print("runner output before the exit")
""")


@pytest.mark.parametrize("liveview", [False, True])
def test_keepalive_replaces_the_runner_with_a_viewer_of_the_archive(tmp_path, halvo_on_path, liveview):
    run_dir = tmp_path / "run.1"
    run_dir.mkdir()
    with zipfile.ZipFile(str(run_dir) + ".zip", "w") as archive:
        archive.writestr("run.1/JobLog.nightly", "archived job line\n")
        archive.writestr("run.1/TaskLog.alpha", "archived task line\n")
    port = free_port()
    options = ["--liveview-keepalive", "--liveview-host", "127.0.0.1", "--liveview-port", port]
    # Buffered output, as a runner writing into a pipe has it.
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    runner = subprocess.Popen([sys.executable, "-c", RUNNER, str(run_dir)] + options +
                              (["--liveview"] if liveview else []),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    try:
        status, index = get(port, "/")
        assert status == 200 and "run.1/JobLog.nightly" in index and "refresh" not in index
        assert get(port, "/log/run.1/TaskLog.alpha") == (200, "archived task line\n")
        assert get(port, "/log/run.1")[0] == 404
        with open("/proc/%d/cmdline" % runner.pid, "rb") as cmdline:
            assert b"logs\0view\0--archive\0" in cmdline.read()  # the same process, now the viewer
        assert psutil.Process(runner.pid).children() == []  # the run's viewer child was collected first
    finally:
        runner.send_signal(signal.SIGTERM)
        out, err = runner.communicate(timeout=30)
    assert runner.returncode == 0, err
    assert out.startswith("runner output before the exit\n")  # flushed before the replacement
    assert "Log viewer for %s.zip at http://127.0.0.1:%s/" % (run_dir, port) in out
    with pytest.raises((ConnectionError, urllib.error.URLError)):
        get(port, "/", limit=0)


@pytest.mark.parametrize("args, message", [
    (["--port", "80x"], "port must be a number from 0 to 65535"),
    (["--port", "70000"], "port must be a number from 0 to 65535"),
    (["--archive", "/nonexistent/run.zip"], "cannot read archive"),
    (["/nonexistent/run.dir"], "no run directory to show"),
])
def test_viewer_rejects_bad_input(args, message):
    result = subprocess.run([sys.executable, "-m", "halvo.cli.main", "logs", "view"] + args,
                            env=dict(os.environ, PYTHONPATH=STAGE), capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and message in result.stderr


@pytest.mark.parametrize("runs_dir, looked_in", [
    (None, "runs"),  # the default folder, here without any run in it
    ("../runs1", "$HALVO_RUNS_DIR"),  # a folder that does not exist
])
def test_viewer_without_a_run_says_where_it_looked_in_one_line(tmp_path, runs_dir, looked_in):
    (tmp_path / "cwd" / "runs" / "archive").mkdir(parents=True)  # no run: only the archive folder
    env = dict(os.environ, PYTHONPATH=STAGE)
    env.pop("HALVO_RUNS_DIR", None)
    if runs_dir:
        env["HALVO_RUNS_DIR"] = runs_dir
    result = subprocess.run([sys.executable, "-m", "halvo.cli.main", "logs", "view"], cwd=tmp_path / "cwd",
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and result.stdout == ""
    (line,) = result.stderr.splitlines()  # no usage block
    where = tmp_path / ("runs1" if runs_dir else "cwd/runs")
    assert line.startswith("halvo logs view: error: no run found in %s (%s); " % (looked_in, where)), line
    assert "halvo logs view RUN_DIR" in line and "--archive" in line


def make_run(root, name, files=(), mtime=None):
    folder = root / name
    folder.mkdir(parents=True)
    for file_name, text in files:
        (folder / file_name).write_text(text)
    if mtime is not None:
        os.utime(folder, (mtime, mtime))
    return folder


def test_newest_run_is_the_run_started_last(tmp_path):
    from halvo.cli.logs import newest_run

    root = tmp_path / "runs"
    make_run(root, "run.2026Dec17_091500_000001")
    make_run(root, "run.2026Nov30_235959_999999", mtime=time.time() + 60)  # older run, written to later
    newest = make_run(root, "run.2026Dec17_091500_000001.1")
    make_run(root, "run.2027Jan01_000000_000000.x")  # not a name the runner gives
    make_run(root, "archive", mtime=time.time() + 120)
    (root / "run.2027Jan01_000000_000000").symlink_to(newest)
    assert newest_run(str(root)) == str(newest)
    assert newest_run(str(tmp_path / "missing")) is None


@pytest.fixture
def viewer(tmp_path):
    """`halvo logs view` without a directory, started in a folder holding runs/."""
    root = tmp_path / "runs"
    make_run(root, "run.2026Dec17_080000_000000", [("TaskLog.old", "old run\n")])
    make_run(root, "run.2026Dec17_090000_000000", [
        ("TaskLog.alpha", "task line\n"), ("TaskLog.nightly.html", "<html><body>page</body></html>\n"),
        ("results.json", "{}\n"), ("ResultsReport.xml", "<report/>\n")])
    make_run(root, "archive", mtime=time.time() + 60)
    port = free_port()
    process = subprocess.Popen([sys.executable, "-m", "halvo.cli.main", "logs", "view", "--host", "127.0.0.1",
                                "--port", port, "-q"], cwd=tmp_path, env=dict(os.environ, PYTHONPATH=STAGE),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    yield port
    process.terminate()
    out, err = process.communicate(timeout=30)
    assert process.returncode == 0, err


def content_type(port, name):
    with urllib.request.urlopen("http://127.0.0.1:%s/log/%s" % (port, name), timeout=10) as answer:
        return answer.headers["Content-Type"]


def test_viewer_serves_the_newest_run_with_media_types_side_by_side(viewer, tmp_path):
    status, index = get(viewer, "/")
    assert status == 200 and "run.2026Dec17_090000_000000" in index and "TaskLog.alpha" in index
    assert [content_type(viewer, name) for name in ("TaskLog.alpha", "TaskLog.nightly.html")] == [
        "text/plain; charset=utf-8", "text/html; charset=utf-8"]
    assert content_type(viewer, "results.json") == "application/json"
    assert "xml" in content_type(viewer, "ResultsReport.xml")
    # A client that sends half a request and waits holds up no other.
    with socket.create_connection(("127.0.0.1", int(viewer)), timeout=10) as stalled:
        stalled.sendall(b"GET /log/TaskLog.alpha HTTP/1.1\r\n")
        assert get(viewer, "/log/TaskLog.alpha", limit=5) == (200, "task line\n")


def test_top_level_help_lists_the_viewer():
    result = subprocess.run([sys.executable, "-m", "halvo.cli.main", "--help"],
                            env=dict(os.environ, PYTHONPATH=STAGE), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert "halvo run job JOBFILE" in result.stdout and "halvo logs view [DIR]" in result.stdout


def peak_memory_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        (line,) = [line for line in status if line.startswith("VmHWM:")]
    return int(line.split()[1]) / 1024


@pytest.mark.parametrize("source", ["directory", "archive"])
def test_viewer_streams_big_logs_to_several_readers(tmp_path, source):
    size = 256 << 20
    run_dir = tmp_path / "run.big"
    run_dir.mkdir()
    with open(run_dir / "TaskLog.big", "wb") as stream:
        stream.truncate(size)  # sparse: no disk needed
    if source == "directory":
        args = [str(run_dir)]
    else:
        with zipfile.ZipFile(tmp_path / "run.big.zip", "w", zipfile.ZIP_DEFLATED) as archive:
            archive.write(run_dir / "TaskLog.big", "TaskLog.big")
        args = ["--archive", str(tmp_path / "run.big.zip")]
    port = free_port()
    process = subprocess.Popen([sys.executable, "-m", "halvo.cli.main", "logs", "view", "--host", "127.0.0.1",
                                "--port", port, "-q"] + args, env=dict(os.environ, PYTHONPATH=STAGE),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert get(port, "/")[0] == 200
        readers = [urllib.request.urlopen("http://127.0.0.1:%s/log/TaskLog.big" % port, timeout=60)
                   for _ in range(2)]
        for answer in readers:
            with answer:
                assert int(answer.headers["Content-Length"]) == size
                received = 0
                while piece := answer.read(1 << 20):
                    received += len(piece)
                assert received == size
        assert peak_memory_mb(process.pid) < 128
    finally:
        process.terminate()
        process.communicate(timeout=30)
