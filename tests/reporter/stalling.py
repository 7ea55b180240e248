"""A client that holds the report server up: it asks for the tree again and
again and reads no answer, until the server is blocked sending them. From
then on (until its send times out) the server answers nobody while its
process sleeps, as one whose serving thread deadlocked would. Used by the
report server tests and, from job files, by the run tests."""
import array
import fcntl
import socket
import struct
import termios
import time


def stall(socketpath, timeout=60):
    """The connection that stalls the server at `socketpath`; closing it lets the server go on."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(socketpath)
    pid = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
    sock.setblocking(False)
    deadline = time.monotonic() + timeout
    while True:  # until it takes no more asks: far more answers than a socket holds are due
        try:
            sock.send(b'{"op": "tree"}\n' * 1000)
        except BlockingIOError:
            break
        assert time.monotonic() < deadline, "the server took every ask"
    # It may still answer others between these answers; once what it sent stays
    # the same while its process sleeps, it is blocked.
    sent = None
    while True:
        time.sleep(0.2)
        now = pending(sock)
        with open("/proc/%d/stat" % pid) as stat:
            sleeping = stat.read().rpartition(")")[2].split()[0] == "S"
        if now and now == sent and sleeping:
            return sock
        sent = now
        assert time.monotonic() < deadline, "the server was never blocked"


def pending(sock):
    count = array.array("i", [0])
    fcntl.ioctl(sock, termios.FIONREAD, count)
    return count[0]
