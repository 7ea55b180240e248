"""The global configuration: nested settings read with get("a.b", default)."""
_settings = {}


def get(key, default=None):
    node = _settings
    for part in key.split("."):
        if not isinstance(node, dict) or part not in node:
            return default
        node = node[part]
    return node


def set(key, value):  # noqa: A001 - mirrors get
    node = _settings
    *parents, last = key.split(".")
    for part in parents:
        node = node.setdefault(part, {})
    node[last] = value


def load(mapping):
    """Replace the whole configuration."""
    _settings.clear()
    _settings.update(mapping or {})


def as_dict():
    return _settings
