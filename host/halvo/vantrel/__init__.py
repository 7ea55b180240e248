"""Device clean framework: clean-file loading and dynamic topology bring-up.

Clean files are YAML mappings:

    cleaners:
      NAME: {class: halvo.vantrel.cleaners.ImageCleaner, devices: [R1, R2], ...}
    devices:                 # optional: attributes set on testbed devices
      R1: {os: iosxe}
    clean_devices: [R1]      # optional: default device selection
    bringup:                 # optional: bring-up worker name -> its clean config
      Launcher: {cleaners: {...}}

A logical testbed is a testbed file whose devices may carry `logical: true`;
a bring-up gives each logical device a concrete name and writes the launched
topology as a testbed file.
"""
import copy
import importlib
import logging
import os

import yaml

from halvo.utils.dicts import recursive_update

logger = logging.getLogger(__name__)

_URL_TIMEOUT = 30


class CleanFileError(ValueError):
    """A clean file or logical testbed that cannot be used."""


def _read_yaml(location):
    """Content of a YAML file or http(s) URL; safe loading only."""
    text = str(location)
    if text.startswith("http"):
        if not text.startswith(("http://", "https://")):
            raise CleanFileError("Clean file location '%s' is not a http(s) URL" % text)
        import urllib.request  # loaded when first needed: a smaller job process forks faster

        with urllib.request.urlopen(text, timeout=_URL_TIMEOUT) as response:
            raw = response.read().decode("utf-8")
    else:
        with open(text, encoding="utf-8") as stream:
            raw = stream.read()
    try:
        content = yaml.safe_load(raw)
    except yaml.YAMLError as error:
        raise CleanFileError("'%s' is not valid YAML: %s" % (text, error)) from None
    if content is None:
        return {}
    if not isinstance(content, dict):
        raise CleanFileError("'%s' must hold a mapping" % text)
    return content


def resolve_class(name):
    """A cleaner class from its dotted path; classes themselves pass."""
    if not isinstance(name, str):
        return name
    module_name, _, attr = name.rpartition(".")
    if not module_name:
        raise CleanFileError("Cleaner class '%s' must be a dotted path" % name)
    try:
        return getattr(importlib.import_module(module_name), attr)
    except (ImportError, AttributeError):
        raise CleanFileError("Cleaner class '%s' cannot be imported" % name) from None


class VantrelFileLoader:
    """Loads and merges clean files into one clean configuration."""

    def __init__(self, testbed=None, invoke_clean=False):
        self.testbed = testbed
        self.invoke_clean = invoke_clean

    def load(self, *sources, image_sets=None, clean_separator=":"):
        config = {}
        for source in sources:
            content = copy.deepcopy(source) if isinstance(source, dict) else _read_yaml(source)
            recursive_update(config, content)
        cleaners = config.get("cleaners")
        if cleaners is None:
            cleaners = config["cleaners"] = {}
        if not isinstance(cleaners, dict):
            raise CleanFileError("'cleaners' must be a mapping of cleaner name to definition")
        for name, definition in cleaners.items():
            if not isinstance(definition, dict) or "class" not in definition:
                raise CleanFileError("Cleaner '%s' must be a mapping with a 'class'" % name)
            # Only classes are resolved; they run nothing until the engine is asked to clean.
            definition["class"] = resolve_class(definition["class"])
        self._apply_image_sets(config, image_sets or {}, clean_separator)
        return config

    def _apply_image_sets(self, config, image_sets, separator):
        """Images from the command line win over those of the clean files."""
        by_device = {}
        for kind in ("device", "os", "group", "platform"):
            for entry in image_sets.get(kind, []):
                key, sep, image = entry.partition(separator)
                if not sep or not key or not image:
                    raise CleanFileError("Clean image '%s' is not in the form %s%simage" % (entry, kind, separator))
                for device in self._devices_matching(kind, key):
                    by_device.setdefault(device, []).append(image)
        for mapping in image_sets.get("json", []):
            for device, images in mapping.items():
                by_device.setdefault(device, []).extend(images if isinstance(images, list) else [images])
        if by_device:
            for definition in config["cleaners"].values():
                definition.setdefault("device_images", {}).update(copy.deepcopy(by_device))

    def _devices_matching(self, kind, key):
        if kind == "device":
            return [key]
        devices = getattr(self.testbed, "devices", None) or {}
        attribute = {"os": "os", "group": "group", "platform": "platform"}[kind]
        return [name for name, device in devices.items() if getattr(device, attribute, None) == key]


def _logical_devices(content):
    devices = content.get("devices") or {}
    if not isinstance(devices, dict):
        raise CleanFileError("'devices' of a logical testbed must be a mapping")
    return [name for name, attrs in devices.items() if isinstance(attrs, dict) and attrs.get("logical")]


def testbed_config_contains_logical_routers(path):
    return bool(_logical_devices(_read_yaml(path)))


class BringUp:
    """Launches the logical devices of a logical testbed.

    Entering gives every logical device a concrete name and writes the whole
    launched topology (the run's testbed file merged with the logical one) as
    a testbed file; `topology_config` is its path. Exiting removes it.
    """

    def __init__(self, logical_testbed_file, vorlith_dir, taskid=None, brevin=False, bringup_clean_config=None,
                 clean_config=None, testbed_file=None, debug=False, **extra):
        self.logical_testbed_file = logical_testbed_file
        self.vorlith_dir = vorlith_dir
        self.taskid = taskid
        self.brevin = brevin
        self.bringup_clean_config = bringup_clean_config or {}
        self.clean_config = clean_config
        self.testbed_file = testbed_file
        self.debug = debug
        self.extra = extra
        self.topology_config = None
        self.output_clean_config = {}
        self.launched = {}

    def _concrete(self, name):
        return "%s-%s-%d" % (name, self.taskid or "job", os.getpid())

    def __enter__(self):
        logical = _read_yaml(self.logical_testbed_file)
        base = _read_yaml(self.testbed_file) if self.testbed_file else {}
        topology = copy.deepcopy(base)
        topology.setdefault("testbed", {}).setdefault(
            "name", (logical.get("testbed") or {}).get("name") or "launched")
        devices = topology.setdefault("devices", {})
        for name, attrs in (logical.get("devices") or {}).items():
            attrs = dict(attrs or {})
            if attrs.pop("logical", False):
                concrete = self._concrete(name)
                attrs["logical_name"] = name
                self.launched[name] = concrete
                devices[concrete] = attrs
            else:
                devices[name] = attrs
        suffix = "_%s" % self.taskid if self.taskid else ""
        path = os.path.join(self.vorlith_dir, "topology%s.launched.yaml" % suffix)
        with open(path, "w", encoding="utf-8") as stream:
            yaml.safe_dump(topology, stream)
        self.topology_config = path
        self.output_clean_config = self._translate(copy.deepcopy(self.bringup_clean_config))
        logger.info("Launched %d logical device(s): %s", len(self.launched),
                    ", ".join("%s=%s" % item for item in self.launched.items()))
        return self

    def _translate(self, value):
        """Logical device names in the worker's clean config become the concrete ones."""
        if isinstance(value, dict):
            return {self.launched.get(k, k): self._translate(v) for k, v in value.items()}
        if isinstance(value, list):
            return [self._translate(v) for v in value]
        return self.launched.get(value, value) if isinstance(value, str) else value

    def __exit__(self, *exc):
        if self.topology_config and os.path.exists(self.topology_config):
            os.remove(self.topology_config)
            logger.info("Tore down %d logical device(s)", len(self.launched))
        self.launched = {}
        return False
