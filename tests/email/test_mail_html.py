import logging
import os

import jinja2
import pytest

import halvo.brevin
import halvo.utils.email
from halvo.brevin.email import ExceptionEmailReport, TextEmailReport
from halvo.datastructures import OrderableDict

TEMPLATES = os.path.join(halvo.brevin.__path__[0], "templates")
SECTION = open(os.path.join(TEMPLATES, "custom_section.html"), encoding="utf-8").read()
TOPOLOGY = open(os.path.join(TEMPLATES, "custom_topology.html"), encoding="utf-8").read()


def html_of(report):
    return report.create_email("me", "you", True, "example.test").html_body


def rendered(runtime, directory=TEMPLATES):
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(directory))
    return env.get_template("email_template.html").render(runtime=runtime)


def test_message_gets_exactly_the_report_parts(mail_runtime, monkeypatch):
    calls = []
    monkeypatch.setattr(halvo.utils.email, "EmailMsg", lambda *args, **kwargs: calls.append((args, kwargs)))
    report = mail_runtime.mail_report
    report.attachment = ["/tmp/a.log"]
    report.custom_template = "/nonexistent/dir/mine.html"  # no file is opened without the HTML option
    report.create_email(["me"], "you, them", False, None)
    assert calls == [((), {
        "from_email": ["me"], "to_email": "you, them", "subject": report.format_subject(),
        "body": report.format_content(), "attachments": ["/tmp/a.log"], "html_email": False, "html_body": "",
        "default_domain": None})]


def test_default_section_only_renders_the_template_untouched(mail_runtime):
    html = html_of(mail_runtime.mail_report)
    assert html == rendered(mail_runtime)
    assert "<!--^-->" in html and "nightly" in html and "brevin-section" not in html


def test_default_template_shows_a_run_without_tasks(mail_runtime):
    class NoTasks:
        count, error_str = 0, ""

        def __len__(self):
            return 0

    mail_runtime.tasks = NoTasks()
    assert "<tr><td>Total tasks</td><td>0 </td></tr>" in html_of(mail_runtime.mail_report)


def test_added_sections_go_after_the_marker_in_reverse_order_and_escaped(mail_runtime):
    report = mail_runtime.mail_report
    report.contents.insert("A <i>", "<script>alert('{runtime.job.name}')</script>", 0)
    report.contents["B"] = "b & c"
    report.contents["Topology"] = "r1 -- r2"
    report.contents["topology"] = "lower case"
    html = html_of(report)
    base = rendered(mail_runtime)
    at = base.index("^") + 4
    assert html == base[:at] + "".join([
        SECTION.format(section_title="topology", custom="lower case"),
        TOPOLOGY.format(section_title="Topology", custom="r1 -- r2"),
        SECTION.format(section_title="B", custom="b &amp; c"),
        SECTION.format(section_title="A &lt;i&gt;",
                       custom="&lt;script&gt;alert(&#x27;{runtime.job.name}&#x27;)&lt;/script&gt;"),
    ]) + base[at:]
    assert "<script>" not in html


def test_added_sections_are_those_not_in_the_default_content(mail_runtime):
    report = TextEmailReport(mail_runtime, contents=OrderableDict([("Own", "x"), ("Brevin Report", "y")]))
    html = html_of(report)
    assert html.count("brevin-section") == 1 and ">Own<" in html


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return str(path)


def test_custom_template_that_extends_the_default(mail_runtime, tmp_path, caplog):
    report = mail_runtime.mail_report
    report.custom_template = write(tmp_path / "mine.html", (
        '{% extends "email_template.html" %}'
        "{% block header %}<h1>Team {{ runtime.job.name }}</h1>{% endblock %}"))
    report.contents["Notes"] = "n"
    html = html_of(report)
    assert "<h1>Team nightly</h1>" in html and ">Notes<" in html
    assert html.index("<!--^-->") < html.index(">Notes<") < html.index("Job Information")
    assert "extend tag" not in caplog.text


def test_custom_template_without_extends_takes_the_default_from_its_directory(mail_runtime, tmp_path, caplog):
    report = mail_runtime.mail_report
    report.custom_template = write(tmp_path / "mine.html", "<p>no parent here</p>")
    write(tmp_path / "email_template.html", "<p>local {{ runtime.job.name }}</p>^ab")
    report.contents["Notes"] = "n"
    with caplog.at_level(logging.WARNING, "halvo.brevin.email"):
        html = html_of(report)
    assert [r.getMessage() for r in caplog.records] == ["Did not find an extend tag in customtemplate."]
    # Fewer than three characters after the marker: the sections go at the end.
    assert html == "<p>local nightly</p>^ab" + SECTION.format(section_title="Notes", custom="n")


def test_custom_template_without_extends_falls_back_to_the_package_default(mail_runtime, tmp_path):
    report = mail_runtime.mail_report
    report.custom_template = write(tmp_path / "mine.html", "<p>plain</p>")
    assert html_of(report) == rendered(mail_runtime)


@pytest.mark.parametrize("custom, error", [
    ("missing.html", FileNotFoundError),
    ("nomarker.html", ValueError),
])
def test_html_build_failures_reach_the_caller(mail_runtime, tmp_path, custom, error):
    write(tmp_path / "nomarker.html", '{% extends "email_template.html" %}')
    write(tmp_path / "email_template.html", "<p>no marker</p>")
    report = mail_runtime.mail_report
    report.custom_template = str(tmp_path / custom)
    report.contents["Notes"] = "n"
    with pytest.raises(error):
        html_of(report)
    del report.contents["Notes"]
    if custom == "nomarker.html":  # without added sections the marker is not needed
        assert html_of(report) == "<p>no marker</p>"


def test_crash_report_html_is_the_default_template(mail_runtime):
    mail_runtime.job = None  # the crash may come before there is a job
    report = ExceptionEmailReport(runtime=mail_runtime, contents=(KeyError, KeyError("k"), None))
    assert html_of(report) == rendered(mail_runtime)
