"""The report files of a run, written from the server's tree."""
import json
import os
import re
import tempfile
import xml.etree.ElementTree as ET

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
    text = json.dumps(tree, indent=2, sort_keys=False).encode("utf-8")
    return _replace(os.path.join(directory, RESULTS_FILE), lambda stream: stream.write(text))


def _text(value):
    if isinstance(value, (dict, list)):
        value = json.dumps(value, sort_keys=True)
    return _NOT_XML.sub("\ufffd", str(value))


_NAME = re.compile(r"^(?![Xx][Mm][Ll])[A-Za-z_][A-Za-z0-9_.-]*$")
_SKIP = {"sections", "plugins", "tasks", "extra", "details", "summary", "kind", "logs", "xref"}


def _element(parent, tag, node):
    element = ET.SubElement(parent, tag)
    for key, value in node.items():
        if key in _SKIP or value is None:
            continue
        if _NAME.match(key) and not isinstance(value, (dict, list)):
            element.set(key, _text(value))
        else:
            # Record fields are free-form: a key that is no XML name becomes data.
            ET.SubElement(element, "field", name=_text(key)).text = _text(value)
    for key in ("logs", "xref"):
        if isinstance(node.get(key), dict):
            ET.SubElement(element, key, {k: _text(v) for k, v in node[key].items() if v is not None})
    for key, value in node.get("extra", {}).items():
        ET.SubElement(element, "extra", name=_text(key)).text = _text(value)
    for detail in node.get("details", ()):
        ET.SubElement(element, "detail").text = _text(detail)
    for plugin in node.get("plugins", ()):
        _element(element, "plugin", plugin)
    for section in node.get("sections", ()):
        _element(element, "section", section)
    return element


def write_xml(tree, directory):
    """ResultsReport.xml: the counters as direct children of the root (what a
    results-summary reader looks for), then the suite with its tasks."""
    root = ET.Element("ResultsReport")
    summary = tree["summary"]
    for name in RESULT_NAMES + ("total", "success_rate"):
        ET.SubElement(root, name).text = _text(summary[name])
    suite = _element(root, "testsuite", {k: v for k, v in tree.items() if k != "tasks"})
    for task in tree["tasks"]:
        _element(suite, "task", task)
    document = ET.ElementTree(root)
    ET.indent(document)
    return _replace(os.path.join(directory, XML_FILE),
                    lambda stream: document.write(stream, encoding="utf-8", xml_declaration=True))
