"""Options, module flags and construction of the clean plugin."""
import argparse
import os
import re
import subprocess
import sys
import textwrap

import pytest

from cleanhelpers import parse
from halvo.brevin.plugins import vantrel
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.vantrel import VantrelPlugin

VISIBLE = ["clean_file", "clean_devices", "clean_scope", "invoke_clean", "clean_device_image", "clean_os_image",
           "clean_group_image", "clean_platform_image", "clean_image_json", "logical_testbed_file"]
HIDDEN = ["clean_image", "clean_platform", "clean_separator"]


def form(word, legacy):
    return "-" + word if legacy else "--" + word.replace("_", "-")


@pytest.mark.parametrize("legacy", [True, False])
def test_each_option_in_one_form_with_its_group(legacy):
    parser = argparse.ArgumentParser()
    assert VantrelPlugin.configure_parser(parser, legacy_cli=legacy) is parser
    groups = {g.title: [a.option_strings for a in g._group_actions] for g in parser._action_groups}
    assert [a.choices for a in parser._actions if a.dest == "clean_scope"] == [["job", "task"]]
    assert groups["Bringup"] == [[form("logical_testbed_file", legacy)]]
    assert groups["Clean"] == [[form(w, legacy)] for w in VISIBLE[:4] + HIDDEN + VISIBLE[4:9]]
    other = form("clean_file", not legacy)
    with pytest.raises(SystemExit):
        parser.parse_args([other, "a.yaml"])


def test_default_form_is_legacy():
    parser = argparse.ArgumentParser()
    VantrelPlugin.configure_parser(parser)
    assert parser.parse_args(["-clean_file", "a.yaml"]).clean_files == ["a.yaml"]


def test_help_texts_and_hidden_options(capsys):
    parser = argparse.ArgumentParser(prog="run")
    VantrelPlugin.configure_parser(parser, legacy_cli=False)
    text = " ".join(parser.format_help().split())
    for hidden in HIDDEN:
        assert not re.search(re.escape(form(hidden, False)) + r"(?![\w-])", text)
    for expected in [
        "Specify clean file location(s). Multiple clean files can be specified by separating them with spaces.",
        "Specify whether clean runs before job or per task",
        "Clean is only invoked if this parameter is specified.",
        "list of clean images per device in format device:/path/to/image.bin",
        "list of clean images per OS in format os:/path/to/image.bin",
        "list of clean images per group in format group:/path/to/image.bin",
        "list of clean images per platform in format platform:/path/to/image.bin",
        "dictionary of clean images in JSON string",
        "Specify logical testbed file location",
        "--clean-file FILE [FILE ...]",
    ]:
        assert expected in text
    devices = [a for a in parser._actions if a.dest == "clean_devices"][0]
    assert devices.help == ("Specify list of devices to clean, separated by spaces.  To clean groups of devices "
                            "sequentially, specify as \"[[dev1, dev2], dev3]\".")


def test_defaults_when_nothing_is_given():
    args = vars(parse())
    assert args == {"clean_files": None, "clean_devices": None, "clean_scope": "job", "invoke_clean": False,
                    "device_image_deprecated": None, "os_image_deprecated": None, "clean_separator": ":",
                    "device_image": None, "os_image": None, "group_image": None, "platform_image": None,
                    "image_set": None, "logical_testbed_file": None}


@pytest.mark.parametrize("argv, dest, value", [
    (["--clean-file", "a", "b"], "clean_files", ["a", "b"]),
    (["--clean-file", "a", "b", "--clean-file", "c"], "clean_files", ["c"]),
    (["--clean-devices"], "clean_devices", []),
    (["--clean-devices", "[[R1,", "R2],", "R3]"], "clean_devices", ["[[R1,", "R2],", "R3]"]),
    (["--clean-scope", "task"], "clean_scope", "task"),
    (["--invoke-clean"], "invoke_clean", True),
    (["--clean-device-image", "R1:/a", "R2:/b", "--clean-device-image", "R3:/c"], "device_image",
     [["R1:/a", "R2:/b"], ["R3:/c"]]),
    (["--clean-image", "R1:/a"], "device_image_deprecated", [["R1:/a"]]),
    (["--clean-platform", "iosxe:/a"], "os_image_deprecated", [["iosxe:/a"]]),
    (["--clean-separator", "="], "clean_separator", "="),
    (["--clean-image-json", '{"R1": ["/a"]}'], "image_set", [['{"R1": ["/a"]}']]),
    (["--logical-testbed-file", "l.yaml"], "logical_testbed_file", "l.yaml"),
])
def test_parsed_values(argv, dest, value):
    assert getattr(parse(*argv), dest) == value


def test_unknown_scope_is_refused():
    with pytest.raises(SystemExit):
        parse("--clean-scope", "suite")


@pytest.mark.parametrize("argv, debug", [(["job", "-pdb"], True), (["job", "--pdb"], False), (["job"], False),
                                         (("job", "-pdb"), True)])
def test_construction(runtime, argv, debug, monkeypatch):
    monkeypatch.setattr(sys, "argv", argv)
    plugin = VantrelPlugin(runtime)
    assert isinstance(plugin, BasePlugin) and plugin.index == 1 and plugin.enabled is True
    assert (plugin.bringup, plugin.clean_config, plugin.clean_devices, plugin.debug) == (None, None, None, debug)
    for absent in ("clean_files", "logical_testbed_file", "logfile", "engine"):
        assert not hasattr(plugin, absent)
    with pytest.raises(TypeError):
        VantrelPlugin(runtime, "extra")


def test_module_names():
    assert (vantrel.JOB_SCOPE, vantrel.TASK_SCOPE) == ("job", "task")
    assert vantrel.logger.name == "halvo.brevin.plugins.vantrel"
    assert vantrel.YamlLoader.__module__ == "halvo.utils.yaml"
    assert vantrel.loader.__name__ == "halvo.topology.loader"


FAKES = {
    "plotrane/__init__.py": "class TopologyGrapher:\n    pass\n",
    "movra/__init__.py": "", "movra/libs/__init__.py": "", "movra/libs/dulan/__init__.py": "",
    "movra/libs/dulan/telemetry.py": "def add_clean_usage_data(plugin, task):\n    pass\n",
}

PROBE = textwrap.dedent("""
    import logging, sys
    records = []
    logging.getLogger().addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: records.append(r)})())
    logging.getLogger().setLevel(logging.DEBUG)
    from halvo.brevin.plugins import vantrel
    print(vantrel.grapher_available, vantrel.INTERNAL, hasattr(vantrel, "TopologyGrapher"),
          hasattr(vantrel, "add_clean_usage_data"), len(records))
""")


@pytest.mark.parametrize("present, expected", [
    ({}, "False False False False 0"),
    ({"plotrane/__init__.py", "movra/__init__.py", "movra/libs/__init__.py", "movra/libs/dulan/__init__.py",
      "movra/libs/dulan/telemetry.py"}, "True True True True 0"),
    ({"movra/__init__.py", "movra/libs/__init__.py", "movra/libs/dulan/__init__.py",
      "movra/libs/dulan/telemetry.py"}, "False True False True 0"),
    ({"plotrane/__init__.py": "OtherName = 1\n"}, "False False False False 0"),
    # The name may be a submodule, as with a plain from-import.
    ({"plotrane/__init__.py": "", "plotrane/TopologyGrapher.py": ""}, "True False True False 0"),
])
def test_optional_packages_flagged_once_when_loaded(tmp_path, present, expected):
    for name in present:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(present[name] if isinstance(present, dict) else FAKES[name])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + sys.path))
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == expected.split()


LOAD_PROBE = ("import halvo_block\n"
              "try:\n"
              "    import halvo.brevin.plugins.vantrel\n"
              "except Exception as error:\n"
              "    print(type(error).__name__, error)\n")


# What breaks while the module loads reaches the importer as itself: a caller
# that guards the import with ImportError must not take a broken optional
# package for a missing one.
@pytest.mark.parametrize("files, expected", [
    ({"plotrane/__init__.py": "raise RuntimeError('broken grapher')\n"}, "RuntimeError broken grapher"),
    # a lazily loading package
    ({"plotrane/__init__.py": "def __getattr__(name):\n    raise RuntimeError('broken grapher')\n"},
     "RuntimeError broken grapher"),
    ({"plotrane/__init__.py": "raise KeyError('grapher')\n"}, "KeyError 'grapher'"),
    # a required package: the interpreter's own import error
    ({"halvo_block.py": "import sys\nsys.modules['halvo.vantrel'] = None\n"},
     "ModuleNotFoundError import of halvo.vantrel halted; None in sys.modules"),
])
def test_load_failure_reaches_the_importer_as_itself(tmp_path, files, expected):
    files = dict({"halvo_block.py": ""}, **files)
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + sys.path))
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE], env=env, capture_output=True, text=True, timeout=60)
    assert out.stdout == expected + "\n", out.stderr
