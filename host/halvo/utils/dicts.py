"""Dictionary helpers."""
import copy
import shlex


def recursive_update(target, source):
    """Merge `source` into `target`, descending into nested mappings; returns `target`."""
    for key, value in (source or {}).items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            recursive_update(target[key], value)
        else:
            target[key] = copy.deepcopy(value)
    return target


def load_dict_from_kv_string(text):
    """'a=1 b="two words"' (or comma separated) -> {'a': '1', 'b': 'two words'}."""
    result = {}
    for item in shlex.split(text.replace(",", " ")):
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise ValueError("not a key=value pair: %r" % item)
        result[key] = value
    return result
