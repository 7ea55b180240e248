import argparse
import datetime
import email
import email.policy
import socket
from types import SimpleNamespace

import pytest
from aiosmtpd.controller import Controller

from halvo.results import ResultCounter


class Mailbox:
    """What a real SMTP server on loopback received."""

    def __init__(self):
        self.envelopes = []

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append(envelope)
        return "250 OK"

    @property
    def messages(self):
        return [email.message_from_bytes(e.original_content, policy=email.policy.default) for e in self.envelopes]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def unused_port():
    """A loopback port nobody listens on."""
    return free_port()


@pytest.fixture
def smtp_server():
    mailbox = Mailbox()
    controller = Controller(mailbox, hostname="127.0.0.1", port=free_port())
    controller.start()
    mailbox.smtp = {"host": "127.0.0.1", "port": controller.port, "timeout": 10}
    yield mailbox
    controller.stop()


class Tasks:
    count = 3
    error_str = "(1 failed to run)"


def parse_options(runtime, *argv):
    from halvo.brevin.email import MailBot

    parser = argparse.ArgumentParser()
    MailBot.configure_parser(parser, legacy_cli=False)
    runtime.args = parser.parse_args(list(argv))


@pytest.fixture
def options(mail_runtime):
    """Parse mail options given on the command line into the runtime."""
    return lambda *argv: parse_options(mail_runtime, *argv)


@pytest.fixture
def mail_runtime(runtime):
    """A runtime at the end of a job: options parsed, job with results, the mail report."""
    from halvo.brevin.email import TextEmailReport

    start = datetime.datetime(2026, 3, 1, 10, 0, 0)
    runtime.job = SimpleNamespace(
        name="nightly", results=ResultCounter({"passed": 2, "failed": 1}), starttime=start,
        stoptime=start + datetime.timedelta(minutes=5), elapsedtime=datetime.timedelta(minutes=5))
    runtime.tasks = Tasks()
    runtime.archive = "/archive/nightly.zip"
    parse_options(runtime)
    runtime.mail_report = TextEmailReport(runtime)
    return runtime
