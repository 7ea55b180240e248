import importlib

import yaml

from halvo.brevin.config import defaults

ORDERS = [10, 20, 30, 31, 35, 40, 50, 55, 60, 70, 90, 100, 110, 120, 130, 140]


def test_text_layout():
    text = defaults.DEFAULT_CONFIGURATION
    lines = text.split("\n")
    assert text.startswith("\n") and text.endswith("        class: halvo.brevin.job.Job\n")
    assert len(lines) - 1 == 76
    assert [i for i, line in enumerate(lines[:-1]) if not line] == [0, lines.index("components:") - 1]
    assert all(line == line.rstrip() and "\t" not in line for line in lines)
    assert [name for name in dir(defaults) if not name.startswith("__")] == ["DEFAULT_CONFIGURATION"]


def test_parsed_configuration():
    config = yaml.safe_load(defaults.DEFAULT_CONFIGURATION)
    assert list(config) == ["plugins", "components"]
    plugins = config["plugins"]
    assert len(plugins) == 16 and [p["order"] for p in plugins.values()] == ORDERS
    assert all(list(p) == ["order", "enabled", "module"] and p["enabled"] is True for p in plugins.values())
    # every row names a class that its module defines
    assert [name for name, p in plugins.items() if not hasattr(importlib.import_module(p["module"]), name)] == []
    assert config["components"] == {
        "vorlith": {"class": "halvo.brevin.vorlith.Vorlith"},
        "reporter": {"class": "halvo.brevin.reporter.orv.OrvReporter"},
        "mailbot": {"class": "halvo.brevin.email.MailBot"},
        "job": {"class": "halvo.brevin.job.Job"},
    }
    for component in config["components"].values():
        module, name = component["class"].rsplit(".", 1)
        assert isinstance(getattr(importlib.import_module(module), name), type)
