"""The report files are written straight from the store's nodes, in pieces: the JSON text is json.dumps of the
whole tree and the XML file has the bytes the element tree gave it."""
import errno
import io
import itertools
import json
import xml.etree.ElementTree as ET

import pytest

from halvo.reporter import files
from halvo.reporter import store as store_module
from halvo.reporter.store import RESULT_NAMES, Store


def text(value):
    if isinstance(value, (dict, list)):
        value = json.dumps(value, sort_keys=True)
    return files._NOT_XML.sub("\ufffd", str(value))


def element_tree_rendering(tree):
    """ResultsReport.xml built as an element tree, indented and written whole."""
    def element(parent, tag, node):
        made = ET.SubElement(parent, tag)
        for key, value in node.items():
            if key in files._SKIP or value is None:
                continue
            if files._NAME.match(key) and not isinstance(value, (dict, list)):
                made.set(key, text(value))
            else:
                ET.SubElement(made, "field", name=text(key)).text = text(value)
        for key in ("logs", "xref"):
            if isinstance(node.get(key), dict):
                ET.SubElement(made, key, {k: text(v) for k, v in node[key].items() if v is not None})
        for key, value in node.get("extra", {}).items():
            ET.SubElement(made, "extra", name=text(key)).text = text(value)
        for detail in node.get("details", ()):
            ET.SubElement(made, "detail").text = text(detail)
        for plugin in node.get("plugins", ()):
            element(made, "plugin", plugin)
        for section in node.get("sections", ()):
            element(made, "section", section)
        return made

    root = ET.Element("ResultsReport")
    for name in RESULT_NAMES + ("total", "success_rate"):
        ET.SubElement(root, name).text = text(tree["summary"][name])
    suite = element(root, "testsuite", {k: v for k, v in tree.items() if k != "tasks"})
    for task in tree["tasks"]:
        element(suite, "task", task)
    document = ET.ElementTree(root)
    ET.indent(document)
    buffer = io.BytesIO()
    document.write(buffer, encoding="utf-8", xml_declaration=True)
    return buffer.getvalue()


ODD = 'a<b>&"c"\x01\x1b\r\n\ttab café ☃ 𝄞 \ud800 ]]>'


def recorder(store):
    """Records into the store on a clock of its own, so stores built alike
    hold the same; gives each record's reading of that clock."""
    clock = itertools.count()

    def record(op, pid=1, **fields):
        tick = next(clock)
        store.record(op, pid, "2026-01-01T00:00:00.%06d" % tick, fields, tick)
        return tick
    return record


def odd_store(spool=None):
    store = Store(spool)
    record = recorder(store)
    record("start_testsuite", name=ODD, **{"bad key": ODD, "1st": "x", "nested": {"a": [1, ODD]}, "xml_no": 1})
    record("add_testsuite_extra", **{ODD: ODD, "empty": ""})
    record("start_plugin", id="P-1", name="P", type="PreJobPlugin")
    record("stop_plugin")
    record("start_task", pid=2, id="T<1>", name=ODD, testscript="s.py", logfile="TaskLog.T")
    record("add_detail", pid=2, detail="")
    record("add_detail", pid=2, detail=ODD)
    record("start_section", pid=2, id="tc1", type="Testcase", xref={"file": ODD, "line": 3},
           logs={"file": "TaskLog.T", "begin": 0})
    record("start_section", pid=2, id="inner", type="TestSection")
    record("stop_section", pid=2, id="inner", result="failed", logs={"file": "TaskLog.T", "begin": 0, "size": 9})
    record("stop_section", pid=2, id="tc1", result="failed")
    record("start_section", pid=2, id="open", type="Testcase")
    record("stop_task", pid=2, id="T<1>", result="failed")
    record("start_task", pid=3, id="empty", name="e", testscript="e.py")
    return store


def wide_store(spool=None):
    """Tasks and sections by the dozen, plugins among them, nested a few deep:
    with a small batch, every way the text is made in pieces is taken."""
    store = Store(spool)
    record = recorder(store)
    record("start_testsuite", name="wide")
    for task in range(3):
        record("start_task", pid=2 + task, id="T%d" % task, name="t", testscript="s.py")
        for case in range(12):
            record("start_section", pid=2 + task, id="c%d" % case, type="Testcase", name="c%d" % case)
            for step in range(case % 3):
                record("start_section", pid=2 + task, id="s%d" % step, type="TestSection")
                record("stop_section", pid=2 + task, id="s%d" % step, result="passed")
            if case == 5:
                record("start_plugin", pid=2 + task, id="p", type="PostSectionPlugin")
                record("stop_plugin", pid=2 + task)
            record("stop_section", pid=2 + task, id="c%d" % case, result=("passed", "failed")[case % 2])
            if case == 7:  # one right under the task, between its testcases
                record("start_plugin", pid=2 + task, id="q", type="PostTestcasePlugin")
                record("stop_plugin", pid=2 + task)
        record("stop_task", pid=2 + task, id="T%d" % task, result="passed")
    return store


def released_store(spool=None):
    """Small tasks whose processes have gone: one left as it was, one the job
    has its word on afterwards, one whose process died inside a testcase."""
    store = Store(spool)
    record = recorder(store)
    record("start_testsuite", name="released")
    for task, pid in (("done", 2), ("amended", 3), ("died", 4)):
        record("start_task", pid=pid, id=task, name=task, testscript="s.py", logfile="TaskLog." + task)
        record("start_section", pid=pid, id="tc", type="Testcase", logs={"file": "TaskLog." + task, "begin": 0})
        record("add_detail", pid=pid, detail=ODD)
        if task != "died":
            record("stop_section", pid=pid, id="tc", result="passed")
            record("stop_task", pid=pid, id=task, result="passed")
        store.forget(pid)
    for task, pid, reason in (("amended", 3, "the job's word after all"), ("died", 4, "killed")):
        store.record("end_task", 1, "2026-01-02T00:00:00", {"id": task, "pid": pid, "result": "errored",
                                                             "reason": reason})
    record("start_task", pid=5, id="done", name="again", testscript="s.py")  # a second entry, not the first
    record("stop_open_contexts")
    return store


def cut_store(spool=None):
    """A task that the run ended between its testcases and that went on
    reporting: its wall clock ran a day ahead of the job's, so only the
    shared clock tells what came after the cut."""
    store = Store(spool)
    record = recorder(store)
    record("start_testsuite", name="cut")
    record("start_task", pid=2, id="T", name="t", testscript="s.py")
    for case in range(12):
        record("start_section", pid=2, id="c%d" % case, type="Testcase", name="c%d" % case)
        record("start_plugin", pid=2, id="p", type="PreSectionPlugin")
        record("stop_plugin", pid=2)
        record("start_section", pid=2, id="s", type="TestSection")
        record("add_detail", pid=2, detail=ODD)
        record("stop_section", pid=2, id="s", result="passed")
        stopped = record("stop_section", pid=2, id="c%d" % case, result="passed")
        if case == 7:
            cut = stopped + 0.5
    record("stop_task", pid=2, id="T", result="passed")
    store.record("end_task", 1, "2026-01-01T00:00:01", {"id": "T", "pid": 2, "result": "aborted", "reason": "cut",
                                                        "since": "2026-01-01T00:00:00", "since_clock": cut}, cut + 100)
    return store


STORES = [odd_store, Store, wide_store, released_store, cut_store]


class FailingSpool(files.Spool):
    """A spool whose disk is full when its second context comes."""

    def __init__(self, directory):
        super().__init__(directory)
        self.calls = itertools.count()

    def add(self, node, parent_prefix, level=3):
        if next(self.calls) == 1:
            raise OSError(errno.ENOSPC, "No space left on device")
        return super().add(node, parent_prefix, level)


# How the store spools: files (by directory) and how many finished contexts at once.
SPOOLS = {"no spool": (lambda directory: None, 64), "spool every context": (files.Spool, 1),
          "spool every 5": (files.Spool, 5), "spool failing at the second": (FailingSpool, 2)}


@pytest.fixture(params=[2000, 4, 1], ids=["batch 2000", "batch 4", "batch 1"])
def batch(request, monkeypatch):
    monkeypatch.setattr(store_module, "BATCH", request.param)


@pytest.fixture(params=SPOOLS.values(), ids=SPOOLS.keys())
def spool(request, tmp_path, monkeypatch):
    make, at_once = request.param
    monkeypatch.setattr(store_module, "SPOOL_BATCH", at_once)
    made = make(str(tmp_path))
    yield made
    if made is not None:
        made.close()


def text_of(pieces):
    return b"".join(block if isinstance(block, bytes) else files.Spool.read(block)
                    for block in files.byte_blocks(pieces, size=64)).decode("ascii")


@pytest.mark.parametrize("make", STORES)
def test_tree_text_in_pieces_is_the_json_of_the_tree(make, spool, batch):
    store, tree = make(spool), make().tree()
    assert text_of(store.json_pieces()) == json.dumps(tree)
    assert json.loads(text_of(store.json_pieces(with_tasks=False))) == json.loads(json.dumps(
        {k: v for k, v in tree.items() if k != "tasks"}))
    assert store.tree() == tree


@pytest.mark.parametrize("make", STORES)
def test_report_files_hold_the_tree(make, spool, tmp_path):
    store, tree = make(spool), make().tree()
    files.write_xml(store, str(tmp_path))
    assert (tmp_path / files.XML_FILE).read_bytes() == element_tree_rendering(tree)
    files.write_results(store, str(tmp_path))
    assert json.loads((tmp_path / files.RESULTS_FILE).read_text(encoding="utf-8")) == json.loads(json.dumps(tree))


def test_sections_stopped_after_the_cut_off_are_aborted_also_once_spooled(spool):
    (task,) = cut_store(spool).tree()["tasks"]
    assert [(case["result"], step["result"]) for case in task["sections"] for step in case["sections"]] == (
        [("passed", "passed")] * 8 + [("aborted", "aborted")] * 4)


def test_report_files_get_the_mode_of_the_other_run_files(tmp_path):
    store = odd_store()
    files.write_results(store, str(tmp_path))
    files.write_xml(store, str(tmp_path))
    (tmp_path / "plain").write_text("")
    modes = {path.name: path.stat().st_mode & 0o777 for path in tmp_path.iterdir()}
    assert modes[files.RESULTS_FILE] == modes[files.XML_FILE] == modes["plain"]
    assert sorted(modes) == sorted([files.RESULTS_FILE, files.XML_FILE, "plain"])
