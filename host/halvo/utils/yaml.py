"""YAML file loading."""
import yaml as _yaml

from halvo.utils.dicts import recursive_update


def yaml_problem(error):
    """A YAML error in one line: where in the file, and what is wrong there."""
    mark = getattr(error, "problem_mark", None)
    problem = getattr(error, "problem", None) or (str(error).splitlines() or ["not valid YAML"])[0]
    if mark is None:
        return problem
    return "line %d, column %d: %s" % (mark.line + 1, mark.column + 1, problem)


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
