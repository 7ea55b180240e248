import logging
import os
import sys

import pytest

from halvo.log import managed_handlers



@pytest.fixture
def log_state(tmp_path):
    """The host's logging as its command line sets it up for a run (root at
    debug level, the screen and the managed task-log handler on the root
    logger, the handler on <dir>/console.log), restored afterwards. The screen
    writes to a file, so records of forked processes can be read back."""
    root = logging.getLogger()
    brevin = logging.getLogger("halvo.brevin")
    saved = (root.level, list(root.handlers), list(brevin.handlers), brevin.propagate,
             managed_handlers.tasklog.logfile, managed_handlers.tasklog._forked)
    screen_path = tmp_path / "screen.out"
    screen = open(screen_path, "a", encoding="utf-8")
    old_stream = managed_handlers.screen.setStream(screen)
    root.setLevel(logging.DEBUG)
    root.addHandler(managed_handlers.screen)
    managed_handlers.tasklog.changeFile(str(tmp_path / "console.log"))
    managed_handlers.tasklog.enableForked()
    root.addHandler(managed_handlers.tasklog)
    yield screen_path
    level, root_handlers, brevin_handlers, propagate, logfile, forked = saved
    root.setLevel(level)
    root.handlers[:] = root_handlers
    brevin.handlers[:] = brevin_handlers
    brevin.propagate = propagate
    managed_handlers.tasklog.changeFile(logfile)
    managed_handlers.tasklog._forked = forked
    managed_handlers.screen.setStream(old_stream)
    screen.close()


@pytest.fixture
def fake_viewer(tmp_path, monkeypatch):
    """A program named "halvo" first on the search path: it writes the
    arguments it got to <record>.<pid> and sleeps until it is ended."""
    folder = tmp_path / "fakebin"
    folder.mkdir()
    program = folder / "halvo"
    record = tmp_path / "viewer-argv"
    program.write_text(
        "#!%s\n"
        "import json, os, sys, time\n"
        "path = %r + '.' + str(os.getpid())\n"
        "with open(path + '.part', 'w') as out:\n"
        "    json.dump(sys.argv[1:], out)\n"
        "os.rename(path + '.part', path)\n"
        "time.sleep(120)\n" % (sys.executable, str(record)))
    program.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (folder, os.environ.get("PATH", "")))
    return program, str(record)
