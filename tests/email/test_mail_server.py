"""The result mail of a whole run through a mail relay that wants STARTTLS and a login."""
import itertools
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import zipfile

import pytest
import yaml

from halvo.utils.email import mail_settings

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSING_SCRIPT = os.path.join(ROOT, "examples", "scripts", "passing.py")
FAILING_SCRIPT = os.path.join(ROOT, "examples", "scripts", "failing.py")
PASSWORD_VARIABLE = "BREVIN_TEST_SMTP_PASSWORD"
FAILURE_LINE = "Missing SMTP server configuration, or failed to reach/authenticate/send mail."


def run_with_mail(folder, script, smtp, certificate, password, runs="runs", locale=None, start=subprocess.run):
    """`halvo run job` with the mail settings in a configuration override; the password only in the environment.
    `locale`: environment settings of the locale, the interpreter's own left out. `start`: subprocess.Popen
    for a command to follow while it runs."""
    job = folder / "mailed_job.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n    run(%r, taskid='only')\n" % script)
    config = folder / "mail.yaml"
    config.write_text(yaml.safe_dump({"email": {"default_domain": "example.test", "smtp": smtp}}))
    environment = dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"])
    for name in ("PYTHONUNBUFFERED", PASSWORD_VARIABLE) + (("PYTHONIOENCODING",) if locale else ()):
        environment.pop(name, None)
    environment.update(locale or {})
    if certificate is not None:
        environment["SSL_CERT_FILE"] = certificate[0]
    if password is not None:
        environment[PASSWORD_VARIABLE] = password
    command = [sys.executable, "-m", "halvo.cli.main", "run", "job", str(job), "--halvo-configuration", str(config),
               "--runs-dir", str(folder / runs), "--loglevel", "DEBUG", "--mail-to", "alice, bob"]
    if start is subprocess.Popen:
        return start(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return start(command, env=environment, capture_output=True, timeout=120)


def run_with_mail_text(*args, **kwargs):
    """run_with_mail, its output as text."""
    result = run_with_mail(*args, **kwargs)
    result.stdout, result.stderr = (output.decode("utf-8", "backslashreplace") for output in (result.stdout,
                                                                                            result.stderr))
    return result


def relay_settings(port):
    return {"host": "127.0.0.1", "port": port, "starttls": True, "username": "bot",
            "password_env": PASSWORD_VARIABLE, "timeout": 10}


def run_files_text(runs):
    """Every file of the run and every member of its archive, as one text."""
    texts = []
    for folder, _, names in os.walk(runs):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(".zip"):
                with zipfile.ZipFile(path) as archive:
                    texts += [archive.read(member).decode("utf-8", "replace") for member in archive.namelist()]
            elif os.path.isfile(path):
                with open(path, "rb") as stream:
                    texts.append(stream.read().decode("utf-8", "replace"))
    return "\n".join(texts)


def test_result_mail_goes_through_the_relay_and_no_file_holds_the_password(tmp_path, relay, certificate):
    result = run_with_mail_text(tmp_path, PASSING_SCRIPT, relay_settings(relay.port), certificate, relay.password)
    assert result.returncode == 0, result.stdout + result.stderr
    assert relay.logins == [("bot", True)]  # logged in, over TLS
    [envelope] = relay.envelopes
    [message] = relay.messages
    user = envelope.mail_from.partition("@")[0]
    assert user and envelope.mail_from == "%s@example.test" % user
    assert envelope.rcpt_tos == ["alice@example.test", "bob@example.test"]
    assert (message["From"], message["To"]) == (envelope.mail_from, "alice@example.test, bob@example.test")
    assert FAILURE_LINE not in result.stdout
    files = run_files_text(tmp_path / "runs")
    assert "password_env: %s" % PASSWORD_VARIABLE in files  # the configuration copy is there ...
    assert relay.password not in files + result.stdout + result.stderr  # ... and nothing holds the secret


@pytest.mark.parametrize("script, password, reachable, expected_status", [
    (PASSING_SCRIPT, "wrong-pw", True, 0),
    (FAILING_SCRIPT, "wrong-pw", True, 1),
    (PASSING_SCRIPT, "right", False, 0),
    (PASSING_SCRIPT, None, True, 0),  # the variable the configuration names is not set
], ids=["wrong password", "wrong password, failing job", "unreachable server", "password variable unset"])
def test_mail_failure_leaves_the_run_result_alone(tmp_path, relay, certificate, unused_port, script, password,
                                                  reachable, expected_status):
    password = relay.password if password == "right" else password
    settings = relay_settings(relay.port if reachable else unused_port)
    result = run_with_mail_text(tmp_path, script, settings, certificate, password)
    assert result.returncode == expected_status, result.stdout + result.stderr
    assert FAILURE_LINE in result.stdout and "Tasks: 1 " in result.stdout
    assert relay.envelopes == []
    if password is None:
        assert "%s, which email.smtp.password_env names, is not set" % PASSWORD_VARIABLE in result.stderr
    else:
        assert password not in run_files_text(tmp_path / "runs") + result.stdout + result.stderr


def test_password_in_the_configuration_is_refused_before_the_run(tmp_path, certificate):
    settings = dict(relay_settings(25), password="in-the-file")
    result = run_with_mail_text(tmp_path, PASSING_SCRIPT, settings, certificate, None)
    assert result.returncode == 2 and "email.smtp.password_env" in result.stderr
    assert not (tmp_path / "runs").exists()


@pytest.mark.parametrize("email, environ, expected", [
    (None, {}, {}),
    ({"subject": "s"}, {}, {}),
    ({"default_domain": "example.test"}, {}, {"default_domain": "example.test"}),
    ({"smtp": {"host": "relay.example.test", "port": 587, "starttls": True, "username": "bot",
               "password_env": "PW", "timeout": 2.5}}, {"PW": "x"},
     {"smtp": {"host": "relay.example.test", "port": 587, "starttls": True, "username": "bot", "timeout": 2.5,
               "password": "x"}}),
    ({"smtp": {"host": "relay.example.test"}}, {}, {"smtp": {"host": "relay.example.test"}}),
])
def test_mail_settings_from_the_configuration(email, environ, expected):
    assert mail_settings(email, environ) == expected


@pytest.mark.parametrize("email, message", [
    ({"smtp": {"password": "x"}}, "email.smtp.password is refused"),
    ({"smtp": {"server": "relay"}}, "email.smtp.server is not a setting"),
    ({"smtp": {"port": "587"}}, "email.smtp.port must be int, not '587'"),
    ({"smtp": {"port": True}}, "email.smtp.port must be int, not True"),
    ({"smtp": {"starttls": "yes"}}, "email.smtp.starttls must be bool"),
    ({"smtp": {"timeout": "10"}}, "email.smtp.timeout must be int or float"),
    ({"smtp": ["relay"]}, "email.smtp must be dict"),
    ({"default_domain": 7}, "email.default_domain must be str"),
    ("mail", "email must be dict"),
])
def test_unusable_mail_settings_are_refused(email, message):
    with pytest.raises(ValueError, match=message.replace(".", r"\.")):
        mail_settings(email, {})


@pytest.mark.parametrize("script, status", [(PASSING_SCRIPT, 0), (FAILING_SCRIPT, 1)], ids=["passing", "failing"])
def test_plain_ascii_locale_and_a_non_ascii_run_folder(tmp_path, smtp_server, script, status):
    # As cron runs a command: no UTF-8 locale, nothing that makes the interpreter use UTF-8 anyway.
    locale = {"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0"}
    result = run_with_mail(tmp_path, script, smtp_server.smtp, None, None, runs="rüns ☃", locale=locale)
    stdout, stderr = (output.decode("utf-8", "backslashreplace") for output in (result.stdout, result.stderr))
    assert result.returncode == status, stdout + stderr
    assert "Traceback" not in stderr and "Logging error" not in stderr
    runs = str(tmp_path / "rüns ☃")
    # The summary names the run's files by their own bytes; the archive is there.
    assert "Run directory: %s/run." % runs in stdout and "Tasks: 1 (1 " in stdout
    [archive] = [line.split(": ", 1)[1] for line in stdout.splitlines() if line.startswith("Archive: ")]
    assert archive.startswith(runs) and zipfile.is_zipfile(archive)
    # The mail is logged to the screen, escaped where the locale has no characters, and sent.
    assert "Brevin Report" in stdout and FAILURE_LINE not in stdout
    [message] = smtp_server.messages
    assert "--runs-dir %s " % runs in message.get_body().get_content()


class SlowRelay:
    """A relay on a loopback port that greets a byte at a time without end
    (trickles), or takes the connection and says nothing (stalls)."""

    def __init__(self, trickles):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connected = threading.Event()
        self.trickles = trickles
        self.connections = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return  # closed by the test
        self.connections.append(connection)
        self.connected.set()
        try:
            for byte in itertools.cycle(b"220-busy\r\n" if self.trickles else b""):
                connection.sendall(bytes([byte]))
                time.sleep(0.1)
        except OSError:
            pass  # the sender gave up

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


@pytest.fixture(params=["trickles", "stalls"])
def slow_relay(request):
    relay = SlowRelay(request.param == "trickles")
    yield relay
    relay.close()


def test_a_relay_that_trickles_is_given_up_after_the_timeout_of_an_exchange(tmp_path):
    relay = SlowRelay(trickles=True)
    try:
        # Without one deadline per exchange, the greeting alone would never end.
        result = run_with_mail_text(tmp_path, PASSING_SCRIPT, {"host": "127.0.0.1", "port": relay.port, "timeout": 2},
                                    None, None)
    finally:
        relay.close()
    assert result.returncode == 0, result.stdout + result.stderr
    assert relay.connected.is_set() and FAILURE_LINE in result.stdout and "Tasks: 1 (1 passed)" in result.stdout


def test_a_signal_while_the_mail_waits_for_the_relay_ends_the_run_within_seconds(tmp_path, slow_relay):
    # A timeout far longer than the wait below: only the request can end the exchange in time.
    settings = {"host": "127.0.0.1", "port": slow_relay.port, "timeout": 600}
    run = run_with_mail(tmp_path, PASSING_SCRIPT, settings, None, None, start=subprocess.Popen)
    ended = False
    try:
        assert slow_relay.connected.wait(60), "the run never reached the relay"
        run.send_signal(signal.SIGTERM)
        stdout, stderr = run.communicate(timeout=60)
        ended = True
    finally:
        if not ended:
            run.kill()
            stdout, stderr = run.communicate(timeout=30)
    stdout, stderr = stdout.decode("utf-8", "backslashreplace"), stderr.decode("utf-8", "backslashreplace")
    assert ended, "the run did not end within 60 s of SIGTERM:\n" + stdout + stderr
    assert run.returncode == 128 + signal.SIGTERM, stdout + stderr
    assert FAILURE_LINE in stdout and "Tasks: 1 (1 passed)" in stdout
