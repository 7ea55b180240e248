"""The report files of a run, written from the server's tree."""
import functools
import json
import os
import re
import itertools
import shutil

from halvo.reporter.store import RESULT_NAMES

RESULTS_FILE = "results.json"
XML_FILE = "ResultsReport.xml"
_serial = itertools.count(1)

# Characters XML 1.0 cannot hold at all, even escaped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _replace(path, write):
    # Readers never see half a file: write beside it, then rename over it. The
    # name is this process's own; the mode is what a plain open() would give.
    directory = os.path.dirname(path)
    temp = os.path.join(directory, ".%s.%d.%d.part" % (os.path.basename(path), os.getpid(), next(_serial)))
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with os.fdopen(fd, "wb") as stream:
            write(stream)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
    return path


def byte_blocks(pieces, size=1 << 20):
    """The ASCII bytes of text pieces (what the JSON encoder gives), joined into
    blocks of about `size`; a file among the pieces comes as it is, for its
    bytes to be copied in its place."""
    texts, length = [], 0
    for piece in pieces:
        if isinstance(piece, str):
            texts.append(piece)
            length += len(piece)
            if length < size:
                continue
        if texts:
            yield "".join(texts).encode("ascii")
            texts, length = [], 0
        if not isinstance(piece, str):
            yield piece
    if texts:
        yield "".join(texts).encode("ascii")


def copy_file(source, stream):
    source.flush()
    source.seek(0)
    shutil.copyfileobj(source, stream, 1 << 20)


def write_results(store, directory, tasks=True):
    """results.json, the tree's JSON text; `tasks`, when given, is a file of the tasks' text made before."""
    # One line: the indenting encoder is pure Python and takes several times longer.
    def write(stream):
        for block in byte_blocks(store.json_pieces(tasks)):
            if isinstance(block, bytes):
                stream.write(block)
            else:
                copy_file(block, stream)
    return _replace(os.path.join(directory, RESULTS_FILE), write)


_NAME = re.compile(r"^(?![Xx][Mm][Ll])[A-Za-z_][A-Za-z0-9_.-]*$")
_SKIP = {"sections", "plugins", "tasks", "extra", "details", "summary", "kind", "logs", "xref"}


# The element tree's escaping. Characters XML cannot hold are replaced in
# whole blocks when they are written (_NOT_XML), which gives the same text as
# replacing them in every value: no markup holds them.
_ATTRIBUTE = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
                            "\r": "&#13;", "\n": "&#10;", "\t": "&#09;"})
_ATTRIBUTE_SPECIAL = re.compile('[&<>"\r\n\t]')
_TEXT_SPECIAL = re.compile("[&<>]")


def _raw(value):
    return json.dumps(value, sort_keys=True) if isinstance(value, (dict, list)) else str(value)


def _attributes(pairs):
    return "".join(' %s="%s"' % (name, value.translate(_ATTRIBUTE) if _ATTRIBUTE_SPECIAL.search(value) else value)
                   for name, value in pairs)


def _leaf(tag, attributes="", text=""):
    """One element without children, as the element tree writes it."""
    if text:
        if _TEXT_SPECIAL.search(text):
            text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        return "<%s%s>%s</%s>" % (tag, attributes, text, tag)
    return "<%s%s />" % (tag, attributes)


@functools.lru_cache(maxsize=4096)
def _is_name(key):
    return bool(_NAME.match(key))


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
        text = _NOT_XML.sub("\ufffd", "".join(self.parts))
        self.stream.write(text.encode("utf-8", "xmlcharrefreplace"))
        self.parts, self.size = [], 0


def _element(out, tag, node, parent_prefix, level, tasks=None):
    """The node's element; `tasks` writes the task elements a suite element ends with."""
    fullid, prefix = node.names(parent_prefix)
    data = node.head(fullid)
    attributes, leaves = [], []
    for key, value in data.items():
        if key in _SKIP or value is None:
            continue
        if not isinstance(value, (dict, list)) and _is_name(key):
            attributes.append((key, str(value)))
        else:
            # Record fields are free-form: a key that is no XML name becomes data.
            leaves.append(_leaf("field", _attributes([("name", key)]), _raw(value)))
    for key in ("logs", "xref"):
        if isinstance(data.get(key), dict):
            leaves.append(_leaf(key, _attributes([(k, _raw(v)) for k, v in data[key].items() if v is not None])))
    for key, value in data["extra"].items():
        leaves.append(_leaf("extra", _attributes([("name", _raw(key))]), _raw(value)))
    for detail in data["details"]:
        leaves.append(_leaf("detail", "", _raw(detail)))
    nested = node.kids("plugin") + node.kids("section")
    opening = _attributes(attributes)
    if not leaves and not nested and tasks is None:
        out.add(_leaf(tag, opening))
        return
    inner = "\n" + "  " * (level + 1)
    out.add("<%s%s>" % (tag, opening))
    for leaf in leaves:
        out.add(inner + leaf)
    for child in nested:
        out.add(inner)
        _element(out, child.kind, child, prefix, level + 1)
    if tasks is not None:
        tasks(out)
    out.add("\n" + "  " * level + "</%s>" % tag)


def _task_elements(store, out):
    for task in store.tasks:
        out.add("\n    ")
        _element(out, "task", task, None, 2)


def write_task_elements(store, stream):
    """The task elements of ResultsReport.xml, as the suite element holds them, into a file of their own."""
    out = _Writer(stream)
    _task_elements(store, out)
    out.flush()


def write_xml(store, directory, task_elements=None):
    """ResultsReport.xml: the counters as direct children of the root (what a
    results-summary reader looks for), then the suite with its tasks; those
    are copied from the file `task_elements` when it was written for them."""
    def tasks(out):
        if task_elements is None:
            _task_elements(store, out)
        else:
            out.flush()
            copy_file(task_elements, out.stream)

    def write(stream):
        out = _Writer(stream)
        out.add("<?xml version='1.0' encoding='utf-8'?>\n<ResultsReport>")
        summary = store.summary()
        for name in RESULT_NAMES + ("total", "success_rate"):
            out.add("\n  " + _leaf(name, "", _raw(summary[name])))
        out.add("\n  ")
        _element(out, "testsuite", store.suite, None, 1, tasks if store.tasks else None)
        out.add("\n</ResultsReport>")
        out.flush()
    return _replace(os.path.join(directory, XML_FILE), write)
