"""Read view of a run's results: the result tree behind runtime.details()."""
import datetime

from halvo.datastructures import AttrDict
from halvo.results import ResultCounter, by_name
from halvo.reporter.store import RESULT_NAMES
from halvo.reporter.utils import collector_paused


def _time(value):
    if isinstance(value, datetime.datetime):
        return value  # read as a datetime already
    return datetime.datetime.fromisoformat(value) if value else None


def _result(value):
    if isinstance(value, str) and value.lower() in RESULT_NAMES:
        return by_name(value)
    return value


def _convert(value):
    if isinstance(value, AttrDict):
        return value  # read with AttrDicts already: nothing nested to convert
    if isinstance(value, dict):
        return AttrDict((k, _convert(v)) for k, v in value.items())
    if isinstance(value, list):
        return [_convert(v) for v in value]
    return value


def _read_fields(node, data):
    """The node's times and result in the view's form, read from `data` (the node itself when made in place)."""
    node["starttime"] = _time(data.get("starttime"))
    node["stoptime"] = _time(data.get("stoptime"))
    if "result" in data:
        node["result"] = _result(data["result"])


def _node(data):
    if isinstance(data, AttrDict):
        node = AttrDict(data)  # its mappings were read as AttrDicts: a flat copy will do
        node.pop("tasks", None)
    else:
        node = AttrDict((k, _convert(v)) for k, v in data.items() if k not in ("sections", "plugins", "tasks"))
    _read_fields(node, data)
    node.sections = [_node(s) for s in data.get("sections", ())]
    node.plugins = [_node(p) for p in data.get("plugins", ())]
    return node


def _task_node(data, own):
    """A task node of the view. A tree the client read for the view alone (`own`:
    its mappings are AttrDicts nobody else reads) is made the view in place,
    without a copy of every node; any other is copied."""
    if not own:
        return _node(data)
    _read_fields(data, data)
    for key in ("sections", "plugins"):
        children = data.get(key)
        if children:
            for child in children:
                _task_node(child, True)
        elif children is None:
            data[key] = []
    return data


class Explorer(AttrDict):
    """The result tree as the client's server holds it when the view is made:
    `name`, `starttime`, `stoptime`, `runtime` (seconds), `summary`, `tasks`
    (each with its `sections`, nested), `plugins`, `extra`, `details` and the
    test-suite record's fields.

    Views made while the tasks did not change share one list of task nodes, so
    that every reader at the end of a run uses one copy."""

    def __init__(self, client):
        data = client.get_tree()
        super().__init__(_node(data))
        tasks = data.get("tasks", ())
        cached = getattr(client, "view_cache", None)
        if cached is not None and cached[0] is tasks:
            self.tasks = cached[1]
        else:
            own = hasattr(client, "view_cache") and isinstance(data, AttrDict)
            with collector_paused():
                self.tasks = [_task_node(task, own) for task in tasks]
            if hasattr(client, "view_cache"):
                client.view_cache = (tasks, self.tasks)
        self.summary = ResultCounter(data["summary"])
        self.setdefault("name", None)
