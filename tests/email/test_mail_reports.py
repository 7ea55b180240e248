import inspect
import sys

import pytest

from halvo.brevin import email as mail
from halvo.brevin.email import AbstractEmailReport, ExceptionEmailReport, TextEmailReport
from halvo.datastructures import OrderableDict
from halvo.log.utils import banner

ENV_LINES = [
    "Halvo Instance   : {runtime.env.prefix}",
    "Python Version   : {runtime.env.python.name}-{runtime.env.python.version} ({runtime.env.python.architecture})",
    "CLI Arguments    : {runtime.env.argv.all}",
    "User             : {runtime.env.user}",
    "Host Server      : {runtime.env.host.name}",
    "Host OS Version  : {runtime.env.host.distro} ({runtime.env.host.architecture})",
]
ERROR_LINES = [
    "!!! an unhandled exception has interrupted execution !!!", "",
    "This may be caused by:", "    - keyboard interrupts (ctrl+c)", "    - job file issues",
    "    - unexpected exceptions from your plugins", "",
    "As a consequence:", "    - execution crashed and the environment may not be cleaned up",
    "    - PRISQ/ZEBL uploading will likely not occur", "",
    "Please investigate the traceback below before raising issue to halvo-support.", "",
    "-" * 80, "",
] + ENV_LINES + ["", "{traceback}"]
DEFAULT_LINES = ENV_LINES + [
    "", "Job Information",
    "    Name         : {runtime.job.name}", "    Start time   : {runtime.job.starttime}",
    "    Stop time    : {runtime.job.stoptime}", "    Elapsed time : {runtime.job.elapsedtime}",
    "    Archive      : {runtime.archive}", "",
    "Total Tasks    : {runtime.tasks.count} {runtime.tasks.error_str}", "",
    "Overall Stats",
    "    Passed     : {runtime.job.results[passed]}", "    Passx      : {runtime.job.results[passx]}",
    "    Failed     : {runtime.job.results[failed]}", "    Aborted    : {runtime.job.results[aborted]}",
    "    Blocked    : {runtime.job.results[blocked]}", "    Skipped    : {runtime.job.results[skipped]}",
    "    Errored    : {runtime.job.results[errored]}", "",
    "    TOTAL      : {runtime.job.results[total]}", "",
    "Success Rate   : {runtime.job.results[success_rate]:.02f} %",
]


def test_constants_word_for_word():
    assert mail.DEFAULT_SUBJECT == (
        "Halvo Report - job: {runtime.job.name} by: {runtime.env.user}, total: {runtime.job.results[total]} "
        "(P:{runtime.job.results[passed]}, PX:{runtime.job.results[passx]}, F:{runtime.job.results[failed]} ...)")
    assert len(mail.DEFAULT_SUBJECT) == 202
    assert mail.ERROR_SUBJECT == (
        "Halvo Report - job: {runtime.job.name} by: {runtime.env.user}, !!! an exception occurred !!!")
    assert mail.PLUGIN_ERROR_SUBJECT == (
        "Halvo Report - job: {runtime.job.name} by: {runtime.env.user}, !!! exceptions occurred in Brevin plugins !!!")
    assert mail.TEST_RESULT_ROW == "{name:<{max_len}s}{result:>10s}"
    assert mail.EMAIL_SUBJECT_CFG == "email.subject"
    assert mail.ERROR_BODY == "\n".join(ERROR_LINES) + "\n"
    assert (len(mail.ERROR_BODY), mail.ERROR_BODY.count("\n")) == (845, 23)
    assert type(mail.DEFAULT_CONTENT) is OrderableDict and list(mail.DEFAULT_CONTENT) == ["Brevin Report"]
    text = mail.DEFAULT_CONTENT["Brevin Report"]
    assert text == "\n".join(DEFAULT_LINES)
    assert (len(text), len(text.split("\n"))) == (1094, 28)
    assert mail.__brevin_infra__ is True and mail.logger.name == "halvo.brevin.email"


def test_report_classes_and_signatures():
    assert isinstance(AbstractEmailReport, type(sys.modules["abc"].ABC))
    with pytest.raises(TypeError):
        AbstractEmailReport()

    class HalfDone(AbstractEmailReport):
        def format_subject(self):
            return "s"

    with pytest.raises(TypeError, match="format_content"):
        HalfDone()
    assert str(inspect.signature(AbstractEmailReport.create_email)) == (
        "(self, from_addrs, to_addrs, mailhtml, default_domain=None)")
    assert str(inspect.signature(AbstractEmailReport.save)) == "(self, filename)"
    for cls, subject in ((TextEmailReport, mail.DEFAULT_SUBJECT), (ExceptionEmailReport, mail.ERROR_SUBJECT)):
        assert issubclass(cls, AbstractEmailReport) and not cls.__abstractmethods__
        params = inspect.signature(cls.__init__).parameters
        assert list(params) == ["self", "runtime", "subject", "contents", "attachment"]
        assert params["subject"].default == subject


def test_new_report_owns_a_copy_of_the_default_section(mail_runtime):
    one, two = TextEmailReport(mail_runtime), TextEmailReport(mail_runtime, contents=OrderableDict())
    assert list(one.contents) == list(two.contents) == ["Brevin Report"]
    assert one.contents is not two.contents and one.contents is not mail.DEFAULT_CONTENT
    one.contents.insert("!!! Exception Occurred !!!", "tb", 0)
    assert list(two.contents) == list(mail.DEFAULT_CONTENT) == ["Brevin Report"]
    own = OrderableDict(A="a")
    report = TextEmailReport(mail_runtime, contents=own, attachment=["f"])
    assert report.contents is own and report.get_attachment() == ["f"] and report.custom_template is None


def test_default_body_is_filled_from_the_runtime(mail_runtime):
    mail_runtime.job.results.update({"passed": 2, "failed": 1, "success_rate": 66.6666})
    body = mail_runtime.mail_report.format_content()
    lines = body.split("\n")
    assert body.startswith(banner("Brevin Report") + "\n") and not body.endswith("\n")
    assert "    Name         : nightly" in lines
    assert "    Start time   : 2026-03-01 10:00:00" in lines
    assert "Total Tasks    : 3 (1 failed to run)" in lines
    assert "User             : %s" % mail_runtime.env.user in lines
    assert lines[-1] == "Success Rate   : 66.67 %"
    assert str(mail_runtime.mail_report) == body


class Secretive:
    """Runtime-like values with internals that must never reach a mail."""

    def __init__(self):
        self._token = "hunter2"
        self.items = {"_key": "hunter2", "shown": "fine"}


@pytest.mark.parametrize("text", [
    "{other}",                                   # a name that is not supplied
    "a single { brace",
    "empty {} braces", "numbered {0}",           # positional fields
    "{runtime.job.name:d}",                      # spec that does not suit the value
    "{runtime.no_such_attribute}",               # an attribute path the runtime lacks
    "{runtime.job.results[nope]}",
    "{runtime.secret._token}",                   # private attribute
    "{runtime.secret.items[_key]}",              # private item key
    "{runtime.__class__.__init__.__globals__}",  # reaching for the interpreter's internals
    "{runtime.job.name:{runtime.secret._token}}",  # private name in a nested spec
])
def test_section_that_does_not_format_is_kept_unchanged(mail_runtime, text):
    mail_runtime.secret = Secretive()
    contents = OrderableDict([("First", "job {runtime.job.name}"), ("Odd", text),
                              ("Last", "{runtime.secret.items[shown]}")])
    report = TextEmailReport(mail_runtime, contents=contents)
    assert report.format_content() == "\n\n".join([
        banner("First") + "\njob nightly", banner("Odd") + "\n" + text, banner("Last") + "\nfine"])
    assert list(report.contents.values())[1] == text


def test_sections_keep_their_order_and_empty_contents_give_empty_body(mail_runtime):
    report = mail_runtime.mail_report
    report.contents.insert("!!! Exception in Task - Task-2 !!!", "err 2 {x}", 0)
    report.contents.insert("!!! Exception in Task - Task-1 !!!", "err 1", 0)
    report.contents["Topology"] = 42  # a value that is not a text still reaches the mail
    body = report.format_content()
    starts = [body.index(banner(title)) for title in report.contents]
    assert starts == sorted(starts) and body.endswith(banner("Topology") + "\n42")
    for title in list(report.contents):
        del report.contents[title]
    assert report.format_content() == ""


@pytest.mark.parametrize("subject, expected", [
    (None, "Halvo Report - job: nightly by: {user}, total: 3 (P:2, PX:0, F:1 ...)"),
    ("{runtime.job.name} done", "nightly done"),
    ("empty {} braces", "empty {} braces"),
    ("{0}", "{0}"),
])
def test_result_subject(mail_runtime, subject, expected):
    report = mail_runtime.mail_report
    if subject is not None:
        report.subject = subject
    assert report.format_subject() == expected.replace("{user}", mail_runtime.env.user)


@pytest.mark.parametrize("subject, error", [
    ("{other}", KeyError), ("{runtime.nothing}", AttributeError), ("{runtime._synchro}", AttributeError),
    ("a { brace", ValueError),
])
def test_result_subject_failures_reach_the_caller(mail_runtime, subject, error):
    mail_runtime.mail_report.subject = subject
    with pytest.raises(error):
        mail_runtime.mail_report.format_subject()


def test_crash_report_carries_the_exception_being_handled(mail_runtime):
    try:
        raise RuntimeError("boom {not a field}")
    except RuntimeError:
        report = ExceptionEmailReport(mail_runtime)
    assert report.contents[0] is RuntimeError and str(report.contents[1]) == "boom {not a field}"
    text = report.format_content()
    assert text.startswith("!!! an unhandled exception has interrupted execution !!!\n")
    assert "User             : %s\n" % mail_runtime.env.user in text
    assert text.endswith("RuntimeError: boom {not a field}\n\n")  # traceback text, then one newline
    assert report.format_subject() == (
        "Halvo Report - job: nightly by: %s, !!! an exception occurred !!!" % mail_runtime.env.user)
    assert (report.attachment, report.custom_template, str(report)) == (None, None, text)
    assert ExceptionEmailReport(mail_runtime).contents == (None, None, None)


@pytest.mark.parametrize("subject", [None, "{runtime._synchro}", "{", "{}"])
def test_crash_subject_falls_back_to_fixed_text(mail_runtime, subject):
    mail_runtime.job = None
    kwargs = {} if subject is None else {"subject": subject}
    report = ExceptionEmailReport(runtime=mail_runtime, contents=(ValueError, ValueError("x"), None), **kwargs)
    assert report.format_subject() == "Halvo Report - !!! an exception occurred !!!"


def test_formatting_changes_nothing_and_save_replaces_the_file(mail_runtime, tmp_path):
    report = mail_runtime.mail_report
    report.contents["Notes"] = "{runtime.job.name}"
    before = (report.subject, list(report.contents.items()))
    target = tmp_path / "report.txt"
    target.write_text("old content that is longer than nothing\n" * 100)
    report.save(str(target))
    assert target.read_text() == report.format_content()
    assert (report.subject, list(report.contents.items())) == before

    class Broken(TextEmailReport):
        def format_content(self):
            raise LookupError("no body")

    with pytest.raises(LookupError):
        Broken(mail_runtime).save(str(tmp_path / "broken.txt"))
    with pytest.raises(OSError):
        report.save(str(tmp_path / "missing" / "report.txt"))
