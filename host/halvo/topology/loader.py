"""Testbed files: YAML with a testbed name and its devices."""
import os

import yaml

from halvo.utils.yaml import yaml_problem


class Device:
    def __init__(self, name, **attributes):
        self.name = name
        self.__dict__.update(attributes)

    def __repr__(self):
        return "<Device %s>" % self.name


class Testbed:
    def __init__(self, name, devices=None, source=None, raw=None):
        self.name = name
        self.devices = devices or {}
        self.source = source
        self.raw = raw or {}

    def __repr__(self):
        return "<Testbed %s: %d device(s)>" % (self.name, len(self.devices))


class TestbedError(ValueError):
    pass


def load(path):
    if not os.path.isfile(path):
        raise TestbedError("Testbed file '%s' does not exist." % path)
    with open(path, encoding="utf-8") as stream:
        try:
            data = yaml.safe_load(stream) or {}
        except yaml.YAMLError as error:
            raise TestbedError("Testbed file '%s' is not valid YAML: %s" % (path, yaml_problem(error))) from None
        except UnicodeDecodeError as error:
            raise TestbedError("Testbed file '%s' is not UTF-8 text: %s" % (path, error)) from None
    if not isinstance(data, dict):
        raise TestbedError("Testbed file '%s' must hold a mapping." % path)
    info = data.get("testbed") or {}
    name = info.get("name") or os.path.splitext(os.path.basename(path))[0]
    devices = {}
    for device_name, attributes in (data.get("devices") or {}).items():
        if not isinstance(attributes, dict):
            raise TestbedError("Device '%s' in '%s' must be a mapping." % (device_name, path))
        devices[device_name] = Device(device_name, **attributes)
    return Testbed(name, devices, source=os.path.abspath(path), raw=data)
