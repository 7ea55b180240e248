"""Helpers shared by the clean plugin tests."""
import argparse
from types import SimpleNamespace

import yaml

from halvo.brevin.plugins.vantrel import VantrelPlugin

LOGGER = "halvo.brevin.plugins.vantrel"

BENCH = {
    "testbed": {"name": "bench"},
    "devices": {"R1": {"os": "iosxe", "group": "core"}, "R2": {"os": "nxos"}, "R3": {"os": "iosxe"}},
}

CLEAN = {
    "cleaners": {"ImageCleaner": {"class": "halvo.vantrel.cleaners.ImageCleaner", "devices": ["R1", "R2"],
                                  "images": ["/img/base.bin"]}},
    "devices": {"R1": {"console": "con1"}},
}


def parse(*argv, legacy=False):
    parser = argparse.ArgumentParser(prog="run")
    VantrelPlugin.configure_parser(parser, legacy_cli=legacy)
    return parser.parse_args(list(argv))


def write_yaml(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(yaml.safe_dump(content))
    return str(path)


def read_yaml(path):
    with open(path) as stream:
        return yaml.safe_load(stream)


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class Recorder:
    """Plugin reporter stand-in: records its own calls and its client's."""

    def __init__(self):
        self.calls = []
        self.started = False
        self.client = SimpleNamespace(add_extra=lambda **kw: self.calls.append(("add_extra", kw)))

    def start(self):
        self.calls.append(("start",))
        self.started = True

    def stop(self):
        self.calls.append(("stop",))
        self.started = False

    def child(self, section):
        calls = self.calls

        class Section:
            def start(self):
                calls.append(("start_section", section.name))

            def stop(self):
                calls.append(("stop_section", section.name, str(section.result)))

        return Section()




def task(taskid="T1", manager=None, **kwargs):
    """What the plugin reads of a task, for steps that need no process."""
    return SimpleNamespace(taskid=taskid, kwargs=kwargs, manager=manager or Messages())


class Messages:
    def __init__(self):
        self.messages = []

    def register_message(self, *texts):
        self.messages.append(texts)
