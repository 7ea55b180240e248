"""The stand-in report server, client and result view, over real sockets and forks."""
import datetime
import io
import json
import logging
import os
import signal
import socket
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET

import psutil
import pytest

from halvo.datastructures import AttrDict
from halvo.reporter import client as client_module
from halvo.reporter import journal, server, watch
from halvo.reporter.client import AnswerReader
from halvo.reporter import (Explorer, ReportClient, ReportClientError, ReportServer, ReportServerError,
                            ReportServerUnavailable)
from halvo.results import Failed, Passed, Passx
from halvo.results.context import TestableId

TASKS = 12
CASES = 6
CASE_RESULTS = [Passed, Failed, Passx]  # by case number modulo 3


def fork(body):
    """Run body() in a forked child; gives its pid. The child never returns here."""
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            body()
        except BaseException:
            traceback.print_exc()
            status = 1
        os._exit(status)
    return pid


def exit_status(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def report_task(client, number):
    task_id = "Task-%d" % number
    client.start_plugin(id="%s.PreTaskPlugin-1" % task_id, name="P", type="PreTaskPlugin", task_id=task_id,
                        job_id=TestableId(task_id))
    client.stop_plugin()
    client.start_task(id=task_id, name="task %d" % number, testscript="/scripts/t%d.py" % number,
                      logfile="TaskLog.%s" % task_id)
    if number == 0:  # reports no testcase: counts once by its own result
        client.stop_task(id=task_id, result=Failed)
        return
    for case in range(CASES):
        client.start_section(id="tc%d" % case, type="TestCase", name="tc%d" % case)
        client.start_section(id="step", type="TestSection")
        client.add_extra(pid=os.getpid())
        client.stop_section(id="step", result=Passed,
                            logs={"file": "TaskLog.%s" % task_id, "begin": case * 10, "size": 10})
        client.stop_section(id="tc%d" % case, result=CASE_RESULTS[case % 3])
    client.stop_task(id=task_id, result=Failed)
    client.add_detail(detail="done %d" % number)


def test_forked_tasks_report_at_once_and_read_back(report_server, client, tmp_path):
    client.start_testsuite(name="myjob", id="myjob.2024", when=datetime.datetime(2024, 5, 6, 7, 8, 9))
    pids = [fork(lambda n=n: report_task(client, n)) for n in range(TASKS)]
    # The job process keeps sending while the tasks do.
    client.start_plugin(id="PostJobPlugin-3", name="Q", type="PostJobPlugin", job_id="myjob.2024")
    client.add_testsuite_extra(request="r-1")
    client.stop_plugin(logfile="job.log")
    assert [exit_status(pid) for pid in pids] == [0] * TASKS
    client.stop_testsuite(name="myjob", num_tasks=TASKS)

    tree = Explorer(client)
    assert tree.name == "myjob" and tree.id == tree["id"] == "myjob.2024"
    assert tree.when == "2024-05-06T07:08:09"
    assert isinstance(tree.starttime, datetime.datetime) and tree.stoptime >= tree.starttime
    assert tree.runtime == (tree.stoptime - tree.starttime).total_seconds()
    assert tree.extra == {"request": "r-1"}
    assert [(p.id, p.type, p.logfile) for p in tree.plugins] == [("PostJobPlugin-3", "PostJobPlugin", "job.log")]

    tasks = {task.id: task for task in tree.tasks}
    assert sorted(tasks) == sorted("Task-%d" % n for n in range(TASKS))
    lazy = tasks.pop("Task-0")
    assert lazy.result is Failed and lazy.sections == [] and lazy.testscript == "/scripts/t0.py"
    for task_id, task in tasks.items():
        assert task.result == Failed and task.logfile == "TaskLog.%s" % task_id
        assert task.details == ["done %s" % task_id.split("-")[1]]
        assert [(p.type, p.job_id) for p in task.plugins] == [("PreTaskPlugin", task_id)]
        assert [s.id for s in task.sections] == ["tc%d" % c for c in range(CASES)]
        for case, section in enumerate(task.sections):
            assert section.type == "TestCase" and section.fullid == "%s.tc%d" % (task_id, case)
            assert section.result is CASE_RESULTS[case % 3] and section.runtime >= 0
            (step,) = section.sections
            assert step.fullid == "%s.tc%d.step" % (task_id, case) and step.name == "step"
            assert step.logs == {"file": "TaskLog.%s" % task_id, "begin": case * 10, "size": 10}
            assert step.logs.begin == case * 10
            assert list(step.extra) == ["pid"]
            assert not hasattr(section, "logs")

    cases = (TASKS - 1) * CASES
    expected = {"passed": cases // 3, "failed": cases // 3 + 1, "passx": cases // 3}
    summary = tree.summary
    for name in ("passed", "passx", "failed", "aborted", "blocked", "skipped", "errored"):
        assert summary[name] == getattr(summary, name) == expected.get(name, 0)
    assert summary.total == cases + 1
    assert summary.success_rate == pytest.approx(2 * (cases // 3) * 100.0 / (cases + 1))

    path = client.generate_report()
    assert path == str(tmp_path / "results.json")
    with open(path) as stream:
        assert json.load(stream)["summary"]["total"] == cases + 1
    xml_path = client.generate_xml()
    root = ET.parse(xml_path).getroot()
    assert int(root.find("failed").text) == expected["failed"]
    assert len(root.find("testsuite").findall("task")) == TASKS

    # Both files are views of the journal: rebuilt from it alone they are the same.
    written = [(tmp_path / name).read_bytes() for name in ("results.json", "ResultsReport.xml")]
    for name in ("results.json", "ResultsReport.xml"):
        (tmp_path / name).unlink()
    assert journal.rebuild(str(tmp_path)) == (path, xml_path)
    assert [(tmp_path / name).read_bytes() for name in ("results.json", "ResultsReport.xml")] == written


def test_nesting_without_open_context_and_closing_all(report_server, client):
    client.start_plugin(id="PreJobPlugin-1", name="A", type="PreJobPlugin")
    client.start_section(id="s1", type="CleanSection")
    client.add_extra(kept="on s1")
    client.add_detail(detail="on s1 as well")
    client.stop_plugin()  # closes the section it left open
    client.add_extra(suite="level")  # nothing open, no task: the suite
    client.start_plugin(id="T9.PreTaskPlugin-2", name="B", type="PreTaskPlugin", task_id="T9")
    client.start_section(id="inner", type="CleanSection")
    client.stop_section(id="unknown")  # ignored, nothing closes
    client.stop_open_contexts()
    client.stop_plugin()  # nothing open any more: ignored

    tree = Explorer(client)
    (plugin,) = tree.plugins
    (section,) = plugin.sections
    assert section.extra == {"kept": "on s1"} and section.details == ["on s1 as well"]
    assert section.stoptime is not None and plugin.stoptime is not None
    assert tree.extra == {"suite": "level"}
    (task,) = tree.tasks
    assert task.id == "T9" and task.sections == [] and [p.id for p in task.plugins] == ["T9.PreTaskPlugin-2"]
    assert task.plugins[0].sections[0].fullid == "T9.inner"  # plugin contexts are no part of ids
    assert task.plugins[0].sections[0].stoptime is not None
    # A task that never reported its result did not pass.
    assert tree.summary.errored == 1 and tree.summary.success_rate == 0.0


def test_values_reach_the_server_as_text(report_server, client):
    class Odd:
        def __str__(self):
            return "odd"

    moment = datetime.datetime(2024, 1, 2, 3, 4, 5)
    client.start_section(id=TestableId("x", parent="T1"), type="TestCase",
                         data={1: moment, "r": Passx, "o": Odd(), "t": ("a", 2)})
    client.stop_section(id="T1.x", result=Passx)
    (section,) = Explorer(client).sections
    assert section.id == "T1.x" and section.result is Passx
    assert section.data == {"1": "2024-01-02T03:04:05", "r": "passx", "o": "odd", "t": ["a", 2]}


def test_tree_read_shares_repeated_texts_and_keeps_look_alike_mappings(report_server, client):
    # A mapping of the user's with some of a record's keys is data: its texts stay texts.
    look_alike = {"kind": "section", "starttime": "2024-01-02T03:04:05", "stoptime": "2024-01-02", "extra": {}}
    for number in range(2):
        client.start_section(id="s%d" % number, type="TestCase", task_id="T1", info=look_alike)
        client.stop_section(id="s%d" % number, result=Passed, logs={"file": "TaskLog.T1", "begin": 0, "size": 1})
    ((first, second),) = [task.sections for task in Explorer(client).tasks]
    for key in ("kind", "type", "task_id"):
        assert first[key] is second[key]
    assert first.logs.file is second.logs.file and first.name is first.id
    assert isinstance(first.starttime, datetime.datetime) and first.result is Passed
    assert first.info == look_alike


def deep(levels):
    return {"v": 1.5e-3, "next": deep(levels - 1)} if levels else [1, -2, 30000000000]


ANSWERS = [
    {"ok": True, "result": {"tree": {"tasks": [{"sections": [
        {"name": "caf\u00e9 \U0001F600 <&>", "n": 12345678901234567890, "e": {}, "l": [], "t": True, "f": None}
        for _ in range(3)]}], "deep": deep(9)}}},
    {"ok": False, "error": "refused \"x\"\n\\", "numbers": [0, -0.5, 1e300, 7], "empty": [{}, []]},
    [], {}, 42, "text", [[[[[[[[["nested"]]]]]]]]],
    # Tasks that a window holds and tasks bigger than it, in turn.
    {"ok": True, "result": {"tree": {"tasks": [
        {"id": "t%d" % number, "sections": [{"name": "s", "n": number}] * (1 + 40 * (number % 3 == 2))}
        for number in range(9)], "summary": {"total": 9}}}},
]


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("piece", [1, 2, 7, 64, 1 << 20])
@pytest.mark.parametrize("separators", [(", ", ": "), (",", ":")])
def test_answer_read_in_pieces_is_the_parsed_line(monkeypatch, answer, piece, separators):
    monkeypatch.setattr(AnswerReader, "PIECE", piece)
    line = json.dumps(answer, separators=separators).encode() + b"\n" + b"next answer\n"
    stream = io.BytesIO(line)
    assert AnswerReader(stream.readline, AttrDict).read() == json.loads(line.split(b"\n")[0], object_hook=AttrDict)
    assert stream.readline() == b"next answer\n"  # the answer's line read to its end, not beyond


@pytest.mark.parametrize("line, error", [
    (b'{"ok": true, "result": [1, 2', EOFError), (b'{"ok": tru\n', ValueError), (b'{"ok": 1} {}\n', ValueError),
    (b'{"ok": 1,}\n', ValueError), (b'{ok: 1}\n', ValueError), (b"\n", ValueError),
])
def test_broken_answer_read_in_pieces_is_an_error(monkeypatch, line, error):
    monkeypatch.setattr(AnswerReader, "PIECE", 3)
    with pytest.raises(error):
        AnswerReader(io.BytesIO(line).readline, AttrDict).read()


def test_bad_requests_are_refused_and_the_server_goes_on(report_server, client):
    with pytest.raises(ReportServerError, match="unknown operation"):
        client._call("shutdown")
    with pytest.raises(TypeError):
        client.start_section(id="no type")
    with pytest.raises(TypeError):
        client.add_detail("positional")
    client.add_detail(detail="still served")
    assert Explorer(client).details == ["still served"]


def test_report_files_are_escaped(report_server, client, tmp_path):
    nasty = 'a<b>&"c"\x01\x1b'
    client.start_testsuite(name=nasty, **{"bad key": nasty, "1st": "x"})
    client.start_task(id="T<1>", name=nasty, testscript="s.py")
    client.add_extra(**{nasty: nasty})
    client.stop_task(id="T<1>", result="passed")
    client.generate_xml()
    root = ET.parse(str(tmp_path / "ResultsReport.xml")).getroot()
    suite = root.find("testsuite")
    assert suite.get("name") == 'a<b>&"c"\ufffd\ufffd'
    assert {f.get("name"): f.text for f in suite.findall("field")} == {"bad key": suite.get("name"), "1st": "x"}
    task = suite.find("task")
    assert task.get("id") == "T<1>" and task.find("extra").text == suite.get("name")
    assert root.find("passed").text == "1" and root.find("total").text == "1"


def test_an_exchange_interrupted_before_its_answer_leaves_none_for_the_next(report_server, client, monkeypatch):
    from halvo.reporter import client as client_module

    client.add_detail(detail="first")

    def interrupted(reader):
        raise KeyboardInterrupt

    monkeypatch.setattr(client_module.AnswerReader, "read", interrupted)
    with pytest.raises(KeyboardInterrupt):
        client.get_tree()
    monkeypatch.undo()
    assert client.generate_xml().endswith(".xml")  # its own answer, not the tree's
    assert Explorer(client).details == ["first"]


def test_forked_use_must_be_enabled(report_server, client):
    client.disable_forked()

    def refused():
        with pytest.raises(ReportClientError, match="enable_forked"):
            client.add_detail(detail="from child")

    assert exit_status(fork(refused)) == 0
    client.add_detail(detail="parent still connected")
    assert Explorer(client).details == ["parent still connected"]


def test_closed_client_keeps_final_report(report_server, client):
    client.start_testsuite(name="j")
    client.generate_report()
    client.close()
    with pytest.raises(ReportClientError, match="closed"):
        client.add_detail(detail="late")
    assert Explorer(client).name == "j"
    fresh = ReportClient(socketpath=report_server._socketpath)
    fresh.close()
    with pytest.raises(ReportClientError, match="no final report"):
        Explorer(fresh)


def test_long_directory_gets_short_socket_path_and_no_folder_elsewhere(tmp_path, caplog, monkeypatch):
    deep = tmp_path / ("d" * 60) / ("e" * 60)
    deep.mkdir(parents=True)
    temporary = tmp_path / "tmp"  # a folder made there would outlive a killed run
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    server = ReportServer(runtimedir=str(deep))
    with caplog.at_level(logging.INFO, "halvo.reporter.server"):
        server.start_server()
    try:
        assert len(server._socketpath) <= 107 and server._socketpath in caplog.text
        assert "reporter.sock" in os.listdir(deep) and os.listdir(temporary) == []
        client = ReportClient(socketpath=server._socketpath)
        client.start_testsuite(name="deep")
        assert client.generate_report() == str(deep / "results.json")
        client.close()
    finally:
        server.stop_server()
    assert sorted(os.listdir(deep)) == ["results.journal", "results.json"]


def test_server_start_and_stop_guards(tmp_path, report_server):
    with pytest.raises(ReportServerError, match="already started"):
        report_server.start_server()
    rival = ReportServer(runtimedir=str(tmp_path))
    with pytest.raises(ReportServerError, match="another server listens"):
        rival.start_server()
    with pytest.raises(ReportServerError, match="no directory"):
        ReportServer(runtimedir=str(tmp_path / "missing")).start_server()

    def child_stops():
        with pytest.raises(ReportServerError, match="only the process that started"):
            report_server.stop_server()

    assert exit_status(fork(child_stops)) == 0
    assert psutil.Process(report_server.pid).is_running()


def test_records_that_wait_for_no_answer_are_all_read_back(report_server, client, monkeypatch):
    """A task's running records go out unanswered, some in answered batches; the
    job's reads see all that a task sent, even one that ended without a call that
    waits, and the journal holds the same."""

    monkeypatch.setattr(client_module, "BATCH", 4)
    answered = []
    real_exchange = ReportClient._exchange

    def counting(self, op, fields=None, object_hook=None):
        result = real_exchange(self, op, fields, object_hook)
        answered.append(self._unanswered == 0)
        return result

    def cut_short():
        monkeypatch.setattr(ReportClient, "_exchange", counting)
        client.start_task(id="T1", name="t", testscript="/s.py")
        for number in range(8):
            client.start_section(id="s%d" % number, type="TestCase")
            client.stop_section(id="s%d" % number, result=Passed)
        client.add_detail(detail="last words")
        assert answered.count(True) == 4 and not answered[-1]  # every fourth record waited
        os._exit(0)  # no stop_task and no exit handlers

    assert exit_status(fork(cut_short)) == 0
    (task,) = Explorer(client).tasks
    assert [section.id for section in task.sections] == ["s%d" % n for n in range(8)]
    assert task.details == ["last words"]
    client.generate_report()
    replayed = journal.replay(str(report_server.runtimedir + "/" + journal.JOURNAL_FILE)).tree()
    assert replayed["tasks"][0]["details"] == ["last words"]


def test_a_refused_unanswered_record_is_reported_by_the_next_call_that_waits(report_server, client):
    client.start_task(id="T1", name="t", testscript="/s.py")
    client._call("start_section", {"type": "TestCase"})  # no id: the server refuses it
    client._call("stop_section", {"type": "TestCase"})
    client.add_extra(after="kept")
    with pytest.raises(ReportServerError, match=r"before stop_task: start_section: KeyError.*\(and 1 more\)"):
        client.stop_task(id="T1", result=Passed)
    client.stop_testsuite(name="j")  # reported once
    (task,) = Explorer(client).tasks
    assert task.result is Passed and task.extra == {"after": "kept"}


def test_a_tree_answer_carries_the_refusal_of_an_unanswered_record(report_server, client):
    client.start_task(id="T1", name="t", testscript="/s.py")
    client._call("start_section", {"type": "TestCase"})  # no id: the server refuses it
    with pytest.raises(ReportServerError, match=r"before tree: start_section: KeyError"):
        client.get_tree()
    assert [task["id"] for task in client.get_tree()["tasks"]] == ["T1"]


@pytest.fixture
def connect(report_server):
    """Opens connections of their own to the server, spoken to line by line; an
    answer that takes the server's own send bound (a third of what a held
    server waits) fails the test."""
    made = []

    def connect():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        made.append(sock)
        sock.connect(report_server._socketpath)
        sock.settimeout(server.STOP_TIMEOUT)
        return sock

    yield connect
    for sock in made:
        sock.close()


def send(sock, op, ack=True, **fields):
    message = {"op": op, "pid": os.getpid(), "fields": fields}
    if not ack:
        message["ack"] = False
    sock.sendall(json.dumps(message).encode() + b"\n")


def answer(sock):
    data = b""
    while not data.endswith(b"\n"):
        more = sock.recv(1 << 16)
        assert more, "the server closed the connection"
        data += more
    return json.loads(data)


@pytest.mark.parametrize("op, fields", [
    ("tree", {}),
    ("end_task", {"id": "ended", "pid": 1, "result": "aborted", "reason": "terminated by the job file"}),
])
def test_a_read_that_takes_in_what_another_process_sent_leaves_the_server_serving(report_server, connect, op, fields):
    # The job's read and a running task's record come in one round of events,
    # the read first: the read takes the record in, and the server must not
    # then wait for more from the task, which sends nothing while it naps.
    job, task = connect(), connect()
    for sock in (job, task):
        send(sock, "ping")
        answer(sock)
    os.kill(report_server.pid, signal.SIGSTOP)
    try:
        deadline = time.monotonic() + 60
        while watch.process_stat(report_server.pid)[0] != "T":
            assert time.monotonic() < deadline, "never stopped"
            time.sleep(0.01)
        send(job, op, **fields)
        send(task, "add_detail", ack=False, detail="napping")
    finally:
        os.kill(report_server.pid, signal.SIGCONT)
    assert answer(job)["ok"]

    send(job, "tree")
    assert answer(job)["result"]["tree"]["details"] == ["napping"]  # at once, not once the task sends again
    send(task, "add_detail", detail="awake")
    assert answer(task)["ok"]  # and the task's connection is still served


def test_a_long_task_reads_back_and_reports_as_its_journal_rebuilds_it(report_server, client, tmp_path):
    """Most contexts of a long task are spooled as it runs: the tree the job reads
    and the report files are what the journal's records give without a spool."""
    client.start_testsuite(name="long")

    def long_task():
        client.start_task(id="L", name="long", testscript="/s.py", logfile="TaskLog.L")
        for case in range(150):
            client.start_section(id="tc%d" % case, type="TestCase", name="tc%d" % case)
            client.start_section(id="step", type="TestSection")
            client.stop_section(id="step", result=Passed, logs={"file": "TaskLog.L", "begin": case, "size": 1})
            client.stop_section(id="tc%d" % case, result=CASE_RESULTS[case % 3])
            if case == 70:
                client.start_plugin(id="L.PostTestcasePlugin-1", name="P", type="PostTestcasePlugin")
                client.stop_plugin()
        client.start_section(id="left open", type="TestCase")
        os._exit(0)

    assert exit_status(fork(long_task)) == 0
    tree = client.get_tree()
    report = (client.generate_report(), client.generate_xml())
    written = [open(path, "rb").read() for path in report]
    rebuilt = journal.replay(str(tmp_path / journal.JOURNAL_FILE))
    assert tree == json.loads(json.dumps(rebuilt.tree()), object_hook=client_module.tree_mappings())
    assert len(tree["tasks"][0]["sections"]) == 151 and tree["summary"]["total"] == 151
    journal.rebuild(str(tmp_path))
    assert [open(path, "rb").read() for path in report] == written


def test_a_server_that_no_kill_ends_is_left_behind_at_its_stop(tmp_path, unkillable, monkeypatch, caplog):
    """Stuck in the kernel (a hung disk under its journal), it cannot be ended: the stop
    waits a bounded while after the terminate signal and again after the kill, then goes on."""
    from halvo.reporter import server as server_module

    monkeypatch.setattr(server_module, "STOP_TIMEOUT", 0.5)
    server = ReportServer(runtimedir=str(tmp_path))
    server.start_server()
    pid = server.pid
    unkillable.stick(pid)

    with caplog.at_level(logging.WARNING, "halvo.reporter.server"):
        assert unkillable.returns(server.stop_server, "the server's stop") is None

    assert psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    assert "The report server (pid %d) could not be ended; it is left behind" % pid in caplog.messages
    assert server.pid is None
