"""The clean engine: cleans testbed devices with the cleaners of a clean file.

Cleaning here records, per device, what each cleaner does into the run's
"clean.records.jsonl" and reports one section per device.
"""
import json
import logging
import os
from types import SimpleNamespace

import halvo.brevin
from halvo.results import Failed, Passed
from halvo.vantrel import resolve_class

logger = logging.getLogger(__name__)

RECORD_FILE = "clean.records.jsonl"


class CleanSection:
    """One device's clean as the plugin reporter's section."""

    def __init__(self, device, task):
        parent = getattr(task, "taskid", None)
        self.uid = "%s.clean.%s" % (parent, device.name) if parent else "clean.%s" % device.name
        self.name = "clean %s" % device.name
        self.description = "Clean of device %s" % device.name
        self.source = SimpleNamespace(name=__file__, location=0)
        self.result = None


class CleanError(RuntimeError):
    pass


class VantrelEngine:
    def __init__(self, cleaners, debug=False, reporter=None):
        self.cleaners = cleaners
        self.debug = debug
        self.reporter = reporter

    @classmethod
    def from_cleandefs(cls, *cleandefs, debug_=False, reporter=None):
        cleaners = []
        for definition in cleandefs:
            options = dict(definition)
            cleaner_class = resolve_class(options.pop("class"))
            cleaners.append(cleaner_class(**options))
        return cls(cleaners, debug=debug_, reporter=reporter)

    @staticmethod
    def update_testbed(testbed, **devices):
        """Attributes of the clean file's `devices` set on the testbed's devices."""
        known = getattr(testbed, "devices", None) or {}
        for name, attributes in devices.items():
            device = known.get(name)
            if device is None:
                logger.debug("Clean file names device '%s', which the testbed does not have", name)
                continue
            for key, value in (attributes or {}).items():
                setattr(device, key, value)

    def clean_testbed(self, testbed, task=None, lcl_logger=None):
        self.clean(devices=[list(testbed.devices.values())], task=task, lcl_logger=lcl_logger)

    def clean(self, devices, task=None, lcl_logger=None):
        log = lcl_logger or logger
        failed = []
        for number, group in enumerate(devices, 1):
            for device in group:
                if not self._clean_device(device, number, task, log):
                    failed.append(device.name)
        if failed:
            raise CleanError("Clean failed on device(s): %s" % ", ".join(failed))

    def _clean_device(self, device, group, task, log):
        section = CleanSection(device, task)
        child = self.reporter.child(section) if self.reporter is not None else None
        if child is not None:
            child.start()
        record = {"device": device.name, "group": group, "task": getattr(task, "taskid", None), "cleaners": []}
        try:
            for cleaner in self.cleaners:
                if cleaner.applies_to(device.name):
                    plan = cleaner.plan(device)
                    record["cleaners"].append(dict(plan, name=type(cleaner).__name__))
            section.result = Passed
        except Exception as error:
            record["error"] = str(error)
            section.result = Failed
            log.error("Clean of device %s failed: %s", device.name, error)
        record["result"] = str(section.result)
        self._write(record)
        log.info("Clean of device %s: %s", device.name, section.result)
        if child is not None:
            child.stop()
        return section.result == Passed

    @staticmethod
    def _write(record):
        directory = getattr(halvo.brevin.runtime, "directory", None) or "."
        with open(os.path.join(directory, RECORD_FILE), "a", encoding="utf-8") as stream:
            stream.write(json.dumps(record) + "\n")
