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

When the server dies during the run, the client says so once per process and
goes on without it: records sent from then on cannot be kept and are dropped,
and the tree and the report files are rebuilt from the journal, which holds
every record the server acknowledged.
"""
import datetime
import json
import logging
import os
import socket
import threading

from halvo.datastructures import AttrDict
from halvo.reporter import files, journal
from halvo.reporter.errors import ReportClientError, ReportServerError, ReportServerUnavailable
from halvo.reporter.utils import collector_paused

logger = logging.getLogger(__name__)

REPLY_TIMEOUT = 120.0
# Records sent without waiting for their acknowledgement.
UNANSWERED = frozenset(("start_task", "start_plugin", "stop_plugin", "start_section", "stop_section",
                        "add_detail", "add_extra"))
# At most this many records go out before one waits for its acknowledgement.
BATCH = 256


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
    """Object hook for reading a tree: every mapping an AttrDict, and each text
    that repeats from record to record (kind, type, result, task id, log file, a
    name that is its id) one object: equal texts are indistinguishable to
    readers, and the tree takes a third less memory. A record's start and stop
    times are read as datetimes right away (the read view's form), so their
    texts never pile up."""
    shared = {}
    share = shared.setdefault
    from_text = datetime.datetime.fromisoformat

    def mapping(items):
        if not items:
            return AttrDict()
        node = AttrDict(items)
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


class ReportClient:
    def __init__(self, socketpath, timeout=REPLY_TIMEOUT):
        self.socketpath = socketpath
        self.timeout = timeout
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
        self._lost = None  # why the server is gone, once it is

    # ------------------------------------------------------------ connection

    def connect(self):
        """Open this process's connection (a no-op when it is open already)."""
        self._closed = False
        if self._sock is not None and self._pid == os.getpid():
            return
        self._discard()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        try:
            sock.connect(self.socketpath)
        except OSError as exc:
            sock.close()
            raise ReportServerUnavailable(
                "cannot reach the report server at %s (%s): it was not started or has stopped"
                % (self.socketpath, exc.strerror or exc)) from exc
        self._sock, self._reader, self._pid = sock, sock.makefile("rb"), os.getpid()
        if self._journal is None:  # a forked process knows it from its parent
            self._journal = self._exchange("ping")["journal"]

    def enable_forked(self):
        self._forked = True

    def disable_forked(self):
        self._forked = False

    def close(self):
        self._discard()
        self._closed = True

    @property
    def closed(self):
        return self._closed

    @property
    def lost(self):
        """Why the server is gone, or None while it serves."""
        return self._lost

    def _discard(self):
        # Closing only drops this process's descriptors; an inherited
        # connection stays open in the process that made it.
        if self._pid != os.getpid():
            self._lock = threading.Lock()  # a copy held at fork time would never be released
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
        message = {"op": op, "pid": os.getpid(), "time": datetime.datetime.now().isoformat()}
        if fields is not None:
            message["fields"] = jsonable(fields)
        answered = op not in UNANSWERED or self._unanswered + 1 >= BATCH
        if not answered:
            message["ack"] = False
        data = json.dumps(message).encode("utf-8") + b"\n"
        with self._lock:
            try:
                self._sock.sendall(data)
                if not answered:
                    self._unanswered += 1
                    return None
                line = self._reader.readline()
            except socket.timeout as exc:
                self._discard()
                raise ReportServerUnavailable("no answer from the report server at %s within %ss"
                                              % (self.socketpath, self.timeout)) from exc
            except OSError as exc:
                self._discard()
                raise ReportServerUnavailable("lost the report server at %s (%s): it has stopped or died"
                                              % (self.socketpath, exc.strerror or exc)) from exc
            if not line:
                self._discard()
                raise ReportServerUnavailable("the report server at %s closed the connection: "
                                              "it has stopped or died" % self.socketpath)
            self._unanswered = 0
        if object_hook is None:
            reply = json.loads(line)
        else:
            text = line.decode("utf-8")
            del line  # a tree: its text once in memory while parsed, not twice
            with collector_paused():  # many objects at once
                reply = json.loads(text, object_hook=object_hook())
        if reply.get("refused"):
            raise ReportServerError("report server refused a record sent before %s: %s" % (op, reply["refused"]))
        if not reply.get("ok"):
            raise ReportServerError("report server refused %s: %s" % (op, reply.get("error")))
        return reply.get("result")

    def _call(self, op, fields=None, object_hook=None):
        if self._lost is None:
            try:
                self._ensure()
                return self._exchange(op, fields, object_hook)
            except ReportServerUnavailable as error:
                if self._journal is None or isinstance(error.__cause__, socket.timeout):
                    raise  # never reached it, or it is slow rather than gone
                self._lost = str(error)
                logger.warning("%s; records from now on are not kept, the report is rebuilt from its journal %s",
                               error, self._journal)
        if self._closed:
            raise ReportClientError("the report client is closed")
        return self._without_server(op)

    def _without_server(self, op):
        if op not in ("generate_report", "generate_xml", "tree"):
            return None  # a record: nothing can keep it any more
        store = journal.replay(self._journal)
        directory = os.path.dirname(self._journal)
        if op == "generate_report":
            return {"path": files.write_results(store, directory), "tree": store.tree()}
        if op == "generate_xml":
            return files.write_xml(store, directory)
        return {"tree": store.tree()}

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

    def end_task(self, *, id, pid, result, reason):  # noqa: A002
        """The job process's outcome for task `id` whose process `pid` ended without its result."""
        self._call("end_task", dict(id=id, pid=pid, result=result, reason=reason))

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
        reply = self._call("generate_report", {"known": self._known}, tree_mappings)
        self._final = self._take(reply)
        return reply["path"]

    def _take(self, reply):
        # The server leaves out what this client holds already.
        if "tree" in reply:
            tree = reply["tree"]
            if "tasks" not in tree:
                tree["tasks"] = self._tree["tasks"]
            self._tree = tree
            self._known = [reply.get("version"), reply.get("tasks_version")]
        return self._tree

    def generate_xml(self):
        return self._call("generate_xml")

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
