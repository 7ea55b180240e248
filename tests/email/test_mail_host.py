"""The host stand-ins the mail module sends through: the message class and the banner."""
import email
import email.policy
import itertools
import logging
import os
import signal
import smtplib
import socket
import threading
import time

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from halvo.log.utils import banner
from halvo.utils.email import EmailMsg


@pytest.mark.parametrize("given, domain, expected", [
    ("alice", "example.test", ["alice@example.test"]),
    ("alice, bob@x.test;carol  dave", "example.test",
     ["alice@example.test", "bob@x.test", "carol@example.test", "dave@example.test"]),
    (["alice", "bob@x.test eve"], None, ["alice", "bob@x.test", "eve"]),
    (None, "example.test", []),
])
def test_addresses_are_split_and_completed(given, domain, expected):
    assert EmailMsg("me", given, "s", "b", default_domain=domain).to_email == expected


def test_message_parts(tmp_path):
    log = tmp_path / "job.log"
    log.write_text("log line\n")
    msg = EmailMsg("me@x.test", "you@x.test", "Sübject", "body ✓", attachments=[str(log)], html_email=True,
                   html_body="<p>hi</p>")
    parsed = email.message_from_bytes(msg.get_content().encode("utf-8"), policy=email.policy.default)
    assert (parsed["From"], parsed["To"], parsed["Subject"]) == ("me@x.test", "you@x.test", "Sübject")
    assert parsed.get_body(("plain",)).get_content() == "body ✓\n"
    assert parsed.get_body(("html",)).get_content() == "<p>hi</p>\n"
    [attachment] = parsed.iter_attachments()
    assert attachment.get_filename() == "job.log" and attachment.get_content() == b"log line\n"
    plain = EmailMsg("me", "you", "s", "only text")
    assert not plain.message.is_multipart()


def test_texts_with_undecodable_bytes_are_carried_escaped(tmp_path):
    # As a plain-ASCII locale gives a path: each byte it could not decode is a surrogate.
    folder = str(tmp_path) + "/r\udcc3\udcbcns-\udcff"
    os.mkdir(os.fsencode(folder))
    log = os.path.join(folder, "log \udcc3\udcbc")
    with open(log, "w") as stream:
        stream.write("line\n")
    msg = EmailMsg("me@x.test", "you@x.test", "job in %s" % folder, "Run: %s, lone \ud800" % folder,
                   attachments=[log], html_email=True, html_body="<p>%s</p>" % folder)
    parsed = email.message_from_bytes(msg.get_content().encode("utf-8"), policy=email.policy.default)
    shown = str(tmp_path) + "/r\u00fcns-\\xff"  # UTF-8 bytes read as such, others escaped
    assert parsed["Subject"] == "job in " + shown
    assert parsed.get_body(("plain",)).get_content() == "Run: %s, lone \\ud800\n" % shown
    assert parsed.get_body(("html",)).get_content() == "<p>%s</p>\n" % shown
    [attachment] = parsed.iter_attachments()
    assert attachment.get_filename() == "log \u00fc" and attachment.get_content() == b"line\n"


def test_header_values_stay_single_headers():
    msg = EmailMsg("me", "you", "job a\r\nBcc: x@evil.test\nend", "b")
    parsed = email.message_from_bytes(msg.get_content().encode("utf-8"), policy=email.policy.default)
    assert parsed["Subject"] == "job a Bcc: x@evil.test end" and parsed["Bcc"] is None


@pytest.mark.parametrize("sender, recipients, refused", [
    ("me", "x@", "To: 'x@'"),
    ("me", "ok@x.test @x.test", "To: '@x.test'"),
    ("@", "you", "From: '@'"),
    ("me", "a@b@x.test", "To: 'a@b@x.test'"),
])
def test_address_without_local_part_or_domain_is_refused(sender, recipients, refused):
    # The interpreter's parser raises for some of these and silently empties others, by version.
    with pytest.raises(ValueError, match="invalid e-mail address in %s" % refused):
        EmailMsg(sender, recipients, "s", "b")


def test_send_with_login_keeps_the_password_out_of_the_log(unused_port, caplog):
    logins, received = [], []

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            received.append(envelope)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        logins.append((auth_data.login, auth_data.password))
        return AuthResult(success=auth_data.password == b"s3cret-pw")

    controller = Controller(Handler(), hostname="127.0.0.1", port=unused_port, authenticator=authenticator,
                            auth_require_tls=False)
    controller.start()
    try:
        caplog.set_level(logging.DEBUG)
        msg = EmailMsg("me", "you", "s", "b", default_domain="x.test")
        msg.send(host="127.0.0.1", port=unused_port, username="bot", password="s3cret-pw", timeout=10)
    finally:
        controller.stop()
    assert logins == [(b"bot", b"s3cret-pw")]
    assert [e.rcpt_tos for e in received] == [["you@x.test"]]
    assert "s3cret-pw" not in caplog.text


def test_banner_frames_the_title():
    lines = banner("Brevin Report").split("\n")
    assert len(lines) == 3 and lines[0] == lines[2] and "Brevin Report" in lines[1]
    assert len({len(line) for line in lines}) == 1
    long = banner("x" * 100).split("\n")
    assert "x" * 100 in long[1] and len({len(line) for line in long}) == 1


def test_logged_text_is_readable_and_long_lines_stay_deliverable():
    body = "Total Tasks    : 1 \nä " + "{x}"
    assert body in EmailMsg("me", "you", "s", body).get_content()
    long = EmailMsg("me", "you", "s", "y" * 2000)
    assert max(len(line) for line in long.get_content().splitlines()) <= 998
    parsed = email.message_from_bytes(long.get_content().encode("utf-8"), policy=email.policy.default)
    assert parsed.get_content() == "y" * 2000 + "\n"


# A relay that answers the first `answers` commands (the greeting first) and
# then nothing, holding the connection open; or, trickling, answers the next
# one a byte at a time, never to its end.
@pytest.mark.parametrize("answers, stalls_at", [
    ([], "the greeting"),
    ([b"220 relay ESMTP\r\n"], "EHLO"),
    ([b"220 relay ESMTP\r\n", b"250 relay\r\n", b"250 OK\r\n"], "RCPT"),
    ([b"220 relay ESMTP\r\n", b"250 relay\r\n", b"250 OK\r\n", b"250 OK\r\n", b"354 go on\r\n"],
     "the message"),
])
@pytest.mark.parametrize("trickles", [False, True], ids=["stalls", "trickles"])
# A configured 60 s, cut short by a request: by the bound of each exchange after it, or
# by what is left of the end's deadline.
@pytest.mark.parametrize("after_request", [None, "exchange bound", "end's deadline"])
def test_a_relay_that_stops_answering_is_given_up_after_the_timeout(answers, stalls_at, trickles, after_request,
                                                                    monkeypatch):
    timeout = 0.5
    if after_request:
        from halvo.utils import email as email_module
        from halvo.utils import sig_handlers
        from halvo.utils.sig_handlers import requests

        exchange, left = (0.5, 60) if after_request == "exchange bound" else (60, 0.5)
        monkeypatch.setattr(email_module, "REQUEST_TIMEOUT", exchange)
        monkeypatch.setattr(requests, "signum", signal.SIGTERM)
        monkeypatch.setattr(requests, "_owner", os.getpid())
        monkeypatch.setattr(requests, "received", time.monotonic())
        monkeypatch.setattr(sig_handlers, "END_WITHIN", left)
        timeout = 60
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    held = []

    def relay():
        connection, _ = listener.accept()
        held.append(connection)
        with connection.makefile("rb") as commands:
            for number, answer in enumerate(answers):
                if number:
                    commands.readline()
                connection.sendall(answer)
            if answers:  # the next command, or the whole message, goes unanswered
                message = answers[-1].startswith(b"354")
                line = commands.readline()
                while message and line not in (b".\r\n", b""):
                    line = commands.readline()
            if trickles:  # a reply of lines without end, a byte at a time
                try:
                    for byte in itertools.cycle(b"250-busy\r\n"):
                        connection.sendall(bytes([byte]))
                        time.sleep(0.05)
                except OSError:
                    pass  # the sender gave up

    server = threading.Thread(target=relay, daemon=True)
    server.start()
    raised = []
    sender = threading.Thread(target=lambda: raised.append(pytest.raises(
        (OSError, smtplib.SMTPException), EmailMsg("me@x.test", "you@x.test", "s", "b").send,
        host="127.0.0.1", port=port, timeout=timeout)), daemon=True)
    try:
        sender.start()
        sender.join(30)
        assert not sender.is_alive(), "the mail waits for a relay that %s at %s without a bound" % (
            "trickles" if trickles else "stalls", stalls_at)
    finally:
        for connection in held:
            connection.close()
        listener.close()
        sender.join(30)
    assert raised  # the exchange failed on its time-out


def test_after_a_request_a_slow_relay_gets_no_more_than_the_end_has_left(monkeypatch):
    """Each exchange of a relay that answers slowly, but within its bound, still
    takes from the end's one deadline: once that is spent the mail is given up."""
    from halvo.utils import sig_handlers
    from halvo.utils.sig_handlers import requests

    monkeypatch.setattr(requests, "signum", signal.SIGTERM)
    monkeypatch.setattr(requests, "_owner", os.getpid())
    monkeypatch.setattr(requests, "received", time.monotonic())
    monkeypatch.setattr(sig_handlers, "END_WITHIN", 1.0)
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def relay():  # every answer 0.3 s late: greeting, EHLO, MAIL, RCPT, DATA, the message, QUIT
        connection, _ = listener.accept()
        with connection, connection.makefile("rb") as commands:
            time.sleep(0.3)
            connection.sendall(b"220 relay ESMTP\r\n")
            for line in commands:
                time.sleep(0.3)
                if line.upper().startswith(b"DATA"):
                    connection.sendall(b"354 go on\r\n")
                    for body in commands:
                        if body == b".\r\n":
                            break
                    time.sleep(0.3)
                connection.sendall(b"221 bye\r\n" if line.upper().startswith(b"QUIT") else b"250 OK\r\n")

    threading.Thread(target=relay, daemon=True).start()
    try:
        with pytest.raises((OSError, smtplib.SMTPException)):  # the deadline met in an exchange, or before one
            EmailMsg("me@x.test", "you@x.test", "s", "b").send(host="127.0.0.1", port=port, timeout=30)
    finally:
        listener.close()
