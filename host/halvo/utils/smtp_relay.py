"""An SMTP connection whose every exchange with the relay has one deadline.

An exchange is the connection with the relay's greeting, a command with its
reply, or the message with its reply. A socket's timeout bounds each read
alone, so a relay that answers a byte at a time could hold the run as long as
it likes; here the whole exchange ends by its deadline. Once a signal request
is made, an exchange ends at most `request_timeout` seconds after the request
(or after its own start, when it starts later), and a wait for the relay wakes
on the request. Loaded only when a mail is sent.
"""
import select
import smtplib
import socket
import sys
import time

from halvo.utils.sig_handlers import requests

# The shortest socket timeout the last step of an exchange gets: zero would
# make the socket non-blocking.
_LEAST = 0.001


class Relay(smtplib.SMTP):
    def __init__(self, host, port, timeout, request_timeout):
        self._limit = timeout
        self._request_limit = request_timeout
        self._started = time.monotonic()
        super().__init__(host, port, timeout=timeout)

    def _begin(self):
        self._started = time.monotonic()

    def _remaining(self):
        return requests.time_left(self._limit, since=self._started, after_request=self._request_limit)

    def _wait(self, events):
        """Until the socket is ready for `events`, within the exchange's
        deadline. The socket's timeout then bounds the operation by it too: a
        TLS record or handshake that comes a byte at a time. A request made
        meanwhile is said at once, and shortens the wait."""
        while True:
            requests.take_here()  # also one made before this wait began
            remaining = self._remaining()
            if remaining <= 0:
                raise TimeoutError("timed out: the relay did not answer within the exchange's deadline")
            if events == select.POLLIN and getattr(self.sock, "pending", lambda: 0)():
                break  # decrypted already, nothing on the socket to wait for
            if requests.wait_for(self.sock.fileno(), events, remaining):
                break
        self.sock.settimeout(max(self._remaining(), _LEAST))

    def _get_socket(self, host, port, timeout):
        self._begin()
        return socket.create_connection((host, port), max(self._remaining(), _LEAST), self.source_address)

    def send(self, s):
        self._begin()
        if not self.sock:
            raise smtplib.SMTPServerDisconnected("please run connect() first")
        if isinstance(s, str):
            s = s.encode(self.command_encoding)
        sys.audit("smtplib.send", self, s)
        view = memoryview(s)
        try:
            while view:
                self._wait(select.POLLOUT)
                view = view[self.sock.send(view):]
        except OSError as error:
            self.close()
            raise smtplib.SMTPServerDisconnected("Server not connected (%s)" % error) from error

    def getreply(self):
        if self.file is None:
            self.file = _Replies(self)
        return super().getreply()

    def receive(self):
        """What the relay sent next, within the exchange's deadline; b"" at its end."""
        self._wait(select.POLLIN)
        return self.sock.recv(1 << 16)


class _Replies:
    """The relay's reply lines, for smtplib's reading of replies."""

    def __init__(self, relay):
        self._relay = relay
        self._buffer = b""

    def readline(self, limit):
        while True:
            end = self._buffer.find(b"\n", 0, limit)
            if end >= 0 or len(self._buffer) >= limit:
                cut = end + 1 if end >= 0 else limit
                line, self._buffer = self._buffer[:cut], self._buffer[cut:]
                return line
            data = self._relay.receive()
            if not data:
                line, self._buffer = self._buffer, b""
                return line
            self._buffer += data

    def close(self):
        self._buffer = b""
