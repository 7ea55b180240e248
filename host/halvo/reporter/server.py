"""The report server: a process of its own that collects a run's records.

It listens on a Unix socket in the run-information directory. Every client
connection sends one JSON record per line. A line without `"ack": false` gets a
one-line answer, which comes only after the record, and every line the
connection sent before it, is stored in the tree and appended to the run's
journal; so what a task process sent is in the tree before such a call
returns, and stays in the journal if the server dies. A line with
`"ack": false` gets no answer: the next answered line of the connection
acknowledges it, and carries under "refused" why the first one of them that
failed was refused. Requests that read what several processes sent (the tree,
the report files, the job's word on an ended task) are answered only after
everything the other connections have sent so far is handled, so a process that
ended has had all its records taken in. The server runs in its own process,
never as a thread of the job process: the job process forks tasks, and a fork
taken while another thread holds a lock can deadlock the child.
"""
import functools
import itertools
import json
import logging
import os
import select
import selectors
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
import weakref

from halvo.reporter import files
from halvo.reporter.errors import ReportServerError
from halvo.reporter.journal import Journal
from halvo.reporter.store import Store
from halvo.reporter.utils import collector_paused

logger = logging.getLogger(__name__)

SOCKET_NAME = "reporter.sock"
# sun_path holds 108 bytes with the terminating NUL.
MAX_SOCKET_PATH = 107
MAX_RECORD = 256 * 1024 * 1024
READ_SIZE = 1 << 20
START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
# Seconds a server that closed its output while it started may take to end.
EXIT_TIMEOUT = 2.0
# Seconds of each look while the end of the server's process is waited for.
EXIT_SLICE = 0.05
# Requests answered only once what every other connection sent so far is in.
AFTER_THE_OTHERS = frozenset(("tree", "generate_report", "generate_xml", "end_task", "complete_task",
                              "stop_open_contexts"))
# Rounds of taking in what other connections sent before such a request.
DRAIN_ROUNDS = 64

_BOOT = ("import sys; sys.path.insert(0, sys.argv[1]); "
         "from halvo.reporter.server import main; main(sys.argv[2], sys.argv[3])")
# The signals a terminal or a build server sends the job's process group.
GROUP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The servers this process started, by the path their clients connect to.
_started = weakref.WeakValueDictionary()


def started_here(socketpath):
    """The server that this process started for clients at `socketpath`
    (not one its parent started), or None."""
    server = _started.get(socketpath)
    return server if server is not None and server._owner == os.getpid() else None


class ReportServer:
    """Starts, locates and stops the report server process of one run."""

    def __init__(self, runtimedir):
        self.runtimedir = os.path.abspath(runtimedir)
        self._socketpath = None  # where clients connect
        self._socketfile = None  # the socket in the file system
        self._process = None
        self._owner = None

    @property
    def pid(self):
        return self._process.pid if self._process is not None else None

    def _long_path(self):
        """True when the socket's path in the run-information directory is too
        long to connect to: the server then listens there from its own working
        directory, and clients reach it through /proc/<pid>/cwd. A folder made
        elsewhere for it would outlive a run that is killed."""
        return len(os.fsencode(os.path.join(self.runtimedir, SOCKET_NAME))) > MAX_SOCKET_PATH

    def _clear_stale(self, path):
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            return
        if not stat.S_ISSOCK(mode):
            raise ReportServerError("cannot start the report server: %s exists and is not a socket" % path)
        folder = os.open(os.path.dirname(path), os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect("/proc/self/fd/%d/%s" % (folder, SOCKET_NAME))  # a path of any length
        except OSError:
            os.unlink(path)  # left behind by a server that is gone
        else:
            raise ReportServerError("cannot start the report server: another server listens at %s" % path)
        finally:
            probe.close()
            os.close(folder)

    def start_server(self):
        if self._process is not None:
            raise ReportServerError("the report server is already started (pid %d)" % self._process.pid)
        if not os.path.isdir(self.runtimedir):
            raise ReportServerError("cannot start the report server: no directory %s" % self.runtimedir)
        path = os.path.join(self.runtimedir, SOCKET_NAME)
        long_path = self._long_path()
        try:
            self._clear_stale(path)
            self._socketfile = path
            import halvo

            root = os.path.dirname(os.path.dirname(os.path.abspath(halvo.__file__)))
            from halvo.brevin.tasks import die_with_parent

            # A session of its own: a signal to the job's process group (a
            # terminal's Ctrl-C, a build server's SIGTERM) reaches the job, which
            # still needs the server to write the final report. It is killed
            # when the job process dies, also by a kill and also while it is
            # held stopped (any other signal would wait); the journal holds.
            # It starts with the group's signals blocked (the mask outlives the
            # exec): one that reaches it before it leaves the group waits, and
            # it drops it first thing.
            from halvo.utils.sig_handlers import SignalsBlocked

            with SignalsBlocked():
                self._process = subprocess.Popen(
                    [sys.executable, "-I", "-c", _BOOT, root, SOCKET_NAME if long_path else path, self.runtimedir],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, close_fds=True, start_new_session=True,
                    cwd=self.runtimedir if long_path else None,
                    preexec_fn=functools.partial(die_with_parent, os.getpid()))
            self._owner = os.getpid()
            self._socketpath = path
            if long_path:
                self._socketpath = "/proc/%d/cwd/%s" % (self._process.pid, SOCKET_NAME)
                logger.info("Run-information directory path is too long for a socket (%d bytes, at most %d); "
                            "the report server is reached at %s", len(os.fsencode(path)), MAX_SOCKET_PATH,
                            self._socketpath)
            self._await_ready()
            _started[self._socketpath] = self
        except BaseException:
            self._cleanup()
            raise

    def _await_ready(self):
        process = self._process
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            ready = selector.select(START_TIMEOUT)
        line = process.stdout.readline() if ready else b""
        process.stdout.close()
        if line.strip() != b"ready":
            if ready and not line:  # its output closed: it is ending, if not yet seen to
                try:
                    process.wait(EXIT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    pass
            if process.poll() is None:
                status = _end(process, START_TIMEOUT)
            elif process.returncode < 0:
                # Killed while it started: lost like a server killed later (see lost()).
                logger.debug("The report server (pid %d) was killed while it started", process.pid)
                return
            else:
                status = process.returncode
            raise ReportServerError("the report server did not start (exit status %s); "
                                    "its error output says why" % status)

    def lost(self, within=0):
        """Text naming the server if its process ended while it should run
        (waited for up to `within` seconds), else None."""
        process = self._process
        if process is None or self._owner != os.getpid():
            return None
        try:
            process.wait(within)
        except subprocess.TimeoutExpired:
            return None
        status = process.returncode
        how = "killed by signal %d" % -status if status < 0 else "exit status %d" % status
        return "the report server (pid %d) died: %s" % (process.pid, how)

    def stop_server(self):
        if self._process is not None and self._owner != os.getpid():
            raise ReportServerError("only the process that started the report server may stop it")
        self._cleanup()

    def _cleanup(self):
        if self._socketpath is not None and _started.get(self._socketpath) is self:
            del _started[self._socketpath]
        process, self._process = self._process, None
        if process is not None:
            if process.poll() is None:
                process.terminate()
                os.kill(process.pid, signal.SIGCONT)  # one held stopped takes its terminate at once
                if _wait(process, STOP_TIMEOUT) is None:
                    _end(process, STOP_TIMEOUT)
        path = self._socketfile
        try:
            if path and stat.S_ISSOCK(os.lstat(path).st_mode):
                os.unlink(path)
        except OSError:
            pass  # gone already, or in a folder that has turned read-only: nothing listens there


def _wait(process, bound):
    """Waits for the server's process to end, at most `bound` seconds and, once
    a signal request is made (also while this waits), within the request's
    bound (one slice at least). Its exit status, or None."""
    from halvo.reporter.watch import request_deadline

    deadline = time.monotonic() + bound
    while True:
        left = min(deadline, request_deadline()) - time.monotonic()
        try:
            return process.wait(EXIT_SLICE)
        except subprocess.TimeoutExpired:
            if left <= EXIT_SLICE:
                return None


def _end(process, bound):
    """Kills the server's process and waits for it as _wait does: one stuck in
    the kernel (a hung disk, a freezer) ends when it can, without the run. Its
    exit status, or None."""
    process.kill()
    status = _wait(process, bound)
    if status is None:
        logger.warning("The report server (pid %d) could not be ended; it is left behind", process.pid)
    return status


# ---------------------------------------------------------------- the server process


class _Connection:
    __slots__ = ("sock", "chunks", "size", "pid", "refused")

    def __init__(self, sock):
        self.sock = sock
        self.chunks = []  # the record read so far, without its line feed
        self.size = 0
        self.pid = None
        # [why the first unanswered record failed, how many failed, the journal's reason], until the next answer
        self.refused = None


class _Server:
    def __init__(self, socketpath, runtimedir):
        self.socketpath = socketpath
        self.runtimedir = runtimedir
        self.store = Store()
        self.journal = None
        self.selector = selectors.DefaultSelector()
        self.pids = {}  # pid -> number of open connections
        self.connections = set()
        self.stopping = False
        self.listener = None
        self.unkept = None  # why the journal could not keep a record, once it could not: said once for the run

    def listen(self):
        self.journal = Journal(self.runtimedir)
        try:
            spool = files.Spool(self.runtimedir)
        except OSError as error:
            logger.warning("report server: no spool files in %s (%s); finished contexts are kept in memory",
                           self.runtimedir, error)
            spool = None
        self.store = Store(spool)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)  # only our own user may connect
        try:
            listener.bind(self.socketpath)
        finally:
            os.umask(old)
        listener.listen(128)
        listener.setblocking(False)
        self.listener = listener
        self.selector.register(listener, selectors.EVENT_READ, self._accept)

    def _peer_ok(self, sock):
        option = getattr(socket, "SO_PEERCRED", None)
        if option is None:
            return True
        _pid, uid, _gid = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, option, struct.calcsize("3i")))
        return uid == os.getuid()

    def _accept(self):
        try:
            sock, _ = self.listener.accept()
        except BlockingIOError:
            return
        if not self._peer_ok(sock):
            sock.close()
            return
        sock.settimeout(STOP_TIMEOUT * 3)
        connection = _Connection(sock)
        self.connections.add(connection)
        self.selector.register(sock, selectors.EVENT_READ, lambda: self._read(connection))

    def _drop(self, connection):
        if connection.sock.fileno() < 0:
            return  # dropped already, by an earlier event of the same round
        self.selector.unregister(connection.sock)
        connection.sock.close()
        self.connections.discard(connection)
        pid = connection.pid
        if pid is not None:
            self.pids[pid] -= 1
            if not self.pids[pid]:
                del self.pids[pid]
                self.store.forget(pid)
                try:
                    self.journal.forget(pid)
                except OSError as error:
                    if self.unkept is None:
                        logger.error("report journal: cannot note the end of process %d: %s", pid, error)
                    self.unkept = self.unkept or error.strerror or str(error)

    def _read(self, connection):
        """Takes in what `connection` has sent; False when it had nothing ready.
        What a round of events found readable may have been read since, by a
        read of the tree or of an ended task's word (`_drain`) in the same
        round: a read that waited would hold every process of the run until
        that one sends again."""
        if connection not in self.connections or not self._ready(connection.sock):
            return False
        try:
            data = connection.sock.recv(READ_SIZE)
        except OSError:
            data = b""
        if not data:
            self._drop(connection)
            return True
        # Only the new data is searched and each piece is joined once: a record
        # of any size is read in time linear in its size.
        start = 0
        while True:
            end = data.find(b"\n", start)
            if end < 0:
                break
            line = data[start:end]
            if connection.chunks:
                connection.chunks.append(line)
                line = b"".join(connection.chunks)
                connection.chunks, connection.size = [], 0
            start = end + 1
            reply = self._handle(connection, line)
            if reply is not None and not self._answer(connection, reply):
                return True
        if start < len(data):
            connection.chunks.append(data[start:])
            connection.size += len(data) - start
        if connection.size > MAX_RECORD:
            self._answer(connection, {"ok": False, "error": "record larger than %d bytes" % MAX_RECORD})
            self._drop(connection)
        return True

    def _answer(self, connection, reply):
        """Sends a reply, or the JSON text of one in pieces (texts and files of text)."""
        pieces = [json.dumps(reply)] if isinstance(reply, dict) else reply
        try:
            # A tree answer is large: it is sent as it is made, never whole.
            with collector_paused():
                for block in files.byte_blocks(itertools.chain(pieces, ["\n"])):
                    if isinstance(block, bytes):
                        connection.sock.sendall(block)
                    else:
                        connection.sock.sendfile(block.file, block.start, block.end - block.start)
        except OSError:
            self._drop(connection)
            return False
        return True

    def _drain(self, current):
        """Handles what the other connections (and those not accepted yet) have sent."""
        for _ in range(DRAIN_ROUNDS):
            ready = [key for key, _ in self.selector.select(timeout=0) if key.fileobj is not current.sock]
            if not ready:
                return
            for key in ready:
                if self.selector.get_map().get(key.fd) is key:  # not dropped meanwhile
                    key.data()

    def _read_to_end(self, pid):
        """Takes in all that the ended process `pid` sent: the job's word on a
        task comes after every record of its process, however much it sent.
        Its data is all there, so only what is ready is read (a connection a
        survivor of its tree inherited must not hold the server)."""
        for other in [c for c in self.connections if c.pid == pid]:
            while self._read(other):
                pass

    @staticmethod
    def _ready(sock):
        poller = select.poll()  # not select(): descriptors of a busy server may pass FD_SETSIZE
        poller.register(sock, select.POLLIN)
        return bool(poller.poll(0))

    def _handle(self, connection, line):
        """The reply to send for one line, or None for a record that asks for none."""
        answered = True
        try:
            message = json.loads(line)
            op = message["op"]
            answered = message.get("ack", True) is not False
            if op in AFTER_THE_OTHERS:
                self._drain(connection)
            if op == "end_task":
                fields = message.get("fields") or {}
                self._read_to_end(fields.get("pid"))
                message["fields"] = self.store.as_kept(op, fields)
                line = json.dumps(message).encode("utf-8")
            pid = message.get("pid")
            if connection.pid is None and pid is not None:
                connection.pid = pid
                self.pids[pid] = self.pids.get(pid, 0) + 1
            if op in Store.RECORDS:
                # The line as it came: it holds the sender's pid and time.
                if message.get("pid") != connection.pid:
                    line = json.dumps(dict(message, pid=connection.pid)).encode("utf-8")
                # A record the journal cannot keep is refused, and in no report.
                result = self.journal.keep(self.store, line, connection.pid, message)
            elif op == "ping":
                result = {"journal": self.journal.path}
            elif op == "tree":
                return self._tree_answer(connection, message.get("fields"))
            elif op == "generate_report":
                with collector_paused():
                    path = files.write_results(self.store, self.runtimedir)
                return self._tree_answer(connection, message.get("fields"), path=path)
            elif op == "generate_xml":
                with collector_paused():
                    result = files.write_xml(self.store, self.runtimedir)
            else:
                raise ValueError("unknown operation %r" % (op,))
        except Exception as exc:  # a bad record must not end the server
            error = "%s: %s" % (type(exc).__name__, exc)
            # A record the journal could not keep (no room, a read-only disk) carries its reason.
            unkept = isinstance(exc, ReportServerError) and exc.reason
            if not answered:
                if connection.refused is None:
                    connection.refused = ["%s: %s" % (message.get("op"), error), 0, exc.reason if unkept else None]
                connection.refused[1] += 1
                return None
            reply = {"ok": False, "error": error}
            if unkept:
                reply["unkept"] = exc.reason
            elif isinstance(exc, OSError) and exc.strerror:
                reply["reason"] = exc.strerror  # what a user reads: "No space left on device"
            return self._with_refusals(connection, reply)
        if not answered:
            return None
        return self._with_refusals(connection, {"ok": True, "result": result})

    def _with_refusals(self, connection, reply):
        if connection.refused is not None:
            first, count, unkept = connection.refused
            reply["refused"] = first + ("" if count == 1 else " (and %d more)" % (count - 1))
            if unkept:
                reply["refused_unkept"] = unkept
            connection.refused = None
        unkept = reply.get("unkept") or reply.get("refused_unkept")
        if unkept and self.unkept is None:
            self.unkept, reply["first_unkept"] = unkept, True  # the process that gets it says so
        return reply

    def _tree_answer(self, connection, fields, **result):
        """The answer's JSON text in pieces: `result` with the versions of the tree and of
        the tree only what the client does not hold yet (`known` in the
        fields: the [version, tasks version] of the client's copy). Made as it
        is sent: the tasks' text is mostly copied from the spool."""
        store = self.store
        known = (fields or {}).get("known") or [None, None]
        result.update(version=store.version, tasks_version=store.tasks_version)
        if self.unkept:
            result["unkept"] = self.unkept  # the tree lacks what the journal could not keep
        head = json.dumps(self._with_refusals(connection, {"ok": True}))[:-1] + ', "result": '
        result_text = json.dumps(result)
        if known[0] == store.version:
            return [head, result_text, "}"]
        with_tasks = known[1] != store.tasks_version
        return itertools.chain([head, result_text[:-1], ', "tree": '], store.json_pieces(with_tasks), ["}}"])

    def serve(self):
        wake_read, wake_write = os.pipe()
        os.set_blocking(wake_read, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        self.selector.register(wake_read, selectors.EVENT_READ, lambda: os.read(wake_read, 512))
        parent = os.getppid()
        while not self.stopping:
            for key, _ in self.selector.select(timeout=2.0):
                key.data()
            if os.getppid() != parent:
                break  # the job process is gone without stopping us: leave no stray server

    def close(self):
        if self.store.spool is not None:
            self.store.spool.close()
        if self.journal is not None:
            self.journal.close()
        if self.listener is not None:
            self.listener.close()
            try:
                os.unlink(self.socketpath)
            except OSError:
                pass  # gone already, or in a folder that has turned read-only


def main(socketpath, runtimedir):
    # Started with these blocked: what the job's group was sent while this
    # process was still in it is dropped here, unseen. From now on only the
    # job process stops it (SIGTERM).
    for signum in GROUP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    server = _Server(socketpath, runtimedir)
    signal.signal(signal.SIGTERM, lambda *_: setattr(server, "stopping", True))
    signal.pthread_sigmask(signal.SIG_UNBLOCK, GROUP_SIGNALS)
    try:
        server.listen()
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        sys.stdout.close()
        server.serve()
    finally:
        server.close()
    # Everything is written and closed: the end of a big run need not wait
    # while the interpreter frees the tree object by object.
    sys.stderr.flush()
    os._exit(0)
