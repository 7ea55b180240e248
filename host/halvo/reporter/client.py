"""The report client that the job process and its forked task processes share.

Each process talks over a connection of its own: a process that finds the
client connected by another process id (it was forked) opens a new connection
instead of writing into its parent's, so records of many tasks never
interleave. The records a task sends while it runs (task start, plugins,
sections, details, extras) go out without waiting; every other call, and every
BATCH-th of those records, waits for the server's acknowledgement, which means
that this record and every one sent before it on the connection are stored, and
in the run's journal. A record the server refused is reported by the next call
that waits. The server takes in what a process sent before it answers a read
of the tree or the job's word on an ended task, so nothing a finished task sent
is missing there.

A client waits for the server as long as it answers, however slowly; one that
has died, stays stopped, answers nothing for long, or does not answer soon
after a signal request (the bounds are in halvo.reporter.watch), is lost for
the whole run, and the run goes on without it. The process that started the
server (the job process) says so, in one line, ends the server for good and
from then on keeps its own records in the journal itself, which holds every
record the server acknowledged; the other processes drop what they send. The
tree and the report files are then made from the journal.
"""
import codecs
import datetime
import io
import json
import json.scanner
import logging
import os
import socket
import struct
import threading
import time
import weakref

from halvo.datastructures import AttrDict
from halvo.reporter import files, journal, watch
from halvo.reporter.errors import ReportClientError, ReportError, ReportServerError, ReportServerUnavailable
from halvo.reporter.server import started_here
from halvo.reporter.store import Store
from halvo.reporter.utils import collector_paused
from halvo.utils.sig_handlers import STEP

logger = logging.getLogger(__name__)

# Records sent without waiting for their acknowledgement.
UNANSWERED = frozenset(("start_task", "start_plugin", "stop_plugin", "start_section", "stop_section",
                        "add_detail", "add_extra"))
# At most this many records go out before one waits for its acknowledgement.
BATCH = 256
# Seconds a server that closed its first connection may take to be seen dead.
DEATH_WAIT = 2.0


def jsonable(value):
    """JSON-safe copy: datetimes as ISO text, anything else non-JSON as its text."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, dict):
        return {k if isinstance(k, str) else str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [jsonable(v) for v in value]
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    return str(value)


# The keys every record of a tree has, beside its "kind".
RECORD_KEYS = frozenset(("starttime", "stoptime", "extra", "details", "sections", "plugins"))


def tree_mappings():
    """Object hook for reading a tree: every mapping an AttrDict, and each key
    and each text that repeats from record to record (kind, type, result, task
    id, log file, a name that is its id) one object: equal texts are indistinguishable to
    readers, and the tree takes a third less memory. A record's start and stop
    times are read as datetimes right away (the read view's form), so their
    texts never pile up."""
    shared = {}
    share = shared.setdefault
    from_text = datetime.datetime.fromisoformat

    def mapping(items):
        if not items:
            return AttrDict()
        # Keys too: the reader scans a tree value by value.
        node = AttrDict(zip(map(share, items, items), items.values()))
        get = node.get
        value = get("file")
        if value.__class__ is str:
            node["file"] = share(value, value)
        value = get("kind")
        if value.__class__ is not str:
            return node  # not a record of the tree
        node["kind"] = share(value, value)
        for key in ("type", "result", "task_id"):
            value = get(key)
            if value.__class__ is str:
                node[key] = share(value, value)
        value = get("name")
        if value.__class__ is str and value == get("id"):
            node["name"] = node["id"]
        if RECORD_KEYS.issubset(node):
            for key in ("starttime", "stoptime"):
                value = get(key)
                if value.__class__ is str:
                    node[key] = from_text(value)
        return node

    return mapping


_NOT_WHOLE = object()


class AnswerReader:
    """Parses one answer line while it is read, so that a big tree's text is
    never whole in memory beside the tree: the containers of the top levels
    are walked here, every value below them, and a task or the rest of the
    answer that the window holds, is parsed whole from a window of the text
    (at least one piece) by the JSON scanner. Gives what json.loads with
    `hook` as its object hook gives for the line."""

    PIECE = 1 << 20
    DEPTH = 6  # answer, result, tree, tasks, task, sections: each case is one value
    TASK_DEPTH = 4
    # Tasks found bigger than the window, after which tasks are walked: a
    # failed scan of one costs a scan of the window.
    MISSES = 2
    SPACE = " \t\r\n"
    AFTER = SPACE + ",:]}"

    def __init__(self, readline, hook):
        self.readline = readline
        self.hook = hook
        self.scan = json.scanner.make_scanner(json.JSONDecoder(object_hook=hook))
        self.decoder = codecs.getincrementaldecoder("utf-8")()
        self.text, self.pos, self.ended = "", 0, False
        self.misses = 0

    def read(self):
        value = self.value(0)
        while self.more():  # up to the line's end, so the next answer starts clean
            pass
        if self.text[self.pos:].strip(self.SPACE):
            raise ValueError("extra data after the report server's answer")
        return value

    def more(self):
        """Appends the next piece of the line to the window; False at its end."""
        if self.ended:
            return False
        data = self.readline(self.PIECE)
        if not data:
            raise EOFError("the answer ends before its line does")
        self.ended = data.endswith(b"\n")
        self.text = self.text[self.pos:] + self.decoder.decode(data, self.ended)
        self.pos = 0
        return True

    def peek(self):
        while True:
            text, pos = self.text, self.pos
            while pos < len(text) and text[pos] in self.SPACE:
                pos += 1
            self.pos = pos
            if pos < len(text):
                return text[pos]
            if not self.more():
                raise ValueError("the report server's answer ends inside a value")

    def expect(self, char):
        if self.peek() != char:
            raise ValueError("expected %r at %d of a window of the report server's answer" % (char, self.pos))
        self.pos += 1

    def value(self, depth):
        first = self.peek()
        if depth >= self.DEPTH or first not in "{[":
            return self.whole()
        # Walking a value costs Python steps per key; one that the window holds
        # (the rest of a whole answer, a task of usual size) is scanned at once.
        if self.ended or depth >= self.TASK_DEPTH:
            value = self.scanned()
            if value is not _NOT_WHOLE:
                return value
        return self.mapping(depth) if first == "{" else self.array(depth)

    def scanned(self):
        """The container at the window's position, scanned whole when the
        window, topped up to a piece ahead, holds it; else _NOT_WHOLE."""
        if self.misses >= self.MISSES and not self.ended:
            return _NOT_WHOLE
        while len(self.text) - self.pos < self.PIECE and self.more():
            pass
        try:
            value, end = self.scan(self.text, self.pos)
        except (StopIteration, ValueError):
            if not self.ended:
                self.misses += 1
            return _NOT_WHOLE  # a walk reads it, or says where it is broken
        self.pos = end
        return value

    def whole(self):
        while True:
            try:
                value, end = self.scan(self.text, self.pos)
            except (StopIteration, ValueError):
                if self.ended:
                    raise ValueError("the report server's answer is no JSON text") from None
            else:
                # Only what a value can be followed by shows that it is whole:
                # "0." at the window's end may go on as "0.5".
                if self.ended or (end < len(self.text) and self.text[end] in self.AFTER):
                    self.pos = end
                    return value
            # The window doubles at least, so a big value is scanned a few times only.
            wanted = 2 * (len(self.text) - self.pos)
            while self.more() and len(self.text) - self.pos < wanted:
                pass

    def mapping(self, depth):
        self.pos += 1
        items = {}
        if self.peek() == "}":
            self.pos += 1
            return self.hook(items)
        while True:
            if self.peek() != '"':
                raise ValueError("a key of the report server's answer is no text")
            key = self.whole()
            self.expect(":")
            items[key] = self.value(depth + 1)
            if self.peek() == "}":
                self.pos += 1
                return self.hook(items)
            self.expect(",")

    def array(self, depth):
        self.pos += 1
        items = []
        if self.peek() == "]":
            self.pos += 1
            return items
        while True:
            items.append(self.value(depth + 1))
            if self.peek() == "]":
                self.pos += 1
                return items
            self.expect(",")


class _Answers(io.RawIOBase):
    """The read side of a connection: waits for the server in slices,
    calling `waited` after each slice without data and `moved` after data."""

    def __init__(self, sock, waited, moved):
        self._sock, self._waited, self._moved = sock, waited, moved

    def readable(self):
        return True

    def readinto(self, buffer):
        while True:
            try:
                count = self._sock.recv_into(buffer)
            except socket.timeout:
                self._waited()
                continue
            self._moved()
            return count


# The clients of this process, and the answer readers that a forked process
# got with them: kept, never closed there (a thread of its parent may have
# held a reader's lock at the fork).
_clients = weakref.WeakSet()
_inherited_readers = []


def _after_fork_in_child():
    for client in list(_clients):
        client._after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)


class ReportClient:
    def __init__(self, socketpath):
        _clients.add(self)
        self.socketpath = socketpath
        self._sock = None
        self._reader = None
        self._pid = None
        self._lock = threading.Lock()
        self._forked = False
        self._closed = False
        self._final = None
        self._tree = None  # the last tree read, and the [version, tasks version] it has
        self._known = [None, None]
        self.view_cache = None  # for Explorer: the tasks of the last tree and the view's nodes of them
        self._journal = None  # the server's journal, known once connected
        self._unanswered = 0  # records sent on this process's connection since the last answer
        self._lost = None  # why the server is lost, once it is
        self._watch = None  # the server's process, known once connected
        self._note = watch.LostNote()  # shared with the processes forked from here
        self._silent_since = None  # since when this process has waited without an answer
        self.incomplete = []  # ids of the tasks whose end the job process kept after the loss
        self._keeper = None  # the journal, which the process that ended the server writes from then on
        self._keeper_pid = None
        self._store = None  # and the tree it holds
        self.unwritten = {}  # report file name -> why it could not be written
        self.not_kept = None  # why the journal could not keep a record, once it could not
        self._not_kept_said = None  # the process that said so

    # ------------------------------------------------------------ connection

    def connect(self):
        """Open this process's connection (a no-op when it is open already).
        A server that this process started and that was killed as it started,
        or before it first answered, is lost here as one killed later: the
        run goes on without it, its journal keeps the results."""
        self._closed = False
        if self._lost is not None or (self._sock is not None and self._pid == os.getpid()):
            return
        starter = started_here(self.socketpath) if self._journal is None else None
        lost = starter.lost() if starter is not None else None
        if lost is None:
            try:
                self._connect()
                return
            except ReportServerUnavailable:
                lost = starter.lost(within=DEATH_WAIT) if starter is not None else None
                if lost is None:
                    raise
        self._started_without_server(starter.runtimedir, lost)

    def _connect(self):
        self._discard()
        sock = self._open()
        self._sock, self._pid = sock, os.getpid()
        self._reader = io.BufferedReader(_Answers(sock, self._waited, self._moved))
        if self._watch is None:  # a forked process knows it from its parent
            self._watch = self._server_of(sock)
        if self._journal is None:
            self._journal = self._exchange("ping")["journal"]

    def _open(self):
        """A new connection; while the server's queue of connections is full, waited for as an answer is."""
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(watch.LOOK_EVERY)
            try:
                sock.connect(self.socketpath)
                return sock
            except (socket.timeout, BlockingIOError) as exc:
                sock.close()
                if isinstance(exc, BlockingIOError):  # refused at once, not waited for
                    time.sleep(watch.LOOK_EVERY)
                self._waited()
            except OSError as exc:
                sock.close()
                raise ReportServerUnavailable(
                    "cannot reach the report server at %s (%s): it was not started or has stopped"
                    % (self.socketpath, exc.strerror or exc)) from exc

    def _server_of(self, sock):
        option = getattr(socket, "SO_PEERCRED", None)
        if option is None:
            return None  # its process cannot be watched (nor, below, looked up): only its answers count
        pid, _uid, _gid = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, option, struct.calcsize("3i")))
        server = watch.ServerWatch(pid, self._note)
        return server if server.start is not None else None

    def _waited(self):
        """A slice of a wait passed without a word from the server: raises
        ReportServerUnavailable once it is lost (to this or another process)."""
        now = time.monotonic()
        if self._silent_since is None:
            self._silent_since = now - watch.LOOK_EVERY  # the wait began a slice ago
        kind = (self._note.kind() or (self._watch.look(now) if self._watch is not None else None)
                or watch.silence(self._silent_since, now))
        if kind is not None:
            raise ReportServerUnavailable("the report server at %s is lost" % self.socketpath, kind=kind)

    def _moved(self):
        """The server answered: the silence is over (nothing more to do on the common path)."""
        if self._silent_since is not None:
            self._silent_since = None
            self._note.answered()

    def enable_forked(self):
        self._forked = True

    def disable_forked(self):
        self._forked = False

    def close(self):
        self._discard()
        if self._keeper is not None and self._keeper_pid == os.getpid():
            self._keeper.close()
        self._closed = True

    @property
    def closed(self):
        return self._closed

    @property
    def lost(self):
        """Why the server is lost, once this process knows, else None."""
        return self._lost

    def server_lost(self):
        """Why the server is lost for the run, or None while it may serve; a
        look that never waits: another process found it lost, or its process is gone."""
        if self._lost is None and not self._closed:
            kind = self._note.kind()
            if kind is None and self._watch is not None and self._watch.exited():
                kind = watch.DIED
            if kind is not None:
                self._lose(kind)
        return self._lost

    def _after_fork(self):
        """In a forked child, whose only thread holds no lock: a copy held at
        the fork would never be released."""
        self._lock = threading.Lock()
        if self._reader is not None:
            _inherited_readers.append(self._reader)
            self._reader = None

    def _discard(self):
        # Closing only drops this process's descriptors; an inherited
        # connection stays open in the process that made it.
        if self._pid != os.getpid():
            self._silent_since = None  # a wait of the parent's, on its own connection
        for stream in (self._reader, self._sock):
            if stream is not None:
                stream.close()
        self._sock = self._reader = self._pid = None
        self._unanswered = 0

    def _ensure(self):
        if self._pid is not None and self._pid != os.getpid():
            if not self._forked:
                raise ReportClientError(
                    "the report client was inherited across a fork, but forked use is not enabled "
                    "(enable_forked() before forking)")
            self._discard()
        if self._closed:
            raise ReportClientError("the report client is closed")
        if self._sock is None:
            self.connect()

    def _exchange(self, op, fields=None, object_hook=None):
        # Stamped as it is made: the wall clock for display, the shared one to decide by.
        message = {"op": op, "pid": os.getpid(), "time": datetime.datetime.now().isoformat(), "clock": time.monotonic()}
        if fields is not None:
            message["fields"] = jsonable(fields)
        answered = op not in UNANSWERED or self._unanswered + 1 >= BATCH
        if not answered:
            message["ack"] = False
        data = json.dumps(message).encode("utf-8") + b"\n"
        # A step: a signal request waits for the answer, so that no answer is left unread.
        with STEP, self._lock:
            try:
                self._send(data)
                if not answered:
                    self._unanswered += 1
                    return None
                line = reply = None
                if object_hook is None:
                    line = self._reader.readline()
                else:
                    with collector_paused():  # a tree: many objects at once
                        reply = AnswerReader(self._reader.readline, object_hook()).read()
            except EOFError:
                pass  # the connection closed inside the answer
            except (ValueError, ReportServerUnavailable):
                self._discard()  # the rest of the answer is unread
                raise
            except OSError as exc:
                self._discard()
                raise ReportServerUnavailable("lost the report server at %s (%s): it has stopped or died"
                                              % (self.socketpath, exc.strerror or exc)) from exc
            except BaseException:
                # An interrupt (a task's Ctrl-C, a job file's own handler): the
                # answer would be read by the next exchange as its own.
                self._discard()
                raise
            if not line and reply is None:
                self._discard()
                raise ReportServerUnavailable("the report server at %s closed the connection: "
                                              "it has stopped or died" % self.socketpath)
            self._unanswered = 0
        if reply is None:
            reply = json.loads(line)
        refused = reply.get("refused")
        unkept_only = not refused or reply.get("refused_unkept")
        if not reply.get("ok") and reply.get("unkept") and unkept_only:
            self._not_kept(reply)
            return None
        if not reply.get("ok"):  # its own cause first: it says what this call could not do
            raise ReportServerError("report server refused %s: %s%s" % (
                op, reply.get("error"), "; and a record sent before it: %s" % refused if refused else ""),
                reason=reply.get("reason"))
        if refused and not unkept_only:
            raise ReportServerError("report server refused a record sent before %s: %s" % (op, refused))
        if refused:
            self._not_kept(reply)
        return reply.get("result")

    def _not_kept(self, reply):
        """Records that the journal could not keep (no room, a read-only disk)
        are lost to the reports, not to the caller: a task's result is what its
        test did. Said once in each process's log, on the screen once for the run."""
        self.not_kept = reply.get("unkept") or reply.get("refused_unkept")
        if self._not_kept_said != os.getpid():
            self._not_kept_said = os.getpid()
            logger.log(logging.WARNING if reply.get("first_unkept") else logging.DEBUG,
                       "Report records not kept from here on: cannot write the report journal %s (%s); the "
                       "results stand, the report files lack what was reported after this",
                       self._journal, self.not_kept)

    def _send(self, data):
        view = memoryview(data)
        blocked = False
        while view:
            try:
                view = view[self._sock.send(view):]
            except socket.timeout:
                self._waited()
                blocked = True
                continue
            if blocked:  # the server made room: it reads (a send into free room says nothing of it)
                self._moved()
                blocked = False

    def _call(self, op, fields=None, object_hook=None):
        if self._lost is None:
            kind = self._note.kind()  # another process of the run may have found the server lost
            if kind is None:
                try:
                    self._ensure()
                    return self._exchange(op, fields, object_hook)
                except ReportServerUnavailable as error:
                    if self._journal is None:
                        raise  # never reached it
                    kind = error.kind or watch.DIED
            self._lose(kind)
        if self._closed:
            raise ReportClientError("the report client is closed")
        return self._without_server(op, fields)

    def _lose(self, kind):
        """The server is lost for the run: noted for every process of the run.
        The process that started it ends it for good and keeps the journal
        from here on; it alone says so on the screen, once for the run."""
        self._note.set(kind)
        server = self._watch
        why = watch.why(kind)
        ours = server is not None and server.is_ours()
        kept = False
        if ours:
            # Killed, it writes nothing more of its own, even if it is slow to die.
            if not server.end():
                logger.debug("The report server (pid %d) is not dead yet; its journal is taken over", server.pid)
            how = server.how_it_ended() if kind == watch.DIED else None
            why += ": %s" % how if how else ""
            kept = self._take_over()
        self._say_lost("the report server %s %s" % ("(pid %d)" % server.pid if server else "at " + self.socketpath,
                                                     why), ours, kept)

    def _started_without_server(self, directory, lost):
        """The server died while it started (`lost` says how): the run goes on
        without it from the start, as after any loss; this process keeps its
        records in the journal in `directory`."""
        self._journal = os.path.join(directory, journal.JOURNAL_FILE)
        self._note.set(watch.DIED)
        self._say_lost(lost, True, self._take_over())

    def _say_lost(self, lost, ours, kept):
        self._lost = lost
        if not ours:
            logger.debug("%s: the records of this process from now on are not kept", self._lost)
        elif kept:
            logger.warning("%s: the run goes on without it, and its journal %s keeps the results",
                           self._lost, self._journal)
        else:
            logger.warning("%s: the run goes on without it; records from now on are not kept, its journal %s "
                           "holds what it acknowledged", self._lost, self._journal)

    def _take_over(self):
        """Keeps this process's records in the journal, which no server writes any more; True when it can."""
        try:
            self._keeper = journal.Journal(os.path.dirname(self._journal))
        except OSError as error:
            logger.debug("cannot write the report journal %s: %s", self._journal, error)
            return False
        self._store = journal.replay(self._journal)
        self._keeper_pid = os.getpid()
        return True

    def _without_server(self, op, fields):
        keeping = self._keeper is not None and self._keeper_pid == os.getpid()
        if op in ("end_task", "complete_task"):
            # The job's word on a task collected after the loss: what the task
            # reported from then on was dropped.
            taskid = (fields or {}).get("id")
            if taskid not in self.incomplete:
                self.incomplete.append(taskid)
        if op in Store.RECORDS:
            return self._keep(op, fields) if keeping else None  # else nothing can keep it any more
        if op not in ("generate_report", "generate_xml", "tree"):
            return None
        store = self._store if keeping else journal.replay(self._journal)
        directory = os.path.dirname(self._journal)
        if op == "generate_report":
            return {"path": files.write_results(store, directory), "tree": store.tree()}
        if op == "generate_xml":
            return files.write_xml(store, directory)
        return {"tree": store.tree()}

    def _keep(self, op, fields):
        """A record kept as the server would: in the journal, then in the tree."""
        pid = os.getpid()
        message = {"op": op, "pid": pid, "time": datetime.datetime.now().isoformat(), "clock": time.monotonic(),
                   "fields": self._store.as_kept(op, jsonable(fields or {}))}
        try:
            return self._keeper.keep(self._store, json.dumps(message).encode("utf-8"), pid, message)
        except ReportServerError:
            raise
        except Exception as error:
            raise ReportServerError("report journal refused %s: %s: %s" % (op, type(error).__name__, error)) from error

    # ------------------------------------------------------------ records

    def start_testsuite(self, **fields):
        self._call("start_testsuite", fields)

    def stop_testsuite(self, **fields):
        self._call("stop_testsuite", fields)

    def stop_open_contexts(self):
        self._call("stop_open_contexts", {})

    def start_task(self, *, id, name, testscript, logfile=None, **fields):  # noqa: A002 - record key
        self._call("start_task", dict(id=id, name=name, testscript=testscript, logfile=logfile, **fields))

    def stop_task(self, *, id, result, **fields):  # noqa: A002
        self._call("stop_task", dict(id=id, result=result, **fields))

    def end_task(self, *, id, pid, result, reason, since=None, since_clock=None):  # noqa: A002
        """The job process's outcome for task `id` whose process `pid` did not finish.

        `since`, `since_clock`: when the run decided to end it, by the wall
        clock and by time.monotonic() (which decides); what the task reported
        from then on gets this outcome too."""
        fields = dict(id=id, pid=pid, result=result, reason=reason)
        if since is not None:
            fields["since"] = since
        if since_clock is not None:
            fields["since_clock"] = since_clock
        self._call("end_task", fields)

    def complete_task(self, *, id, pid, result, testscript):  # noqa: A002
        """The result that task `id`, whose process `pid` has ended, stored, for a
        report that may lack its end: the server was lost while it ran."""
        self._call("complete_task", dict(id=id, pid=pid, result=result, testscript=testscript))

    def start_plugin(self, **fields):
        self._call("start_plugin", fields)

    def stop_plugin(self, **fields):
        self._call("stop_plugin", fields)

    def start_section(self, *, id, type, **fields):  # noqa: A002
        self._call("start_section", dict(id=id, type=type, **fields))

    def stop_section(self, *, id, **fields):  # noqa: A002
        self._call("stop_section", dict(id=id, **fields))

    def add_detail(self, *, detail):
        self._call("add_detail", {"detail": detail})

    def add_extra(self, **fields):
        self._call("add_extra", fields)

    def add_testsuite_extra(self, **fields):
        self._call("add_testsuite_extra", fields)

    # ------------------------------------------------------------ reports

    def generate_report(self):
        """Write the run's results file; gives its path. The tree it holds stays
        readable from this client after close()."""
        reply = self._report_file(files.RESULTS_FILE, "generate_report", {"known": self._known}, tree_mappings)
        self._final = self._take(reply)
        return reply["path"]

    def _report_file(self, name, op, fields=None, object_hook=None):
        """A request that writes the report file `name`; one that fails is kept
        in `unwritten` with its cause, for the run's closing lines."""
        try:
            reply = self._call(op, fields, object_hook)
        except (ReportError, OSError) as error:
            self.unwritten[name] = getattr(error, "reason", None) or getattr(error, "strerror", None) or str(error)
            raise
        self.unwritten.pop(name, None)
        return reply

    def _take(self, reply):
        if reply.get("unkept"):
            self.not_kept = reply["unkept"]  # records of other processes too
        # The server leaves out what this client holds already.
        if "tree" in reply:
            tree = reply["tree"]
            if "tasks" not in tree:
                tree["tasks"] = self._tree["tasks"]
            self._tree = tree
            self._known = [reply.get("version"), reply.get("tasks_version")]
        return self._tree

    def generate_xml(self):
        return self._report_file(files.XML_FILE, "generate_xml")

    def get_tree(self):
        """The server's tree now, every mapping in it an AttrDict, for the read
        view (Explorer) to make its view of (the same object while nothing
        changed; its tasks become the view's task nodes); after close(), the one
        of the final report."""
        if self._closed:
            if self._final is None:
                raise ReportClientError("the report client is closed and made no final report")
            return self._final
        return self._take(self._call("tree", {"known": self._known}, tree_mappings))
