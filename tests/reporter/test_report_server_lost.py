"""A report server that dies, stays stopped or answers nothing is found within
a bound and is lost for the whole run; one that answers, however slowly, is
waited for. Real server processes, stopped with SIGSTOP, blocked by a client
that reads no answer, and killed."""
import json
import logging
import os
import signal
import socket
import subprocess
import threading
import time

import pytest
from stalling import stall
from test_report_journal import task_in_child
from test_report_server import exit_status, fork

from halvo.reporter import Explorer, ReportClient, ReportServer, journal, watch
from halvo.results import Failed

BOUND = 1.0
# Far beyond the bound, far below the wait of a server that is never found lost.
GENEROUS = 60


@pytest.fixture
def short_bound(monkeypatch):
    monkeypatch.setattr(watch, "STOPPED_BOUND", BOUND)
    monkeypatch.setattr(watch, "LOOK_EVERY", 0.1)


@pytest.fixture
def started(tmp_path, short_bound):
    """A server of this process and its connected client; the server is ended
    (continued first, should a test leave it stopped) afterwards."""
    server = ReportServer(runtimedir=str(tmp_path))
    server.start_server()
    client = ReportClient(socketpath=server._socketpath)
    try:
        client.connect()
        client.enable_forked()
        yield server, client
    finally:
        client.close()
        server.stop_server()


def stop(pid):
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + GENEROUS
    while watch.process_stat(pid)[0] != "T":
        assert time.monotonic() < deadline, "never stopped"
        time.sleep(0.01)


def journal_lines(tmp_path):
    return (tmp_path / journal.JOURNAL_FILE).read_bytes().split(b"\n")


def test_a_server_held_stopped_is_lost_after_the_bound_and_ended_for_good(started, tmp_path, caplog):
    server, client = started
    client.start_testsuite(name="frozen")
    task_in_child(client, "before", 2)
    stop(server.pid)

    began = time.monotonic()
    with caplog.at_level(logging.DEBUG, "halvo.reporter.client"):
        client.add_testsuite_extra(note="sent while it is stopped")
        client.stop_testsuite(name="frozen")
    waited = time.monotonic() - began
    assert BOUND <= waited < GENEROUS

    lost = "the report server (pid %d) stayed stopped for 1 s" % server.pid
    (record,) = caplog.records  # said once, and no traceback
    assert record.levelno == logging.WARNING and record.getMessage().startswith(lost + ": the run goes on")
    assert record.exc_info is None and client.lost == lost
    # Ended for good: it can never write the journal again, whoever continues it.
    assert server._process.wait(GENEROUS) == -signal.SIGKILL
    # The starting process keeps its records in the journal from here on.
    tree = Explorer(client)
    assert tree.extra == {"note": "sent while it is stopped"} and tree.stoptime is not None
    (task,) = tree.tasks
    assert (task.id, task.result, len(task.sections)) == ("before", Failed, 2)
    assert journal.replay(str(tmp_path / journal.JOURNAL_FILE)).tree()["extra"] == tree.extra
    assert client.generate_report() == str(tmp_path / "results.json")
    assert json.loads((tmp_path / "results.json").read_text())["extra"] == tree.extra


def test_a_loss_one_process_finds_is_known_to_every_process(started, tmp_path, caplog):
    server, client = started
    client.start_testsuite(name="shared")
    stop(server.pid)

    def task_finds_it():
        began = time.monotonic()
        client.stop_task(id="t", result=Failed)  # waits for its answer, then goes on without the server
        assert BOUND <= time.monotonic() - began < GENEROUS and client.lost
        client.add_detail(detail="dropped: only the starting process keeps records")

    with caplog.at_level(logging.DEBUG, "halvo.reporter.client"):
        assert exit_status(fork(task_finds_it)) == 0
        # Without a wait of its own: the note is shared.
        began = time.monotonic()
        lost = client.server_lost()
        assert time.monotonic() - began < BOUND
    assert lost == "the report server (pid %d) stayed stopped for 1 s" % server.pid
    assert len(caplog.records) == 1
    assert server._process.wait(GENEROUS) == -signal.SIGKILL

    def later_task():
        began = time.monotonic()
        client.add_testsuite_extra(note="never waits")
        assert time.monotonic() - began < BOUND

    assert exit_status(fork(later_task)) == 0
    client.add_testsuite_extra(kept="by the starting process")
    tree = Explorer(client)
    assert tree.details == [] and tree.extra == {"kept": "by the starting process"}


def test_a_server_stopped_for_less_than_the_bound_is_waited_for(started, monkeypatch):
    server, client = started
    monkeypatch.setattr(watch, "STOPPED_BOUND", 30.0)  # the stop below is far shorter
    stop(server.pid)
    continuing = subprocess.Popen(["sh", "-c", "sleep 0.5; kill -CONT %d" % server.pid])

    client.add_testsuite_extra(note="answered after the stop")

    assert continuing.wait(GENEROUS) == 0
    assert client.lost is None and client.server_lost() is None
    assert Explorer(client).extra == {"note": "answered after the stop"}


def slow_server(path, delay):
    """A server process (forked) that answers its first record at once and each
    later one after `delay` seconds, running all the while (as on a busy machine)."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)

    def serve():
        connection, _ = listener.accept()
        answers = 0
        for _line in connection.makefile("rb"):
            if answers:
                time.sleep(delay)
            connection.sendall(json.dumps({"ok": True, "result": {"journal": path + ".journal"}}).encode() + b"\n")
            answers += 1

    pid = fork(serve)
    listener.close()
    return pid


def test_a_server_that_answers_nothing_while_its_process_runs_is_lost(started, monkeypatch, caplog):
    server, client = started
    monkeypatch.setattr(watch, "SILENCE_BOUND", BOUND)
    client.start_testsuite(name="silent")
    stalling = stall(server._socketpath)
    try:
        began = time.monotonic()
        with caplog.at_level(logging.WARNING, "halvo.reporter.client"):
            client.add_testsuite_extra(note="kept by the starting process")
        waited = time.monotonic() - began
        stat = watch.process_stat(server.pid)
    finally:
        stalling.close()
    assert BOUND <= waited < GENEROUS
    # Never stopped: lost for its silence alone, and ended for good.
    assert stat is not None and stat[0] not in "Tt"
    lost = "the report server (pid %d) answered nothing for 1 s" % server.pid
    assert client.lost == lost and caplog.records[0].getMessage().startswith(lost + ": the run goes on")
    assert server._process.wait(GENEROUS) == -signal.SIGKILL
    assert Explorer(client).extra == {"note": "kept by the starting process"}


def test_a_stop_counts_whole_over_the_waits_of_the_run(started, monkeypatch):
    # A task waits for a stopped server and is killed (a time limit); the next
    # wait counts the stop from when it was first seen, not from its own start.
    server, client = started
    monkeypatch.setattr(watch, "STOPPED_BOUND", 3.0)
    client.start_testsuite(name="pieces")
    stop(server.pid)
    waiting = fork(lambda: client.stop_task(id="t", result=Failed))
    deadline = time.monotonic() + GENEROUS
    while client._note.seen_stopped() is None:
        assert time.monotonic() < deadline, "the task never saw the stop"
        time.sleep(0.01)
    time.sleep(2.0)
    os.kill(waiting, signal.SIGKILL)
    assert exit_status(waiting) == -signal.SIGKILL

    began = time.monotonic()
    client.add_testsuite_extra(note="after the task")
    # The rest of the 3 s only; counted per wait, it would be the whole bound again.
    assert time.monotonic() - began < 2.5
    assert client.lost == "the report server (pid %d) stayed stopped for 3 s" % server.pid


def test_a_process_short_of_descriptors_never_takes_the_server_for_dead(started, monkeypatch):
    # A task process that has used up its descriptors waits for a server that
    # answers nobody: its looks at the server's process fail, which says
    # nothing of the server. It says so once and goes by the answers alone.
    import resource

    server, client = started
    monkeypatch.setattr(watch, "SILENCE_BOUND", BOUND)
    client.start_testsuite(name="short")
    stalling = stall(server._socketpath)

    def task():
        said = []
        handler = logging.Handler()
        handler.emit = said.append
        logging.getLogger("halvo.reporter.watch").addHandler(handler)
        client.connect()
        resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 8,
                                                    resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        held = []
        try:
            while True:
                held.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        client.add_testsuite_extra(note="dropped")
        for descriptor in held:
            os.close(descriptor)
        assert client.lost == "the report server (pid %d) answered nothing for 1 s" % server.pid, client.lost
        (record,) = said
        assert "too many open files" in record.getMessage()

    try:
        assert exit_status(fork(task)) == 0
    finally:
        stalling.close()
    assert client.server_lost() == "the report server (pid %d) answered nothing for 1 s" % server.pid


def test_a_server_stopped_in_pieces_without_an_answer_between_is_lost_when_they_add_up(started, monkeypatch):
    # Held up (it answers nobody) and stopped again and again, each time for
    # less than the bound: the pieces add up, and it is lost for its stops
    # long before the bound of its silence.
    server, client = started
    monkeypatch.setattr(watch, "STOPPED_BOUND", 2.0)
    client.start_testsuite(name="pieces")
    stalling = stall(server._socketpath)
    done = threading.Event()

    def pieces():  # the server stays our unreaped child: its pid is never another's
        while not done.wait(0.4):
            os.kill(server.pid, signal.SIGSTOP)
            done.wait(0.8)
            os.kill(server.pid, signal.SIGCONT)

    stopping = threading.Thread(target=pieces)
    stopping.start()
    try:
        client.add_testsuite_extra(note="after the pieces")
    finally:
        done.set()
        stopping.join(GENEROUS)
        stalling.close()
    assert client.lost == "the report server (pid %d) stayed stopped for 2 s" % server.pid


def test_a_prompt_server_is_never_looked_at_and_a_dead_one_is_found_without_a_wait(started, monkeypatch):
    server, client = started
    looks = []
    monkeypatch.setattr(watch, "process_stat", lambda pid: looks.append(pid))
    for number in range(20):
        task_in_child(client, "t%d" % number, 1)
        assert client.server_lost() is None
    assert looks == []

    os.kill(server.pid, signal.SIGKILL)
    os.waitid(os.P_PID, server.pid, os.WEXITED | os.WNOWAIT)
    assert client.server_lost() == "the report server (pid %d) died: killed by signal 9" % server.pid


def test_a_slow_server_that_runs_is_waited_for(tmp_path, short_bound):
    path = str(tmp_path / "slow.sock")
    pid = slow_server(path, 3 * BOUND)
    client = ReportClient(socketpath=path)
    try:
        client.connect()
        began = time.monotonic()
        client.add_testsuite_extra(note="slow")
        assert time.monotonic() - began >= 3 * BOUND
        assert client.lost is None and client.server_lost() is None
    finally:
        client.close()
        assert exit_status(pid) == 0


def test_the_journal_taken_over_starts_after_its_last_whole_record(started, tmp_path):
    server, client = started
    client.start_testsuite(name="cut")
    os.kill(server.pid, signal.SIGKILL)
    server._process.wait(GENEROUS)
    # The server died while it wrote a record, which it never acknowledged.
    with open(tmp_path / journal.JOURNAL_FILE, "ab") as stream:
        stream.write(b'{"op": "add_testsuite_extra", "pid": 1, "fie')

    client.add_testsuite_extra(after="kept")

    lines = journal_lines(tmp_path)
    assert lines[-1] == b"" and [json.loads(line)["op"] for line in lines[:-1]] == ["start_testsuite",
                                                                                    "add_testsuite_extra"]
    assert journal.replay(str(tmp_path / journal.JOURNAL_FILE)).tree()["extra"] == {"after": "kept"}


def test_stopping_the_run_ends_a_server_held_stopped_at_once(tmp_path):
    server = ReportServer(runtimedir=str(tmp_path))
    server.start_server()
    process = server._process
    stop(server.pid)
    server.stop_server()
    # It took the terminate (cleanly, or by default if it came before its handler was set), rather than
    # staying stopped until the kill after the grace.
    assert process.returncode in (0, -signal.SIGTERM)


def test_a_server_held_stopped_dies_with_the_process_that_started_it(tmp_path):
    reading, writing = os.pipe()

    def starter():
        os.close(reading)
        server = ReportServer(runtimedir=str(tmp_path))
        server.start_server()
        os.write(writing, b"%d\n" % server.pid)
        time.sleep(GENEROUS)

    starter_pid = fork(starter)
    os.close(writing)
    with os.fdopen(reading) as stream:
        server_pid = int(stream.readline())
    try:
        stop(server_pid)
        os.kill(starter_pid, signal.SIGKILL)
        assert exit_status(starter_pid) == -signal.SIGKILL
        deadline = time.monotonic() + GENEROUS
        while alive(server_pid):
            assert time.monotonic() < deadline, "the stopped server outlived the process that started it"
            time.sleep(0.05)
    finally:
        if alive(server_pid):
            os.kill(server_pid, signal.SIGKILL)


def alive(pid):
    stat = watch.process_stat(pid)
    return stat is not None and stat[0] != "Z"


def signalled_as_it_starts(monkeypatch, *signums):
    """The next server started gets `signums` in the child between its fork
    and its exec, as a signal to the job's process group lands there."""
    from halvo.brevin import tasks

    real = tasks.die_with_parent

    def die_with_parent(pid):
        real(pid)
        for signum in signums:
            os.kill(os.getpid(), signum)

    monkeypatch.setattr(tasks, "die_with_parent", die_with_parent)


def test_the_group_signals_that_reach_a_starting_server_are_dropped(tmp_path, monkeypatch):
    signalled_as_it_starts(monkeypatch, signal.SIGTERM, signal.SIGHUP, signal.SIGINT)
    server = ReportServer(runtimedir=str(tmp_path))
    server.start_server()
    process = server._process
    client = ReportClient(socketpath=server._socketpath)
    try:
        client.connect()
        client.start_testsuite(name="started")
        assert server.lost() is None and Explorer(client).name == "started"
    finally:
        client.close()
        server.stop_server()
    assert process.returncode == 0  # stopped by the run, not by what came while it started


@pytest.mark.parametrize("when", ["before it is ready", "before its first answer"])
def test_a_server_killed_as_it_starts_is_lost_and_the_run_goes_on_from_the_journal(runtime, monkeypatch, caplog,
                                                                                     when):
    from orv_helpers import cli_args

    from halvo.brevin.reporter.orv import OrvReporter

    if when == "before it is ready":
        signalled_as_it_starts(monkeypatch, signal.SIGKILL)
    else:
        start = ReportServer.start_server

        def start_then_kill(self):
            start(self)
            os.kill(self.pid, signal.SIGKILL)

        monkeypatch.setattr(ReportServer, "start_server", start_then_kill)
    runtime.args = cli_args()
    runtime.reporter = reporter = OrvReporter(runtime)
    with caplog.at_level(logging.WARNING, "halvo.reporter"):
        reporter.start()
    lost = "the report server (pid %d) died: killed by signal 9" % reporter.server.pid
    (record,) = caplog.records  # one line, no traceback
    assert record.getMessage().startswith(lost + ": the run goes on") and record.exc_info is None
    assert runtime.lost_helper() == lost

    def task():  # a task's records are dropped; it never waits
        reporter.client.add_testsuite_extra(note="dropped")

    assert exit_status(fork(task)) == 0
    reporter.client.start_testsuite(name="kept")
    reporter.stop()
    with open(os.path.join(runtime.directory, "results.json")) as stream:
        kept = json.load(stream)
    assert kept["name"] == "kept" and kept["extra"] == {}
    assert journal.replay(os.path.join(runtime.directory, journal.JOURNAL_FILE)).tree()["name"] == "kept"


def test_a_request_ends_the_wait_for_a_lost_server_that_no_kill_ends(started, unkillable):
    # Frozen for good: it is lost and killed, but does not die. A request that
    # comes while the run waits for its death ends that wait within the
    # request's bound; the run keeps the journal all the same.
    from halvo.utils.sig_handlers import requests

    server, client = started
    client.start_testsuite(name="frozen")
    unkillable.stick(server.pid)
    stop(server.pid)
    requests.install()
    request = threading.Timer(BOUND + 0.5, os.kill, (os.getpid(), signal.SIGTERM))
    try:
        request.start()
        began = time.monotonic()
        client.add_testsuite_extra(note="kept by the starting process")
        waited = time.monotonic() - began
    finally:
        request.cancel()
        requests.uninstall()
    assert BOUND + 0.5 <= waited < BOUND + 0.5 + watch.REQUEST_BOUND + 1 < watch.DEATH_TIMEOUT
    assert client.lost == "the report server (pid %d) stayed stopped for 1 s" % server.pid
    assert Explorer(client).extra == {"note": "kept by the starting process"}


def test_a_look_that_read_the_clock_before_another_process_looked_keeps_the_count():
    # Processes look at the server at once: one whose clock reading comes
    # before the last look's note must not start the count anew, or a server
    # that several processes wait for is never found stopped.
    note = watch.LostNote()
    assert note.looked(100.0, True) == 0.0
    assert note.looked(100.5, True) == 0.5
    assert note.looked(100.4, True) == 0.5  # read its clock before the look at 100.5
    assert note.looked(101.0, True) == 1.0
    assert note.looked(101.0 + watch.STOPPED_BOUND + 1, True) == 0.0  # nobody looked for a bound: anew
