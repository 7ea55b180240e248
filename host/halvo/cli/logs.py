"""`halvo logs view`: a small log viewer that serves one run's log files over HTTP.

    halvo logs view [DIR] [--archive ZIP] [--liveview] [--host HOST] [--port PORT]
                    [--hostname NAME] [--displayed-url URL] [--callback-url URL]
                    [--callback-token TOKEN] [--job-uid UID] [--no-browser] [--reuse-port] [-q]

The source is the archive (a zip of the run), else DIR (a run-information
directory, followed while the run goes on with --liveview), else the newest run
directory under the runs root ($HALVO_RUNS_DIR or ./runs). Only the files the
source lists are served, by their listed names and with the media types their
names give; nothing else of the file system is reachable. Requests are answered
side by side, so a slow client holds up no other.
An empty or absent port lets the system choose one. The viewer never opens a
browser (--no-browser is accepted for the runner's command lines) and does not
call back: --callback-url and --callback-token are accepted and not used.
"""
import argparse
import datetime
import html
import mimetypes
import os
import re
import signal
import socket
import sys
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, urlsplit

EXIT_OK, EXIT_USAGE = 0, 2
REFRESH_SECONDS = 5
PIECE = 1 << 16  # bytes of a served file read at a time
# How the run-information component names a run's directory: run.<stamp>[.<n>].
RUN_NAME = re.compile(r"run\.(\d{4}[A-Za-z]{3}\d{2}_\d{6}_\d{6})(?:\.(\d+))?")
RUN_STAMP = "%Y%b%d_%H%M%S_%f"


def build_parser():
    parser = argparse.ArgumentParser(prog="halvo logs view", description="Serve a run's log files over HTTP.")
    parser.add_argument("directory", nargs="?", help="run-information directory")
    parser.add_argument("--archive", help="zip archive of a run")
    parser.add_argument("--liveview", action="store_true", help="the run is still going: pages refresh")
    parser.add_argument("--host", default="localhost", help="address to listen on")
    parser.add_argument("--port", default="", help="port to listen on (empty: any free port)")
    parser.add_argument("--hostname", default="", help="host name shown in the viewer's URL")
    parser.add_argument("--displayed-url", default="", help="URL shown instead of the one listened on")
    parser.add_argument("--callback-url", default=None, help="accepted, not used")
    parser.add_argument("--callback-token", default=None, help="accepted, not used")
    parser.add_argument("--job-uid", default=None, help="job uid shown on the index page")
    parser.add_argument("--no-browser", action="store_true", help="accepted: no browser is ever opened")
    parser.add_argument("--reuse-port", action="store_true", help="share the port with an ending viewer")
    parser.add_argument("-q", "--quiet", action="store_true", help="no request log")
    return parser


class DirectorySource:
    """The regular files directly inside a directory."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.title = self.path

    def names(self):
        try:
            entries = sorted(os.listdir(self.path))
        except OSError:
            return []
        return [name for name in entries
                if not os.path.islink(os.path.join(self.path, name)) and
                os.path.isfile(os.path.join(self.path, name))]

    def open(self, name):
        """(binary stream, size) of a listed file, or None."""
        if name not in self.names():
            return None
        stream = open(os.path.join(self.path, name), "rb")
        return stream, os.fstat(stream.fileno()).st_size


class ArchiveSource:
    """The file members of a zip archive."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.title = self.path
        with zipfile.ZipFile(self.path):  # unreadable archives fail before serving
            pass

    def names(self):
        with zipfile.ZipFile(self.path) as archive:
            return sorted(info.filename for info in archive.infolist() if not info.is_dir())

    def open(self, name):
        """(binary stream, size) of a file member, or None; the member stays
        readable after the archive object is closed, until it is closed itself."""
        with zipfile.ZipFile(self.path) as archive:
            try:
                info = archive.getinfo(name)
            except KeyError:
                return None
            if info.is_dir():
                return None
            return archive.open(info), info.file_size


def run_started(name):
    """When the run named `name` started, in an order of runs; None for other names."""
    match = RUN_NAME.fullmatch(name)
    if not match:
        return None
    try:
        return datetime.datetime.strptime(match.group(1), RUN_STAMP), int(match.group(2) or 0)
    except ValueError:
        return None


def newest_run(root):
    """The run directory started last under `root`; the archive folder and anything else is no run."""
    try:
        names = os.listdir(root)
    except OSError:
        return None
    runs = []
    for name in names:
        started, path = run_started(name), os.path.join(root, name)
        if started and os.path.isdir(path) and not os.path.islink(path):
            runs.append((started, path))
    return max(runs)[1] if runs else None


def media_type(name):
    """The type a browser needs to show the file as what it is; logs without a known suffix are text."""
    kind = mimetypes.guess_type(name)[0] or "text/plain"
    return kind + "; charset=utf-8" if kind.startswith("text/") else kind


def make_handler(source, options):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            path = urlsplit(self.path).path
            if path == "/":
                self._send(200, "text/html; charset=utf-8", self._index().encode("utf-8"))
                return
            if path.startswith("/log/"):
                name = unquote(path[len("/log/"):])
                opened = source.open(name)
                if opened is not None:
                    stream, size = opened
                    with stream:
                        self._send_stream(media_type(name), stream, size)
                    return
            self._send(404, "text/plain; charset=utf-8", b"not found\n")

        def _send_stream(self, content_type, stream, size):
            # Copied piece by piece: a log of gigabytes, read by several clients,
            # is never whole in memory. A growing log is sent as long as it was
            # when opened; one that shrank meanwhile ends the connection short.
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            left = size
            while left:
                piece = stream.read(min(left, PIECE))
                if not piece:
                    self.close_connection = True
                    return
                self.wfile.write(piece)
                left -= len(piece)

        def _index(self):
            refresh = '<meta http-equiv="refresh" content="%d">' % REFRESH_SECONDS if options.liveview else ""
            job = "<p>Job uid: %s</p>" % html.escape(options.job_uid) if options.job_uid else ""
            items = "".join('<li><a href="/log/%s">%s</a></li>' % (quote(name), html.escape(name))
                            for name in source.names())
            return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\">%s<title>halvo logs</title></head>"
                    "<body><h1>%s</h1>%s<ul>%s</ul></body></html>"
                    % (refresh, html.escape(source.title), job, items))

        def _send(self, status, content_type, body):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            if not options.quiet:
                super().log_message(format, *args)

    return Handler


class ViewerServer(ThreadingHTTPServer):
    reuse_port = False

    def server_bind(self):
        if self.reuse_port and hasattr(socket, "SO_REUSEPORT"):
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()


def _usage(parser, message):
    parser.print_usage(sys.stderr)
    return _error(parser, message)


def _error(parser, message):
    """A mistake that the usage would not explain: one line."""
    print("%s: error: %s" % (parser.prog, message), file=sys.stderr)
    return EXIT_USAGE


def _no_run(parser, root):
    """Where the newest run was looked for, and how to name one."""
    named = bool(os.environ.get("HALVO_RUNS_DIR"))
    return _error(parser, "no run found in %s (%s); name one: halvo logs view RUN_DIR, or --archive RUN_ZIP%s" % (
        "$HALVO_RUNS_DIR" if named else "runs", os.path.abspath(root),
        "" if named else ", or HALVO_RUNS_DIR=FOLDER for runs made with --runs-dir FOLDER"))


def view_main(argv):
    parser = build_parser()
    options = parser.parse_args(argv)
    port_text = str(options.port or "").strip()
    if not port_text:
        port = 0
    elif port_text.isdigit() and int(port_text) <= 65535:
        port = int(port_text)
    else:
        return _usage(parser, "port must be a number from 0 to 65535: %r" % options.port)

    try:
        if options.archive:
            source = ArchiveSource(options.archive)
        else:
            directory = options.directory
            if not directory:
                root = os.environ.get("HALVO_RUNS_DIR") or "runs"
                directory = newest_run(root)
                if directory is None:
                    return _no_run(parser, root)
            if not os.path.isdir(directory):
                return _error(parser, "no run directory to show: %r is not a directory" % directory)
            source = DirectorySource(directory)
    except (OSError, zipfile.BadZipFile) as error:
        return _usage(parser, "cannot read archive %r: %s" % (options.archive, error))

    ViewerServer.reuse_port = options.reuse_port
    try:
        server = ViewerServer((options.host, port), make_handler(source, options))
    except OSError as error:
        return _usage(parser, "cannot listen on %s:%s: %s" % (options.host, port_text, error.strerror or error))

    # The runner ends a viewer child with SIGTERM: close the socket on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(EXIT_OK))
    bound = server.server_address[1]
    url = options.displayed_url or "http://%s:%d/" % (options.hostname or options.host, bound)
    print("Log viewer for %s at %s" % (source.title, url), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return EXIT_OK
