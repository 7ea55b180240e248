"""Helpers of the clean framework used by the job runner's clean plugin."""
import json
import logging

import yaml

logger = logging.getLogger(__name__)

_IMAGE_OPTIONS = (
    ("device", ("device_image", "device_image_deprecated")),
    ("os", ("os_image", "os_image_deprecated")),
    ("group", ("group_image",)),
    ("platform", ("platform_image",)),
)


def _flatten(groups):
    return [item for group in (groups or []) for item in group]


def get_image_sets(args):
    """The clean images of the command line, by kind; JSON texts parsed."""
    sets = {}
    for kind, dests in _IMAGE_OPTIONS:
        entries = []
        for dest in dests:
            entries.extend(_flatten(getattr(args, dest, None)))
        if entries:
            sets[kind] = entries
    parsed = []
    for text in _flatten(getattr(args, "image_set", None)):
        try:
            value = json.loads(text)
        except ValueError as error:
            raise ValueError("Clean image JSON '%s' cannot be read: %s" % (text, error)) from None
        if not isinstance(value, dict):
            raise ValueError("Clean image JSON '%s' must be an object of device to images" % text)
        parsed.append(value)
    if parsed:
        sets["json"] = parsed
    return sets


def update_cleandefs_with_actual_device_names(testbed, *cleandefs):
    """Logical device names in the definitions become the testbed's actual ones."""
    devices = getattr(testbed, "devices", None) or {}
    actual = {getattr(device, "logical_name", None): name for name, device in devices.items()}
    actual.pop(None, None)
    for definition in cleandefs:
        names = definition.get("devices") if isinstance(definition, dict) else None
        if isinstance(names, list):
            definition["devices"] = [actual.get(name, name) for name in names]


def validate_clean_devices(text):
    """Groups of device names from a selection, or None when it is not valid.

    "R1 R2" is one group; "[[R1, R2], R3]" is cleaned group by group: R1 and
    R2 together, then R3.
    """
    text = (text or "").strip()
    if not text:
        return None
    if not text.startswith("["):
        return [text.replace(",", " ").split()]
    try:
        value = yaml.safe_load(text)
    except yaml.YAMLError:
        logger.warning("Clean device selection '%s' is not a valid list", text)
        return None
    if not isinstance(value, list):
        return None
    groups = []
    for item in value:
        if isinstance(item, list) and all(isinstance(name, str) for name in item):
            groups.append(list(item))
        elif isinstance(item, str):
            groups.append([item])
        else:
            logger.warning("Clean device selection '%s' holds an entry that is no device name: %r", text, item)
            return None
    return groups
