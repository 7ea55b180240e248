"""Stand-in host pieces the reporter relies on: source facts, meta loading, reporter bases."""
import argparse
import base64
import copy
import hashlib
import http.server
import json
import shutil
import socket
import subprocess
import threading

import pytest

from halvo.brevin.reporter.base import Reporter
from halvo.brevin.reporter.context import ContextReporter
from halvo.cli.utils import load_dict_from_cli
from halvo.reporter.utils import get_git_info, source_hash


def test_source_hash_is_the_files_digest(tmp_path):
    path = tmp_path / "job.py"
    path.write_bytes(b"print('a')\n" * 10000)
    first = source_hash(str(path))
    assert first == hashlib.sha256(path.read_bytes()).hexdigest()
    path.write_bytes(b"print('b')\n")
    assert source_hash(str(path)) != first
    with pytest.raises(FileNotFoundError):
        source_hash(str(tmp_path / "missing.py"))


@pytest.mark.skipif(shutil.which("git") is None, reason="git not installed")
def test_git_info_inside_and_outside_a_work_tree(tmp_path):
    outside = tmp_path / "plain.py"
    outside.write_text("x = 1\n")
    assert not get_git_info(str(outside), "h")

    repo = tmp_path / "repo"
    (repo / "jobs").mkdir(parents=True)
    jobfile = repo / "jobs" / "job.py"
    jobfile.write_text("def main():\n    pass\n")

    def git(*args):
        return subprocess.run(["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@example.com",
                               *args], check=True, capture_output=True, text=True).stdout.strip()

    git("init", "-q")
    git("add", "jobs/job.py")
    git("commit", "-q", "-m", "first")
    git("remote", "add", "origin", "https://someone:s3cret@git.example.com/team/jobs.git")
    info = get_git_info(str(jobfile), "the-hash")
    head = git("rev-parse", "HEAD")
    assert info["file"] == "jobs/job.py" and info["hash"] == "the-hash"
    assert info["commit"] == info["file_commit"] == head and info["branch"] == git("rev-parse", "--abbrev-ref", "HEAD")
    assert info["remote"] == "https://git.example.com/team/jobs.git" and info["modified"] is False
    json.dumps(info)
    jobfile.write_text("changed\n")
    assert get_git_info(str(jobfile), "h")["modified"] is True


def _b64(data):
    return base64.b64encode(json.dumps(data).encode()).decode()


@pytest.mark.parametrize("texts, expected", [
    (None, {}),
    ([], {}),
    (['{"a": 1}'], {"a": 1}),
    ([_b64({"b": [1, 2]})], {"b": [1, 2]}),
    (["key=value=with=equals"], {"key": "value=with=equals"}),
    (["empty="], {"empty": ""}),
    ('{"single": "text"}', {"single": "text"}),
    (['{"a": {"x": 1}, "k": 1}', "k=2", _b64({"a": {"y": 2}})], {"a": {"x": 1, "y": 2}, "k": "2"}),
])
def test_load_dict_from_cli(texts, expected):
    assert load_dict_from_cli(texts) == expected


def test_load_dict_from_cli_files(tmp_path):
    as_json = tmp_path / "meta.json"
    as_json.write_text('{"from": "json"}')
    as_yaml = tmp_path / "meta.yaml"
    as_yaml.write_text("from: yaml\nlevel: 2\n")
    listing = tmp_path / "list.yaml"
    listing.write_text("- a\n")
    assert load_dict_from_cli([str(as_json), str(as_yaml)]) == {"from": "yaml", "level": 2}
    with pytest.raises(ValueError, match="does not hold a mapping"):
        load_dict_from_cli([str(listing)])


@pytest.fixture
def meta_http(tmp_path, monkeypatch):
    """A loopback HTTP server serving tmp_path; its base URL."""
    for name in ("no_proxy", "NO_PROXY"):  # a configured proxy must not take loopback requests
        monkeypatch.setenv(name, "*")
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(tmp_path), **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Quiet)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def test_load_dict_from_cli_urls(tmp_path, meta_http):
    (tmp_path / "meta.json").write_text('{"from": "http", "keep": 1}')
    (tmp_path / "meta.yaml").write_text("from: file\nlevel: 2\n")
    (tmp_path / "list.json").write_text("[1, 2]")
    (tmp_path / "bad.yaml").write_text("a: [\n")
    file_url = (tmp_path / "meta.yaml").as_uri()
    assert load_dict_from_cli([meta_http + "/meta.json", file_url]) == {"from": "file", "keep": 1, "level": 2}
    for url, message in [(meta_http + "/missing.json", "HTTP status 404"),
                         (meta_http + "/list.json", "does not hold a mapping"),
                         (meta_http + "/bad.yaml", "neither JSON nor YAML")]:
        with pytest.raises(ValueError, match=message):
            load_dict_from_cli([url])
    with socket.socket() as probe:  # a loopback port nobody listens on
        probe.bind(("127.0.0.1", 0))
        closed = "http://127.0.0.1:%d/meta.json" % probe.getsockname()[1]
    with pytest.raises(ValueError, match="cannot load"):
        load_dict_from_cli([closed])


@pytest.mark.parametrize("text, message", [
    ("ftp://example.com/m", "only http, https, file URLs"),
    ('{"broken": ', "no valid JSON"),
    ("just words", "cannot read"),
    ("=value", "cannot read"),
])
def test_load_dict_from_cli_errors(text, message):
    with pytest.raises(ValueError, match=message):
        load_dict_from_cli(["a=1", text])


def test_reporter_base_and_context_chain(runtime):
    component = Reporter(runtime)
    assert component.runtime is runtime and component.submitter
    parser = argparse.ArgumentParser()
    group = Reporter.configure_parser(parser, legacy_cli=False)
    assert group in parser._action_groups and group.title == "Reporting"

    component.client = "the client"
    middle = ContextReporter(parent=component)
    leaf = ContextReporter(parent=middle)
    assert leaf.client == "the client" and leaf.runtime is runtime and leaf.submitter == component.submitter
    middle.logfile = "m.log"
    assert leaf.logfile == "m.log"
    del middle.logfile
    with pytest.raises(AttributeError):
        leaf.logfile
    assert getattr(leaf, "logfile", None) is None
    clone = copy.copy(leaf)
    assert clone.parent is middle and clone.client == "the client"
    with pytest.raises(AttributeError):
        ContextReporter().client
