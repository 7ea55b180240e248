import argparse
import datetime
import email
import email.policy
import ipaddress
import socket
import ssl
from types import SimpleNamespace

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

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


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A throw-away self-signed certificate for 127.0.0.1: (certificate file, key file)."""
    folder = tmp_path_factory.mktemp("tls")
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(hours=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_file, key_file = folder / "relay.pem", folder / "relay.key"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return str(cert_file), str(key_file)


@pytest.fixture
def relay(certificate):
    """A relay on a loopback port that refuses everything before STARTTLS and a login."""
    mailbox = Mailbox()
    mailbox.logins = []
    mailbox.password = "relay-pw-7f3a"

    def authenticator(server, session, envelope, mechanism, auth_data):
        mailbox.logins.append((auth_data.login.decode(), session.ssl is not None))
        return AuthResult(success=auth_data.password == mailbox.password.encode(), handled=False)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(*certificate)
    controller = Controller(mailbox, hostname="127.0.0.1", port=free_port(), tls_context=context,
                            require_starttls=True, authenticator=authenticator, auth_require_tls=True,
                            auth_required=True)
    controller.start()
    mailbox.port = controller.port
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
