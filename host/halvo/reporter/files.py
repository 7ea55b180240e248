"""The report files of a run, written from the server's tree."""
import json
import os
import re
import tempfile

from halvo.reporter.store import RESULT_NAMES

RESULTS_FILE = "results.json"
XML_FILE = "ResultsReport.xml"

# Characters XML 1.0 cannot hold at all, even escaped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _replace(path, write):
    # Readers never see half a file: write beside it, then rename over it.
    directory = os.path.dirname(path)
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".%s." % os.path.basename(path))
    try:
        with os.fdopen(fd, "wb") as stream:
            write(stream)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
    return path


def write_results(tree, directory):
    # One line: the indenting encoder is pure Python and takes several times longer.
    text = json.dumps(tree).encode("utf-8")
    return _replace(os.path.join(directory, RESULTS_FILE), lambda stream: stream.write(text))


def _text(value):
    if isinstance(value, (dict, list)):
        value = json.dumps(value, sort_keys=True)
    return _NOT_XML.sub("\ufffd", str(value))


_NAME = re.compile(r"^(?![Xx][Mm][Ll])[A-Za-z_][A-Za-z0-9_.-]*$")
_SKIP = {"sections", "plugins", "tasks", "extra", "details", "summary", "kind", "logs", "xref"}


def _escape_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


_ATTRIBUTE = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
                            "\r": "&#13;", "\n": "&#10;", "\t": "&#09;"})


def _leaf(tag, attributes=(), text=None):
    """One element without children, as the element tree writes it."""
    opening = "<" + tag + "".join(' %s="%s"' % (name, value.translate(_ATTRIBUTE)) for name, value in attributes)
    if text:
        return "%s>%s</%s>" % (opening, _escape_text(text), tag)
    return opening + " />"


class _Writer:
    """Writes elements indented by two blanks per level, in blocks."""

    def __init__(self, stream):
        self.stream = stream
        self.parts = []
        self.size = 0

    def add(self, text):
        self.parts.append(text)
        self.size += len(text)
        if self.size > 1 << 20:
            self.flush()

    def flush(self):
        self.stream.write("".join(self.parts).encode("utf-8", "xmlcharrefreplace"))
        self.parts, self.size = [], 0


def _element(out, tag, node, level):
    attributes, leaves = [], []
    for key, value in node.items():
        if key in _SKIP or value is None:
            continue
        if _NAME.match(key) and not isinstance(value, (dict, list)):
            attributes.append((key, _text(value)))
        else:
            # Record fields are free-form: a key that is no XML name becomes data.
            leaves.append(_leaf("field", [("name", _text(key))], _text(value)))
    for key in ("logs", "xref"):
        if isinstance(node.get(key), dict):
            leaves.append(_leaf(key, [(k, _text(v)) for k, v in node[key].items() if v is not None]))
    for key, value in node.get("extra", {}).items():
        leaves.append(_leaf("extra", [("name", _text(key))], _text(value)))
    for detail in node.get("details", ()):
        leaves.append(_leaf("detail", (), _text(detail)))
    nested = [("plugin", plugin) for plugin in node.get("plugins", ())]
    nested += [("section", section) for section in node.get("sections", ())]
    nested += [("task", task) for task in node.get("tasks", ())]
    if not leaves and not nested:
        out.add(_leaf(tag, attributes))
        return
    inner = "\n" + "  " * (level + 1)
    out.add(_leaf(tag, attributes)[:-3] + ">")
    for leaf in leaves:
        out.add(inner + leaf)
    for child_tag, child in nested:
        out.add(inner)
        _element(out, child_tag, child, level + 1)
    out.add("\n" + "  " * level + "</%s>" % tag)


def write_xml(tree, directory):
    """ResultsReport.xml: the counters as direct children of the root (what a
    results-summary reader looks for), then the suite with its tasks."""
    def write(stream):
        out = _Writer(stream)
        out.add("<?xml version='1.0' encoding='utf-8'?>\n<ResultsReport>")
        summary = tree["summary"]
        for name in RESULT_NAMES + ("total", "success_rate"):
            out.add("\n  " + _leaf(name, (), _text(summary[name])))
        out.add("\n  ")
        _element(out, "testsuite", tree, 1)
        out.add("\n</ResultsReport>")
        out.flush()
    return _replace(os.path.join(directory, XML_FILE), write)
