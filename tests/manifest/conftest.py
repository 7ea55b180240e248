import os
import shlex
import sys
import tempfile

import pytest

RECORDER = r"""#!/bin/bash
# Records what the job command received, and the runner's temporary files.
out="$RECORD_DIR"
printf '%s\0' "$@" > "$out/args"
pwd > "$out/cwd"
env -0 > "$out/env"
find "$RECORD_TMP" -mindepth 1 -printf '%m %P\n' > "$out/tmplist"
cp -r "$RECORD_TMP"/. "$out/tmpcopy"
exit "${RECORD_STATUS:-0}"
"""


class Recorder:
    """A job command that records its arguments, environment and directory."""

    def __init__(self, tmp_path, monkeypatch):
        self.bindir = tmp_path / "bin"
        self.bindir.mkdir()
        self.out = tmp_path / "record"
        self.out.mkdir()
        (self.out / "tmpcopy").mkdir()
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        self.path = self.install("rec")
        self.command = shlex.quote(str(self.path))
        monkeypatch.setenv("RECORD_DIR", str(self.out))
        monkeypatch.setenv("RECORD_TMP", str(self.tmp))
        monkeypatch.delenv("HALVO_CLI_STYLE", raising=False)
        # The runner's temporary directory goes below a directory of this test.
        monkeypatch.setattr(tempfile, "tempdir", str(self.tmp))
        self.monkeypatch = monkeypatch

    def install(self, name, directory=None):
        directory = directory or self.bindir
        directory.mkdir(exist_ok=True)
        path = directory / name
        path.write_text(RECORDER)
        path.chmod(0o755)
        return path

    def status(self, value):
        self.monkeypatch.setenv("RECORD_STATUS", str(value))

    @property
    def ran(self):
        return (self.out / "args").exists()

    @property
    def args(self):
        return (self.out / "args").read_bytes().decode().split("\0")[:-1]

    @property
    def env(self):
        pairs = (entry.split("=", 1) for entry in (self.out / "env").read_bytes().decode().split("\0") if entry)
        return dict(pairs)

    @property
    def cwd(self):
        return (self.out / "cwd").read_text().rstrip("\n")

    @property
    def tmp_entries(self):
        """Mode and relative path of everything in the temporary area while the script ran."""
        return [line.split(" ", 1) for line in (self.out / "tmplist").read_text().splitlines()]

    def script(self):
        [script] = [p for p in (self.out / "tmpcopy").rglob("*.sh")]
        return script.name, script.read_text()


@pytest.fixture
def recorder(tmp_path, monkeypatch):
    return Recorder(tmp_path, monkeypatch)


@pytest.fixture
def tesmaro():
    from halvo.brevin.manifest import tesmaro

    return tesmaro


@pytest.fixture
def fake_package(tmp_path, monkeypatch):
    """Installs a package named `name` whose `versions` are given, importable from now on."""
    root = tmp_path / "site"
    root.mkdir()
    monkeypatch.syspath_prepend(str(root))
    for name in ("tcl_zkt", "ixia_tcl"):
        monkeypatch.delitem(sys.modules, name, raising=False)

    def install(name, versions, body=None):
        package = root / name
        package.mkdir()
        (package / "__init__.py").write_text(body or "versions = %r\n" % (versions,))
        import importlib

        importlib.invalidate_caches()
        return package

    yield install
    for name in ("tcl_zkt", "ixia_tcl"):
        sys.modules.pop(name, None)

