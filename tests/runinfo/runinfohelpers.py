"""Helpers shared by the run-information tests."""
import os
from types import SimpleNamespace

from halvo.brevin.plugins.stages import PluginStage

LOGGER = "halvo.brevin.plugins.vorlith"


class Stages:
    """Drives the loaded plugins through the real plugin manager."""

    def __init__(self, runtime, caplog):
        self.runtime = runtime
        self.caplog = caplog

    def load(self, *classes):
        self.runtime.plugins.load(classes)
        return list(self.runtime.plugins)

    def pre(self, job):
        self.runtime.plugins.run(job, stage=PluginStage.pre_job)

    def post(self, job):
        self.runtime.plugins.run(job, stage=PluginStage.post_job)

    def errors(self, stage):
        return self.runtime.plugins.has_errors(stage=stage)

    def messages(self):
        return [r.getMessage() for r in self.caplog.records if r.name == LOGGER]

    def clear(self):
        self.caplog.clear()


def job_named(name):
    return SimpleNamespace(name=name)


def reap(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
