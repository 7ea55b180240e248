import argparse
import inspect
import logging
from types import SimpleNamespace

import pytest

from halvo import configuration
from halvo.brevin.email import MailBot
from halvo.datastructures import MetaClassFactory

LOGGER = "halvo.brevin.email"
SEND_FAILED = ("Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
               "Result notification email failed to send.")


@pytest.fixture
def config_subject():
    saved = dict(configuration.as_dict())
    yield lambda subject: configuration.set("email.subject", subject)
    configuration.load(saved)


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("legacy, flags", [
    (True, ["-no_mail", "-mailto", "-mail_subject", "-mail_html"]),
    (False, ["--no-mail", "--mail-to", "--mail-subject", "--mail-html"]),
])
def test_mailing_options(legacy, flags):
    parser = argparse.ArgumentParser()
    assert MailBot.configure_parser(parser, legacy_cli=legacy) is parser
    group = next(g for g in parser._action_groups if g.title == "Mailing")
    assert [(a.option_strings, a.dest, a.metavar, a.default, a.help) for a in group._group_actions] == [
        ([flags[0]], "nomail", None, False, "disable report email notifications"),
        ([flags[1]], "to_addrs", "", None, "list of report email recipients"),
        ([flags[2]], "subject", "", None, "report email subject header"),
        ([flags[3]], "mailhtml", None, False, "enable html format report email"),
    ]
    args = parser.parse_args([flags[0], flags[1], "a@x, b@x", flags[2], "S", flags[3]])
    assert vars(args) == {"nomail": True, "to_addrs": "a@x, b@x", "subject": "S", "mailhtml": True}
    assert parser.parse_args([]).to_addrs is None


def test_construction_defaults(mail_runtime, config_subject):
    config_subject("configured {runtime.job.name}")
    bot, other = MailBot(mail_runtime), MailBot(runtime=mail_runtime)
    user = mail_runtime.env.user
    assert type(MailBot) is MetaClassFactory and bot.runtime is mail_runtime
    assert (bot.subject, bot.nomail, bot.mailhtml, bot.from_addrs, bot.to_addrs, bot.default_domain,
            bot.caught_exception) == ("configured {runtime.job.name}", False, False, user, user, None, False)
    assert bot.smtp == {} and bot.smtp is other.smtp
    assert list(inspect.signature(MailBot.__init__).parameters) == [
        "self", "runtime", "from_addrs", "to_addrs", "subject", "nomail", "mailhtml", "smtp", "default_domain"]


def test_arguments_by_position_need_no_options():
    # Every argument set: the options are never read, so the runtime needs none.
    runtime = SimpleNamespace(env=SimpleNamespace(user="u"))
    smtp = {"host": "h"}
    bot = MailBot(runtime, "f@x", ["t@x"], "s", True, True, smtp, "x.test")
    assert (bot.from_addrs, bot.to_addrs, bot.subject, bot.nomail, bot.mailhtml, bot.default_domain) == (
        "f@x", ["t@x"], "s", True, True, "x.test")
    assert bot.smtp is smtp


@pytest.mark.parametrize("argv, kwargs, expected", [
    # the options apply where no argument is set
    (["--mail-to", "a@x b@x", "--mail-subject", "opt", "--no-mail", "--mail-html"], {},
     {"to_addrs": "a@x b@x", "subject": "opt", "nomail": True, "mailhtml": True}),
    # an argument wins over its option; an empty one counts as unset
    (["--mail-to", "a@x", "--mail-subject", "opt"], {"to_addrs": ["c@x"], "subject": "arg"},
     {"to_addrs": ["c@x"], "subject": "arg"}),
    (["--mail-subject", "opt"], {"subject": "", "to_addrs": [], "from_addrs": ""},
     {"subject": "opt", "to_addrs": "{user}", "from_addrs": "{user}"}),
    ([], {"from_addrs": ["f@x"], "nomail": True, "mailhtml": True, "default_domain": "x"},
     {"from_addrs": ["f@x"], "nomail": True, "mailhtml": True, "default_domain": "x", "subject": "cfg"}),
])
def test_construction_precedence(mail_runtime, options, config_subject, argv, kwargs, expected):
    config_subject("cfg")
    options(*argv)
    bot = MailBot(mail_runtime, **kwargs)
    for name, value in expected.items():
        assert getattr(bot, name) == (value.replace("{user}", mail_runtime.env.user)
                                      if isinstance(value, str) else value)


def test_mailto_completes_the_callers_list(mail_runtime):
    bot = MailBot(mail_runtime)
    user = mail_runtime.env.user
    given = ["a@x"]
    bot.mailto = given
    assert bot.mailto is given and given == ["a@x", user]
    again = [user, "b@x"]
    bot.mailto = again
    assert bot.to_addrs is again and again == [user, "b@x"]
    with pytest.raises(TypeError):
        bot.mailto = "a@x"


def test_result_mail_is_delivered(mail_runtime, options, smtp_server, caplog):
    options("--mail-subject", "Run {runtime.job.name}", "--mail-html", "--mail-to", "ops, dev@example.test")
    bot = MailBot(mail_runtime, from_addrs="brevin", smtp=smtp_server.smtp, default_domain="example.test")
    mail_runtime.mail_report.contents.insert("!!! Exception Occurred !!!", "Traceback {bad} <tag> ä", 0)
    caplog.set_level(logging.DEBUG, LOGGER)
    with bot as entered:
        assert entered is bot
    assert mail_runtime.mail_report.subject == "Run {runtime.job.name}"
    [envelope] = smtp_server.envelopes
    assert envelope.mail_from == "brevin@example.test"
    assert envelope.rcpt_tos == ["ops@example.test", "dev@example.test"]
    [message] = smtp_server.messages
    assert message["Subject"] == "Run nightly"
    text = message.get_body(("plain",)).get_content()
    assert text.index("!!! Exception Occurred !!!") < text.index("Brevin Report")
    assert "Traceback {bad} <tag> ä" in text and "Name         : nightly" in text
    html = message.get_body(("html",)).get_content()
    assert "Traceback {bad} &lt;tag&gt;" in html
    logged = records(caplog)
    assert logged[0][0] == "INFO" and "Subject: Run nightly" in logged[0][1]
    assert logged[1:] == [("INFO", "Sending report email...")]
    assert bot.caught_exception is False


def test_crash_mail_is_delivered_and_the_exception_suppressed(mail_runtime, smtp_server, caplog):
    bot = MailBot(mail_runtime, to_addrs=["ops@example.test"], smtp=smtp_server.smtp)
    caplog.set_level(logging.INFO, LOGGER)
    with bot:
        raise RuntimeError("job file broke")
    assert bot.caught_exception is True
    [message] = smtp_server.messages
    assert message["Subject"] == (
        "Halvo Report - job: nightly by: %s, !!! an exception occurred !!!" % mail_runtime.env.user)
    text = message.get_body(("plain",)).get_content()
    assert text.startswith("!!! an unhandled exception has interrupted execution !!!")
    assert "RuntimeError: job file broke" in text
    assert [level for level, _ in records(caplog)] == ["ERROR", "INFO"]


def test_crash_mail_takes_the_bots_subject(mail_runtime, smtp_server):
    mail_runtime.job = None  # also when the job is gone
    bot = MailBot(mail_runtime, subject="Crash of {runtime.env.user}", to_addrs="ops@example.test",
                  smtp=smtp_server.smtp)
    assert bot.__exit__(ValueError, ValueError("v"), None) is True
    assert smtp_server.messages[0]["Subject"] == "Crash of %s" % mail_runtime.env.user


@pytest.mark.parametrize("raised", [None, RuntimeError])
def test_a_held_mail_is_built_and_sent_by_send_held_once(mail_runtime, smtp_server, caplog, raised):
    bot = MailBot(mail_runtime, to_addrs="ops@example.test", smtp=smtp_server.smtp)
    bot.hold_mail = True
    caplog.set_level(logging.INFO, LOGGER)
    with bot:
        if raised:
            raise raised("job file broke")
    # Nothing built or sent yet: the run writes its files and archive first.
    assert records(caplog) == [] and smtp_server.envelopes == [] and bot.caught_exception is bool(raised)
    mail_runtime.archive = "/runs/archive/run.1.zip"  # known once written
    bot.send_held()
    bot.send_held()
    [message] = smtp_server.messages
    text = message.get_body(("plain",)).get_content()
    assert ("RuntimeError: job file broke" in text) is bool(raised)
    assert ("/runs/archive/run.1.zip" in text) is not bool(raised)  # the crash mail names no archive
    assert [level for level, _ in records(caplog)] == ["ERROR" if raised else "INFO", "INFO"]
    assert records(caplog)[-1] == ("INFO", "Sending report email...")


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_without_mail(mail_runtime, smtp_server, caplog, exc):
    bot = MailBot(mail_runtime, smtp=smtp_server.smtp)
    caplog.set_level(logging.DEBUG, LOGGER)
    with pytest.raises(exc):
        with bot:
            raise exc()
    assert smtp_server.envelopes == [] and records(caplog) == [] and bot.caught_exception is False


@pytest.mark.parametrize("raised", [None, RuntimeError])
def test_nomail_builds_and_logs_but_sends_nothing(mail_runtime, options, smtp_server, caplog, raised):
    options("--no-mail")
    bot = MailBot(mail_runtime, smtp=smtp_server.smtp)
    caplog.set_level(logging.DEBUG, LOGGER)
    with bot:
        if raised:
            raise raised("x")
    logged = records(caplog)
    assert [level for level, _ in logged] == ["ERROR" if raised else "INFO"]
    assert "Sending report email..." not in caplog.text and smtp_server.envelopes == []
    assert bot.caught_exception is bool(raised)


@pytest.mark.parametrize("smtp", [
    "unreachable",        # nothing listens on the port
    None,                 # not a mapping: the expansion fails inside the guard
    {"no_such": 1},       # a setting the message does not take
])
@pytest.mark.parametrize("raised", [None, RuntimeError])
def test_send_failure_is_logged_and_swallowed(mail_runtime, caplog, unused_port, smtp, raised):
    if smtp == "unreachable":
        smtp = {"host": "127.0.0.1", "port": unused_port, "timeout": 5}
    bot = MailBot(mail_runtime, to_addrs="ops@example.test", smtp=smtp)
    caplog.set_level(logging.DEBUG, LOGGER)
    assert bot.__exit__(raised, raised("x") if raised else None, None) is True
    logged = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelname, r.getMessage()) for r in logged[-3:]] == [
        ("INFO", "Sending report email..."), ("INFO", SEND_FAILED), ("DEBUG", "SMTP Failure Cause:")]
    assert logged[-1].exc_info and logged[-1].exc_info[0] is not None
    assert bot.caught_exception is bool(raised)


def test_build_failure_leaves_exit_and_sends_nothing(mail_runtime, smtp_server):
    mail_runtime.mail_report.custom_template = "/nonexistent/template.html"
    bot = MailBot(mail_runtime, mailhtml=True, smtp=smtp_server.smtp)
    with pytest.raises(FileNotFoundError):
        bot.__exit__(None, None, None)
    mail_runtime.env = None  # the crash text cannot be filled either
    bot.mailhtml = False
    with pytest.raises(AttributeError):
        with bot:
            raise RuntimeError("job file broke")
    assert smtp_server.envelopes == [] and bot.caught_exception is False


def test_private_fields_never_reach_the_mail(mail_runtime, smtp_server):
    mail_runtime.mail_report.contents["Device output"] = (
        "{runtime._synchro} {runtime.args.__dict__} {runtime.job.results[_x]} ok")
    mail_runtime._secret = "hunter2"
    mail_runtime.mail_report.contents["Leak"] = "{runtime._secret}"
    MailBot(mail_runtime, to_addrs="ops@example.test", smtp=smtp_server.smtp).__exit__(None, None, None)
    text = smtp_server.messages[0].get_body(("plain",)).get_content()
    assert "{runtime._synchro} {runtime.args.__dict__} {runtime.job.results[_x]} ok" in text
    assert "{runtime._secret}" in text and "hunter2" not in text
