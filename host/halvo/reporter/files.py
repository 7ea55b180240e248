"""The report files of a run, written from the server's tree."""
import functools
import io
import itertools
import json
import os
import re
import tempfile

from halvo.reporter.store import RESULT_NAMES, Run
from halvo.utils.sig_handlers import STEP

RESULTS_FILE = "results.json"
XML_FILE = "ResultsReport.xml"
_serial = itertools.count(1)

# Characters XML 1.0 cannot hold at all, even escaped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _replace(path, write, store):
    # Readers never see half a file: write beside it, then rename over it. The
    # name is this process's own; the mode is what a plain open() would give.
    # A signal request waits for the whole write (a step). The end writes the
    # files first and once more at its close: a file that this store wrote and
    # that nothing changed since is not written again.
    if store.written.get(path) == (store.version, _identity(path)):
        return path
    with STEP:
        _write_replacing(path, write)
    store.written[path] = (store.version, _identity(path))
    return path


def _identity(path):
    try:
        stat = os.stat(path)
    except OSError:
        return None
    return stat.st_ino, stat.st_mtime_ns, stat.st_size


def _write_replacing(path, write):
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


class Range:
    """Bytes start..end of a file: a piece of text that is copied, never held."""

    __slots__ = ("file", "start", "end")

    def __init__(self, file, start, end):
        self.file, self.start, self.end = file, start, end

    def blocks(self, size=1 << 20):
        for offset in range(self.start, self.end, size):
            yield os.pread(self.file.fileno(), min(size, self.end - offset), offset)

    def copy(self, stream):
        for block in self.blocks():
            stream.write(block)


class Spool:
    """The JSON and XML texts of finished contexts right under a task, in two
    unnamed files of the run directory (nothing is left behind): a big run's
    texts are made while it runs, and at its end only copied."""

    def __init__(self, directory):
        self.files = {}
        self.ends = {"json": 0, "xml": 0}
        try:
            for kind in self.ends:
                self.files[kind] = tempfile.TemporaryFile(dir=directory)
        except BaseException:
            self.close()
            raise

    def add(self, nodes, parent_prefix, level=3):
        """Writes the texts of nodes that are next to each other in their
        parent, elements at `level` (a task's is at 2, what is right under it
        at 3): their (start, end) in the JSON file and in the XML file.
        Raises OSError when they cannot be written."""
        data = [node.to_json(parent_prefix) for node in nodes]
        elements = io.BytesIO()
        out = _Writer(elements)
        for item in data:
            out.add("\n" + "  " * level)
            _element(out, item["kind"], item, None, level)
        out.flush()
        texts = {"json": (", " + json.dumps(data)[1:-1]).encode("ascii"), "xml": elements.getvalue()}
        spans = {}
        for kind, text in texts.items():
            start = self.ends[kind]
            data = memoryview(text)
            while data:
                data = data[os.pwrite(self.files[kind].fileno(), data, start + len(text) - len(data)):]
            spans[kind] = (start, start + len(text))
        # Only now taken: texts half written are written over by the next ones.
        for kind, (_, end) in spans.items():
            self.ends[kind] = end
        return spans["json"], spans["xml"]

    def range(self, kind, start, end):
        return Range(self.files[kind], start, end)

    @staticmethod
    def read(piece):
        return b"".join(piece.blocks())

    def close(self):
        for file in self.files.values():
            file.close()


def byte_blocks(pieces, size=1 << 20):
    """The ASCII bytes of text pieces (what the JSON encoder gives) joined into
    blocks of about `size`; a Range of a file is read in when small, else
    given as it is, for its bytes to be copied in its place."""
    blocks, length = [], 0
    for piece in pieces:
        if isinstance(piece, str):
            piece = piece.encode("ascii")
        elif piece.end - piece.start < size >> 4:
            piece = os.pread(piece.file.fileno(), piece.end - piece.start, piece.start)
        if isinstance(piece, bytes):
            blocks.append(piece)
            length += len(piece)
            if length < size:
                continue
        if blocks:
            yield b"".join(blocks)
            blocks, length = [], 0
        if not isinstance(piece, bytes):
            yield piece
    if blocks:
        yield b"".join(blocks)


def write_results(store, directory):
    """results.json, the tree's JSON text."""
    # One line: the indenting encoder is pure Python and takes several times longer.
    def write(stream):
        for block in byte_blocks(store.json_pieces()):
            if isinstance(block, bytes):
                stream.write(block)
            else:
                block.copy(stream)
    return _replace(os.path.join(directory, RESULTS_FILE), write, store)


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

    def copy(self, piece):
        """Writes what is added so far, then the bytes of a Range of the spool."""
        self.flush()
        piece.copy(self.stream)

    def flush(self):
        text = _NOT_XML.sub("\ufffd", "".join(self.parts))
        self.stream.write(text.encode("utf-8", "xmlcharrefreplace"))
        self.parts, self.size = [], 0


def _element(out, tag, node, parent_prefix, level, tasks=None):
    """The element of a node, or of the JSON mapping made of one; `tasks`
    writes the task elements a suite element ends with."""
    if isinstance(node, dict):
        data, prefix = node, None
        nested = [("plugin", child) for child in data["plugins"]] + [("section", child) for child in data["sections"]]
    else:
        fullid, prefix = node.names(parent_prefix)
        data = node.head(fullid)
        nested = [(child.kind, child) for child in node.kids("plugin") + node.kids("section")]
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
    opening = _attributes(attributes)
    if not leaves and not nested and tasks is None:
        out.add(_leaf(tag, opening))
        return
    inner = "\n" + "  " * (level + 1)
    out.add("<%s%s>" % (tag, opening))
    for leaf in leaves:
        out.add(inner + leaf)
    for child_tag, child in nested:
        if isinstance(child, Run):
            out.copy(child.xml_piece())
        else:
            out.add(inner)
            _element(out, child_tag, child, prefix, level + 1)
    if tasks is not None:
        tasks(out)
    out.add("\n" + "  " * level + "</%s>" % tag)


def write_xml(store, directory):
    """ResultsReport.xml: the counters as direct children of the root (what a
    results-summary reader looks for), then the suite with its tasks."""
    def tasks(out):
        for task in store.tasks:
            if task.texts is not None:
                out.copy(task.texts.xml_piece())
            else:
                out.add("\n    ")
                _element(out, "task", task, None, 2)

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
    return _replace(os.path.join(directory, XML_FILE), write, store)
