"""YAML file loading."""
import yaml as _yaml

from halvo.utils.dicts import recursive_update


class Loader:
    """Loads YAML files (safely) and merges them, later files over earlier ones."""

    def load(self, *locations):
        merged = {}
        for location in locations:
            with open(location, encoding="utf-8") as stream:
                content = _yaml.safe_load(stream) or {}
            if not isinstance(content, dict):
                raise ValueError("YAML file '%s' must hold a mapping" % location)
            recursive_update(merged, content)
        return merged
