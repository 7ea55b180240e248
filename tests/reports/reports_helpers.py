"""Small result trees and stand-ins for the report plugin tests."""
import argparse
import datetime
import os

from halvo.reporter.explorer import AttrDict
from halvo.results import ResultCounter


class Job:
    """What the report plugins use of the job: its name and its result tree."""

    def __init__(self, tree, name="nightly"):
        self.tree = tree
        self.name = name

    def details(self):
        return self.tree


class Reporter:
    """Plugin reporter that is never started; the replay plugin only reads its client."""

    started = False

    def __init__(self, client=None):
        self.client = client


def section(name, result=None, runtime=1.5, fullid=None, sections=(), extra=None, **fields):
    node = AttrDict(name=name, id=name, fullid=fullid or name, result=result, runtime=runtime,
                    extra=AttrDict(extra or {}), sections=list(sections))
    node.update(fields)
    return node


def task(id, sections=(), name=None):  # noqa: A002 - the tree's key
    return AttrDict(id=id, name=name or id + ".py", sections=list(sections), extra=AttrDict())


def tree(tasks=(), name="nightly", summary=None, stoptime=datetime.datetime(2026, 3, 4, 5, 6, 7), runtime=61.0):
    return AttrDict(name=name, tasks=list(tasks), summary=ResultCounter(summary or {}), stoptime=stoptime,
                    starttime=stoptime - datetime.timedelta(seconds=runtime), runtime=runtime, extra=AttrDict())


def parse(plugin_class, legacy, *argv):
    parser = argparse.ArgumentParser()
    assert plugin_class.configure_parser(parser, legacy_cli=legacy) is parser
    return parser.parse_args(list(argv))


def plugin_messages(caplog, module):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == module]


def files_in(path):
    return sorted(os.listdir(path)) if os.path.isdir(path) else None
