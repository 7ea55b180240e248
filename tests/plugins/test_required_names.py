"""An outside name that a module binds when it loads, missing: the ImportError of a
from-import, naming the name and its module. Each case in a fresh interpreter."""
import os
import subprocess
import sys

import pytest

PROBE = """\
import importlib, sys
outside = importlib.import_module(sys.argv[2])
delattr(outside, sys.argv[3])
try:
    importlib.import_module(sys.argv[1])
except BaseException as error:
    print(type(error).__name__, error.name, error, sep="|")
"""


@pytest.mark.parametrize("module, outside, name", [
    ("halvo.brevin.plugins.vantrel", "halvo.vantrel.engine", "VantrelEngine"),
    ("halvo.brevin.tasks", "halvo.results", "Aborted"),
    ("halvo.brevin.reporter.orv", "halvo.reporter.utils", "get_git_info"),
    ("halvo.brevin.manifest.tesmaro", "halvo.manifest.manifest", "parse_cli_args"),
    ("halvo.brevin.plugins.rerun", "halvo.brevin.plugins.bases", "BasePlugin"),
])
def test_a_missing_required_name_is_an_import_error(module, outside, name):
    result = subprocess.run([sys.executable, "-c", PROBE, module, outside, name], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"]), timeout=60)
    assert result.stdout.strip() == "ImportError|%s|cannot import name '%s' from '%s'" % (outside, name, outside), \
        result.stdout + result.stderr
