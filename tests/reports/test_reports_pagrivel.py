import argparse
import datetime
import logging
import os
import re
import types

import jinja2
import markupsafe
import pytest

from halvo.brevin.plugins import pagrivel
from halvo.brevin.plugins.pagrivel import PagrivelPlugin, convert_seconds_to_hhmmss, get_overall_result
from halvo.brevin.plugins.stages import PluginStage
from halvo.reporter.explorer import AttrDict
from halvo.results import Aborted, Blocked, Errored, Failed, Passed, Skipped
from reports_helpers import Job, Reporter, files_in, parse, plugin_messages, section, task, tree

MODULE = "halvo.brevin.plugins.pagrivel"
HELP = ("Directory to generate HTML logs in addition to any existing log files. \n"
        "Note - will increase archive size due to log duplication.")


def post_job(runtime, job):
    plugin = PagrivelPlugin(runtime)
    plugin.run(job, PluginStage.post_job, Reporter())
    return plugin


def page_path(runtime, name="nightly"):
    return os.path.join(runtime.directory, "TaskLog.%s.html" % name)


def read_page(runtime, name="nightly"):
    """The page's text with its case blocks as the page's script makes them markup."""
    with open(page_path(runtime, name), encoding="utf-8") as page:
        return page.read().replace("<\\/", "</")


def pre_blocks(page):
    """(height, text) of every log block of the page."""
    return re.findall(r'<pre class="log" style="height: (\d+)px">(.*?)</pre>', page, re.S)


class LogFile:
    """A task log with known slices: (begin, size) of each appended text, in bytes."""

    def __init__(self, directory, name="TaskLog.t1"):
        self.name = name
        self.path = os.path.join(directory, name)
        open(self.path, "wb").close()

    def add(self, text):
        begin = os.path.getsize(self.path)
        with open(self.path, "ab") as log:
            log.write(text.encode("utf-8"))
        return {"file": self.name, "begin": begin, "size": os.path.getsize(self.path) - begin}


@pytest.mark.parametrize("legacy, argv, value", [
    (True, [], False), (True, ["-pagrivel"], None), (True, ["-pagrivel", "D"], "D"),
    (False, [], False), (False, ["--pagrivel"], None), (False, ["--pagrivel", "D"], "D"),
])
def test_option_forms(legacy, argv, value):
    args = parse(PagrivelPlugin, legacy, *argv)
    assert args.pagrivel == value and type(args.pagrivel) is type(value)
    parser = argparse.ArgumentParser()
    PagrivelPlugin.configure_parser(parser, legacy)
    (group,) = [g for g in parser._action_groups if g.title == "HTML Logging"]
    (action,) = group._group_actions
    assert action.option_strings == (["-pagrivel"] if legacy else ["--pagrivel"])
    assert (action.help, action.metavar, action.nargs, action.const) == (HELP, "DIR", "?", None)


@pytest.mark.parametrize("summary, expected", [
    ({}, Passed),
    ({"passed": 3, "passx": 1}, Passed),
    ({"passed": 3, "skipped": 1}, Passed + Skipped),
    ({"failed": 1, "skipped": 2}, Failed + Skipped),
    ({"blocked": 1, "errored": 1}, Errored),
    ({"aborted": 1, "failed": 4}, Aborted),
    ({"blocked": 2}, Blocked),
])
def test_overall_result(summary, expected):
    counts = AttrDict({k: summary.get(k, 0) for k in ("failed", "errored", "aborted", "blocked", "skipped")})
    assert get_overall_result(counts) == expected


@pytest.mark.parametrize("seconds, text", [
    (0, "0:00:00"), (5, "0:00:05"), (3661.9, "1:01:01"), (59.9999996, "0:01:00"), (86400, "1 day, 0:00:00"),
    (90000, "1 day, 1:00:00"), (172800.5, "2 days, 0:00:00"), (-1, "-1 day, 23:59:59"),
])
def test_convert_seconds_to_hhmmss(seconds, text):
    assert convert_seconds_to_hhmmss(seconds) == text


@pytest.mark.parametrize("seconds", [
    0.0, 1e-7, 0.9999989, 0.999999, 0.9999994, 0.9999995, 0.9999996, 59.99999949, 86399.9999999, 86399.4,
    10 ** 6 + 0.5, 123456789.987654, 3 * 10 ** 12 + 0.25, 10 ** 12, True, -0.0, -0.5, 2.5e-6,
])
def test_hhmmss_is_the_time_span_text_cut_at_the_fraction(seconds):
    assert convert_seconds_to_hhmmss(seconds) == str(datetime.timedelta(seconds=seconds)).split(".")[0]


@pytest.mark.parametrize("legacy, argv", [(True, []), (False, ["--pagrivel", ""])])
def test_no_option_no_page(vorlith_runtime, caplog, legacy, argv):
    vorlith_runtime.args = parse(PagrivelPlugin, legacy, *argv)
    caplog.set_level(logging.DEBUG, MODULE)
    plugin = post_job(vorlith_runtime, Job(None))
    assert not plugin.has_errors() and not plugin.pagrivel
    assert plugin_messages(caplog, MODULE) == [] and os.listdir(vorlith_runtime.directory) == []


def test_slices_heights_and_metadata(vorlith_runtime, caplog):
    log = LogFile(vorlith_runtime.directory)
    one = log.add("no line feed")
    empty = log.add("")
    three = log.add("a\nb\nc\n")
    first_dup = log.add("earlier\n")
    later_dup = log.add("later <b>&</b> café\n")
    no_size = log.add("cut off\n")
    del no_size["size"]
    cases = [
        section("Versions", "passed", fullid="t1.Versions",
                extra={"hwversion": "hw1", "swversion": "sw2", "other": "x"},
                sections=[section("one", "passed", fullid="t1.Versions.one", logs=one),
                          section("empty", "passed", fullid="t1.Versions.empty", logs=empty),
                          section("three", "failed", fullid="t1.Versions.three", logs=three),
                          section("quiet", "passed", fullid="t1.Versions.quiet")]),
        section("Plain", "failed", fullid="t1.Plain", metadata="kept",
                sections=[section("dup", "passed", fullid="t1.Plain.dup", logs=first_dup),
                          section("dup", "failed", fullid="t1.Plain.dup", logs=later_dup),
                          section("killed", "errored", fullid="t1.Plain.killed", logs=no_size)]),
    ]
    nested = section("Deep", "passed", fullid="t2.Deep", logs=log.add("case log\n"),
                     sections=[section("child", "passed", fullid="t2.Deep.child",
                                       sections=[section("grand", logs=log.add("grand\n"), fullid="g")])])
    result_tree = tree([task("t1", cases), task("t2", [nested]), task("t3")],
                       summary={"passed": 4, "passx": 1, "failed": 2, "errored": 1, "aborted": 1,
                                "blocked": 1, "skipped": 3})
    vorlith_runtime.args = parse(PagrivelPlugin, True, "-pagrivel")
    caplog.set_level(logging.INFO, MODULE)
    plugin = post_job(vorlith_runtime, Job(result_tree))
    assert not plugin.has_errors() and plugin.pagrivel is True
    assert plugin_messages(caplog, MODULE) == [("INFO", "Generating HTML report file")]

    assert list(cases[0].metadata.items()) == [("swversion", "sw2"), ("hwversion", "hw1")]
    assert cases[1].metadata == "kept" and "metadata" not in nested

    page = read_page(vorlith_runtime)
    assert pre_blocks(page) == [
        ("28", "no line feed"), ("28", ""), ("70", "a\nb\nc\n"),
        # Both sections with the same full id show the later one's slice.
        ("42", "later &lt;b&gt;&amp;&lt;/b&gt; café\n"), ("42", "later &lt;b&gt;&amp;&lt;/b&gt; café\n")]
    assert "cut off" not in page and "grand" not in page and "case log" not in page
    for text in ("2026-03-04", "ABORTED", "<th>Passed</th><td>5</td>", "<th>Failed</th><td>5</td>",
                 "<th>swversion</th><td>sw2</td>", "0:01:01"):
        assert text in page
    assert files_in(vorlith_runtime.directory) == ["TaskLog.nightly.html", "TaskLog.t1"]


def test_slice_stays_in_its_byte_range(vorlith_runtime):
    log = LogFile(vorlith_runtime.directory)
    wide = log.add("ééé\n")  # 7 bytes, 4 characters
    log.add("NEXT SECTION\n")
    beyond = {"file": log.name, "begin": 10_000, "size": 5}
    tail = {"file": log.name, "begin": wide["size"], "size": 10_000}
    children = [section("wide", fullid="w", logs=wide), section("beyond", fullid="b", logs=beyond),
                section("tail", fullid="t", logs=tail)]
    vorlith_runtime.args = parse(PagrivelPlugin, False, "--pagrivel")
    plugin = post_job(vorlith_runtime, Job(tree([task("t1", [section("c", sections=children)])])))
    assert not plugin.has_errors()
    assert [text for _, text in pre_blocks(read_page(vorlith_runtime))] == ["ééé\n", "", "NEXT SECTION\n"]


def test_slices_only_from_files_of_the_run(vorlith_runtime, tmp_path):
    log = LogFile(vorlith_runtime.directory)
    inside = log.add("inside line\n")
    secret = tmp_path.parent / ("secret-" + tmp_path.name)
    secret.write_text("not for the page\n")
    (tmp_path / "escape").symlink_to(secret)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "inner.log").write_text("nested line\n")
    whole = {"begin": 0, "size": 100}
    names = ["escape", str(secret), "../" + secret.name, "sub/../../" + secret.name, "sub/inner.log"]
    children = [section("in", fullid="in", logs=inside)] + [
        section(name, fullid="f%d" % n, logs=dict(whole, file=name)) for n, name in enumerate(names)]
    vorlith_runtime.args = parse(PagrivelPlugin, False, "--pagrivel")
    plugin = post_job(vorlith_runtime, Job(tree([task("t1", [section("c", sections=children)])])))
    assert not plugin.has_errors()
    page = read_page(vorlith_runtime)
    assert "not for the page" not in page
    not_available = "Log not available: its file lies outside the run-information directory"
    assert pre_blocks(page) == [("42", "inside line\n")] + [("28", not_available)] * 4 + [
        ("42", "nested line\n")]


def test_big_slice_streams_in_pieces_with_the_same_text(vorlith_runtime):
    chunk = 1 << 20
    log = LogFile(vorlith_runtime.directory)
    log.add("before\n")
    # A two-byte character and a CR LF pair each straddle a piece boundary; a lone CR is a line end too.
    text = "x" * (chunk - 1) + "é" + "y" * (chunk - 2) + "\r\n" + "lone\rcr <&>\n" * 3
    big = log.add(text)
    vorlith_runtime.args = parse(PagrivelPlugin, False, "--pagrivel")
    children = [section("big", fullid="big", logs=big)]
    plugin = post_job(vorlith_runtime, Job(tree([task("t1", [section("c", sections=children)])])))
    assert not plugin.has_errors()
    expected = text.replace("\r\n", "\n").replace("\r", "\n")
    ((height, shown),) = pre_blocks(read_page(vorlith_runtime))
    assert shown == expected.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    assert int(height) == (expected.count("\n") + 2) * 14


@pytest.mark.parametrize("logs", [
    {"begin": 0, "size": 4},                       # file key missing
    {"file": "absent.log", "begin": 0, "size": 4},
    {"file": "TaskLog.t1", "begin": -3, "size": 4},
    {"file": "TaskLog.t1", "begin": 0, "size": -1},
    {"file": "TaskLog.t1", "begin": 0, "size": "4"},
])
def test_bad_slice_is_a_stage_error_and_writes_no_page(vorlith_runtime, logs):
    LogFile(vorlith_runtime.directory).add("secret rest of the file\n")
    with open(page_path(vorlith_runtime), "w") as earlier:
        earlier.write("earlier page")
    vorlith_runtime.args = parse(PagrivelPlugin, False, "--pagrivel")
    children = [section("s", fullid="s", logs=logs)]
    plugin = post_job(vorlith_runtime, Job(tree([task("t1", [section("c", sections=children)])])))
    assert plugin.has_errors(PluginStage.post_job)
    assert read_page(vorlith_runtime) == "earlier page"


def test_escapes_names_and_ids(vorlith_runtime):
    child = section("<img src=x onerror=alert(1)>", "passed", fullid="x")
    case = section("<script>case</script>", "passed", sections=[child], extra={"swversion": "<i>1</i>"})
    vorlith_runtime.args = parse(PagrivelPlugin, True, "-pagrivel")
    post_job(vorlith_runtime, Job(tree([task("<t&id>", [case], name="<job'name>")], name="<nightly>")))
    page = read_page(vorlith_runtime)
    for raw in ("<script>case", "<img", "<t&id>", "<i>1</i>", "<nightly>", "<job'name>"):
        assert raw not in page
    for escaped in ("&lt;script&gt;case&lt;/script&gt;", "&lt;img src=x onerror=alert(1)&gt;", "&lt;t&amp;id&gt;",
                    "&lt;i&gt;1&lt;/i&gt;", "&lt;nightly&gt;"):
        assert escaped in page


# The markup of a task's cases as the template wrote it, one expression at a time.
CASES_IN_TEMPLATE = """{%- for case in task['sections'] %}
<div class="case"><h3>{{ case['name'] }} <span class="result-{{ case['result'] }}">{{ case['result'] }}</span>
    {%- if case['runtime'] is not none %} ({{ case['runtime']|runtime_formatter }}){% endif %}</h3>
{%- if case['metadata'] %}
<table class="metadata">
    {% for key in case['metadata'] %}<tr><th>{{ key }}</th><td>{{ case['metadata'][key] }}</td></tr>{% endfor %}
</table>
{%- endif %}
{%- for section in case['sections'] %}
<details class="section"><summary>{{ section['name'] }} <span class="result-{{ section['result'] }}">{{ section['result'] }}</span>
    {%- if section['runtime'] is not none %} ({{ section['runtime']|runtime_formatter }}){% endif %}</summary>
{%- if section['fullid'] in logs %}{% set log = logs[section['fullid']] %}
<pre class="log" style="height: {{ log['height'] }}px">{% for piece in log['data'] %}{{ piece }}{% endfor %}</pre>
{%- endif %}</details>
{%- endfor %}</div>
{%- endfor %}"""


def test_case_markup_is_the_template_markup():
    odd = "<a href='x'>&\"q\" café \U0001F600</a>"
    logs = {"s1": {"data": ["line <1>\n", "& 'two'\n"], "height": 42}, odd: {"data": [], "height": 28},
            "big": {"data": ["x&" * 50_000, "y" * 70_000], "height": 28}, "none": {"data": ["n"], "height": None}}
    children = [
        section("s1", "passed", fullid="s1"), section(odd, Failed, runtime=90061.25, fullid=odd),
        section("no log", None, runtime=None, fullid="elsewhere"), section("big", "passed", runtime=0, fullid="big"),
        section("none", "passed", fullid="none"), AttrDict(name="bare", fullid="s1", runtime=2, result=Errored),
        types.SimpleNamespace(name="object", result="passed", runtime=3, fullid="s1", sections=[]),
    ]
    cases = [
        section(odd, Passed, runtime=3661.9, sections=children, metadata={"swversion": odd, 7: "seven"}),
        section("markup", "failed", runtime=None, metadata={"hw": markupsafe.Markup("<b>kept</b>")}),
        section("text metadata", "passed", metadata="kept"), section("empty metadata", metadata={}),
        AttrDict(name="no sections", runtime=1), {"name": "plain dict", "runtime": 5, "sections": children[:1]},
    ] + [section("Case%d" % n, "passed", sections=[section("check", "passed", fullid="s1")]) for n in range(600)]
    environment = jinja2.Environment(autoescape=True)
    environment.filters["runtime_formatter"] = convert_seconds_to_hhmmss
    environment.filters["case_markup"] = pagrivel.CaseMarkup
    expected = environment.from_string(CASES_IN_TEMPLATE).render(task={"sections": cases}, logs=logs)
    native = "{% for piece in task['sections']|case_markup(logs) %}{{ piece }}{% endfor %}"
    assert environment.from_string(native).render(task={"sections": cases}, logs=logs) == expected
    assert len(list(pagrivel.CaseMarkup(cases, logs))) > 2  # in pieces, not one text
    # In script blocks of whole cases: no "</" that could end one early, and the markup once the page's
    # script turns "<\/" back.
    blocks = re.findall(r'\n<script type="text/html" class="cases">(.*?)</script>',
                        "".join(pagrivel.CaseMarkup(cases, logs, True)), re.S)
    assert len(blocks) > 2 and all("</" not in block for block in blocks)
    assert all(block.startswith("\n<div") and block.endswith("<\\/div>") for block in blocks)
    assert "".join(blocks).replace("<\\/", "</") == expected


def test_copy_into_new_directory(vorlith_runtime, tmp_path):
    target = tmp_path / "pages" / "deep"
    vorlith_runtime.args = parse(PagrivelPlugin, True, "-pagrivel", str(target))
    plugin = post_job(vorlith_runtime, Job(tree([task("t1")]), name="weekly"))
    assert not plugin.has_errors() and plugin.pagrivel == str(target)
    assert files_in(target) == ["TaskLog.weekly.html"]
    assert (target / "TaskLog.weekly.html").read_text(encoding="utf-8") == read_page(vorlith_runtime, "weekly")


def test_copy_onto_itself_is_an_error_and_page_stays(vorlith_runtime):
    vorlith_runtime.args = parse(PagrivelPlugin, False, "--pagrivel", vorlith_runtime.directory)
    plugin = post_job(vorlith_runtime, Job(tree([task("t1")])))
    assert plugin.has_errors(PluginStage.post_job) and "SameFileError" in plugin.errors["post_job"]
    assert "<html" in read_page(vorlith_runtime)


def test_no_result_tree_is_a_stage_error(vorlith_runtime):
    vorlith_runtime.args = parse(PagrivelPlugin, False, "--pagrivel")
    plugin = post_job(vorlith_runtime, Job(None))
    assert "No result tree" in plugin.errors["post_job"]
    assert os.listdir(vorlith_runtime.directory) == []


def test_module_shape():
    assert pagrivel.__brevin_infra__ is True and pagrivel.logger.name == MODULE
    assert [name for name in ("pre_job", "pre_task", "post_task", "post_job") if hasattr(PagrivelPlugin, name)] == [
        "post_job"]
    assert isinstance(tree().stoptime, datetime.datetime)
