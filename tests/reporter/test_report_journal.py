"""What the report server keeps survives it: the journal, the job's word on
unfinished tasks, tasks sharing an id, and records of any size."""
import datetime
import json
import logging
import os
import signal
import subprocess
import sys
import time

import pytest
from test_report_server import exit_status, fork

from halvo.reporter import Explorer, ReportClient, ReportServer, journal
from halvo.reporter.errors import ReportServerError
from halvo.results import Aborted, Failed, Passed


def task_in_child(client, task_id, cases, end=None):
    """Reports a task from a forked child: `cases` testcases with one step each;
    `end` "cut" leaves the last testcase and its step open and the task unstopped."""
    def body():
        client.start_task(id=task_id, name=task_id, testscript="/s/%s.py" % task_id)
        for number in range(cases):
            client.start_section(id="tc%d" % number, type="Testcase")
            client.start_section(id="step", type="TestSection")
            if end == "cut" and number == cases - 1:
                os._exit(0)
            client.stop_section(id="step", result=Passed)
            client.stop_section(id="tc%d" % number, result=Failed if number else Passed)
        client.stop_task(id=task_id, result=Failed)

    pid = fork(body)
    assert exit_status(pid) == 0
    return pid


def test_tasks_sharing_an_id_keep_entries_of_their_own(client):
    task_in_child(client, "dup", 2)
    task_in_child(client, "dup", 1)
    task_in_child(client, "other", 1)
    tasks = Explorer(client).tasks
    assert [(t.id, t.fullid, len(t.sections)) for t in tasks] == [("dup", "dup", 2), ("dup", "dup#2", 1),
                                                                   ("other", "other", 1)]
    assert tasks[1].sections[0].fullid == "dup#2.tc0"
    assert tasks[1].sections[0].sections[0].fullid == "dup#2.tc0.step"
    assert Explorer(client).summary.total == 4


def test_job_process_ends_a_task_whose_process_did_not_finish(client):
    cut = task_in_child(client, "cut", 2, end="cut")
    client.end_task(id="cut", pid=cut, result=Aborted, reason="exceeded max runtime of 2 s")
    # A task process that died before it reported anything still gets its entry.
    client.end_task(id="silent", pid=cut + 100000, result="errored", reason="killed by signal 9")

    cut_task, silent = Explorer(client).tasks
    assert (cut_task.result, cut_task.reason) == (Aborted, "exceeded max runtime of 2 s")
    assert cut_task.stoptime is not None
    finished, open_case = cut_task.sections
    assert (finished.result, getattr(finished, "reason", None)) == (Passed, None)
    for section in (open_case, open_case.sections[0]):
        assert section.result is Aborted and section.reason == cut_task.reason and section.stoptime is not None
    assert (silent.id, silent.result, silent.reason, silent.sections) == ("silent", "errored" and silent.result,
                                                                          "killed by signal 9", [])
    assert str(silent.result) == "errored" and silent.stoptime is not None
    summary = Explorer(client).summary
    assert (summary.passed, summary.aborted, summary.errored) == (1, 1, 1)


def test_job_process_completes_what_a_lost_server_lacks_of_a_task_that_stored_its_result(client, tmp_path):
    done = task_in_child(client, "done", 1)
    cut = task_in_child(client, "cut", 2, end="cut")
    for task_id, pid in (("done", done), ("cut", cut), ("unheard", cut + 100000)):
        client.complete_task(id=task_id, pid=pid, result=Passed, testscript="/s/%s.py" % task_id)

    done_task, cut_task, unheard = Explorer(client).tasks
    # What the task reported stands; the job process fills in only what is missing.
    assert (done_task.result, len(done_task.sections)) == (Failed, 1)
    assert (cut_task.result, cut_task.testscript) == (Passed, "/s/cut.py") and cut_task.stoptime is not None
    # The testcase still open at the loss ended unheard: it is missing, never
    # given the task's result, here and in a rebuild from the journal.
    (finished,) = cut_task.sections
    assert (finished.id, finished.result) == ("tc0", Passed) and finished.stoptime is not None
    rebuilt = journal.replay(str(tmp_path / journal.JOURNAL_FILE)).tree()["tasks"]
    assert [[case["id"] for case in task["sections"]] for task in rebuilt] == [["tc0"], ["tc0"], []]
    for task in (done_task, cut_task, unheard):
        assert getattr(task, "reason", None) is None  # each finished: none "did not finish"
    assert (unheard.id, unheard.result, unheard.testscript, unheard.sections) == ("unheard", Passed, "/s/unheard.py",
                                                                                 [])


def test_what_a_task_reports_after_the_run_ended_it_does_not_stand(client, tmp_path):
    """The run decides to end a task between its two testcases; the script
    goes on and reports the second one and itself passed before it dies."""
    decided_r, decided_w = os.pipe()
    reported_r, reported_w = os.pipe()

    def body():
        client.start_task(id="tool", name="tool", testscript="/s/tool.py")
        for number in range(2):
            if number == 1:
                os.write(reported_w, b"x")
                os.read(decided_r, 1)
            client.start_section(id="tc%d" % number, type="Testcase")
            client.start_section(id="step", type="TestSection")
            client.stop_section(id="step", result=Passed)
            client.stop_section(id="tc%d" % number, result=Passed)
        client.stop_task(id="tool", result=Passed)

    pid = fork(body)
    os.read(reported_r, 1)
    since, since_clock = datetime.datetime.now(), time.monotonic()
    os.write(decided_w, b"x")
    assert exit_status(pid) == 0
    reason = "exceeded max runtime of 2 s"
    client.end_task(id="tool", pid=pid, result=Aborted, reason=reason, since=since, since_clock=since_clock)

    (task,) = Explorer(client).tasks
    before, after = task.sections
    assert (task.result, task.reason) == (Aborted, reason)
    assert before.result is Passed and before.sections[0].result is Passed
    for section in (after, after.sections[0]):
        assert (section.result, section.reason) == (Aborted, reason)
    summary = Explorer(client).summary
    assert (summary.passed, summary.aborted, summary.total) == (1, 1, 2)
    # A rebuild from the journal comes to the same; so does one from a journal
    # written before records carried the shared clock: the wall clock decides there.
    kept = tmp_path / journal.JOURNAL_FILE
    assert journal.replay(str(kept)).summary()["aborted"] == 1
    older = tmp_path / "older.journal"
    with open(kept, encoding="utf-8") as new, open(older, "w", encoding="utf-8") as old:
        for line in new:
            record = json.loads(line)
            record.pop("clock", None)
            record.get("fields", {}).pop("since_clock", None)
            old.write(json.dumps(record) + "\n")
    assert "clock" not in older.read_text()
    assert journal.replay(str(older)).summary()["aborted"] == 1


def test_a_dead_server_loses_nothing_it_acknowledged(tmp_path, caplog):
    server = ReportServer(runtimedir=str(tmp_path))
    never = ReportClient(socketpath=str(tmp_path / "reporter.sock"))
    with pytest.raises(ConnectionError, match="not started or has stopped"):
        never.connect()
    server.start_server()
    try:
        client = ReportClient(socketpath=server._socketpath)
        client.connect()
        client.enable_forked()
        client.start_testsuite(name="survivor")
        task_in_child(client, "before", 3)
        assert server.lost() is None
        os.kill(server.pid, signal.SIGKILL)
        server._process.wait(10)
        assert server.lost() == "the report server (pid %d) died: killed by signal 9" % server.pid

        with caplog.at_level(logging.WARNING, "halvo.reporter.client"):
            # The process that started the server keeps its records in the journal itself, and says so once.
            client.add_detail(detail="after")
            client.stop_testsuite(name="survivor")
        (warning,) = caplog.records
        assert warning.getMessage().startswith("the report server (pid %d) died" % server.pid)
        assert "results.journal" in warning.getMessage()
        assert client.lost

        def child_goes_on():  # another process cannot keep its records: they are dropped
            client.start_task(id="late", name="late", testscript="/s/late.py")

        assert exit_status(fork(child_goes_on)) == 0

        tree = Explorer(client)
        assert tree.name == "survivor" and tree.details == ["after"] and tree.stoptime is not None
        (task,) = tree.tasks
        assert task.id == "before" and len(task.sections) == 3 and task.result is Failed
        assert journal.replay(str(tmp_path / journal.JOURNAL_FILE)).tree()["details"] == ["after"]
        assert client.generate_report() == str(tmp_path / "results.json")
        assert json.loads((tmp_path / "results.json").read_text())["summary"]["total"] == 3
        assert client.generate_xml() == str(tmp_path / "ResultsReport.xml")
        client.close()
    finally:
        server.stop_server()


def test_rebuild_from_the_command_line(report_server, client, tmp_path):
    client.start_testsuite(name="rebuilt")
    task_in_child(client, "t", 1)
    run = subprocess.run([sys.executable, "-m", "halvo.reporter", str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(tmp_path / "results.json"), str(tmp_path / "ResultsReport.xml")]
    assert json.loads((tmp_path / "results.json").read_text())["tasks"][0]["id"] == "t"
    missing = subprocess.run([sys.executable, "-m", "halvo.reporter", str(tmp_path / "none")],
                             capture_output=True, text=True, timeout=60)
    assert missing.returncode == 1 and missing.stderr.count("\n") == 1
    assert "cannot rebuild" in missing.stderr


def test_records_of_many_megabytes_arrive_whole(client, tmp_path):
    # Far more than one read of the server; with the journal line intact.
    big = "".join(chr(0x41 + n % 26) for n in range(26)) * (12 * 1024 * 1024 // 26)
    client.add_detail(detail=big)
    client.add_detail(detail="small")
    assert Explorer(client).details == [big, "small"]
    assert journal.replay(str(tmp_path / journal.JOURNAL_FILE)).tree()["details"] == [big, "small"]


def test_a_record_the_full_disk_refuses_is_in_no_report_and_said_once(tmp_path, mounts, caplog):
    run_dir = mounts.tmpfs(tmp_path / "run", 1 << 20)
    server = ReportServer(runtimedir=run_dir)
    server.start_server()
    try:
        client = ReportClient(socketpath=server._socketpath)
        client.connect()
        client.start_testsuite(name="full")
        client.add_testsuite_extra(before="kept")
        # Fill the disk, then leave two pages: enough for a small record, not for a big one.
        filler = os.path.join(run_dir, "filler")
        with open(filler, "wb", buffering=0) as stream:
            with pytest.raises(OSError):
                while True:
                    stream.write(bytes(4096))
        os.truncate(filler, os.path.getsize(filler) - 8192)

        # Lost to the reports, not to the caller (a task's result stands), answered or not.
        with caplog.at_level(logging.DEBUG, "halvo.reporter.client"):
            assert client.add_testsuite_extra(big="x" * 100_000) is None
            client.add_detail(detail="y" * 100_000)
            client.add_testsuite_extra(after="kept")
        assert client.not_kept == "No space left on device"
        said = [(record.levelname, record.getMessage()) for record in caplog.records
                if "not kept" in record.getMessage()]
        assert len(said) == 1 and said[0][0] == "WARNING" and "(No space left on device)" in said[0][1]

        assert client.get_tree()["extra"] == {"before": "kept", "after": "kept"}
        path = os.path.join(run_dir, journal.JOURNAL_FILE)
        with open(path, "rb") as stream:
            lines = stream.read().split(b"\n")
        assert lines[-1] == b"" and all(json.loads(line) for line in lines[:-1])  # one whole record per line
        assert journal.replay(path).tree()["extra"] == {"before": "kept", "after": "kept"}
        client.close()
    finally:
        server.stop_server()


def test_a_record_the_store_refuses_is_taken_back_from_the_journal(client, tmp_path):
    client.start_testsuite(name="refusing")
    client._call("start_section", {"type": "Testcase"})  # no id: the store refuses it
    with pytest.raises(ReportServerError, match="refused a record sent before add_testsuite_extra: start_section"):
        client.add_testsuite_extra(after="kept")
    lines = (tmp_path / journal.JOURNAL_FILE).read_bytes().splitlines()
    assert [json.loads(line)["op"] for line in lines] == ["start_testsuite", "add_testsuite_extra"]


def test_rebuild_skips_what_it_cannot_read_with_one_line(tmp_path):
    def record(op, **fields):
        return json.dumps({"op": op, "pid": 1, "time": "2026-01-01T00:00:00", "fields": fields})

    (tmp_path / journal.JOURNAL_FILE).write_text("\n".join([
        record("start_testsuite", name="old"),
        '{"op": "add_testsuite_extra", "pid": 1, "fie' + record("add_testsuite_extra", glued="lost"),  # cut off
        record("stop_section", id="never-started"),  # what the store refuses
        record("add_testsuite_extra", after="kept"),
    ]) + "\n")
    run = subprocess.run([sys.executable, "-m", "halvo.reporter", str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    skipped = run.stderr.splitlines()
    assert [line.split(" skipped ")[0] for line in skipped] == ["%s: line 2" % (tmp_path / journal.JOURNAL_FILE)]
    tree = json.loads((tmp_path / "results.json").read_text())
    assert tree["name"] == "old" and tree["extra"] == {"after": "kept"}
