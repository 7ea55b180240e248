"""Read view of a run's results: the result tree behind runtime.details()."""
import datetime

from halvo.datastructures import AttrDict
from halvo.results import ResultCounter, by_name
from halvo.reporter.store import RESULT_NAMES


def _time(text):
    return datetime.datetime.fromisoformat(text) if text else None


def _result(value):
    if isinstance(value, str) and value.lower() in RESULT_NAMES:
        return by_name(value)
    return value


def _convert(value):
    if isinstance(value, dict):
        return AttrDict((k, _convert(v)) for k, v in value.items())
    if isinstance(value, list):
        return [_convert(v) for v in value]
    return value


def _node(data):
    node = _convert({k: v for k, v in data.items() if k not in ("sections", "plugins", "tasks")})
    node.starttime = _time(data.get("starttime"))
    node.stoptime = _time(data.get("stoptime"))
    if "result" in data:
        node.result = _result(data["result"])
    node.sections = [_node(s) for s in data.get("sections", ())]
    node.plugins = [_node(p) for p in data.get("plugins", ())]
    return node


class Explorer(AttrDict):
    """The result tree as the client's server holds it when the view is made:
    `name`, `starttime`, `stoptime`, `runtime` (seconds), `summary`, `tasks`
    (each with its `sections`, nested), `plugins`, `extra`, `details` and the
    test-suite record's fields."""

    def __init__(self, client):
        data = client.get_tree()
        super().__init__(_node(data))
        self.tasks = [_node(task) for task in data.get("tasks", ())]
        self.summary = ResultCounter(data["summary"])
        self.setdefault("name", None)
