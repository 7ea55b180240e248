import argparse
import logging
import os
import re
import sys
import xml.etree.ElementTree as ET

import pytest

from halvo.brevin.plugins import tolvi
from halvo.brevin.plugins.stages import PluginStage
from halvo.brevin.plugins.tolvi import TolviPlugin, pad_number
from halvo.utils.parser import SUPPRESS
from reports_helpers import Job, Reporter, files_in, parse, plugin_messages, section, task, tree

MODULE = "halvo.brevin.plugins.tolvi"
LINK = " Please see the prisq link to view the log: "
STDOUT = "# FIXME: fill this with the STDOUT of the test run"
STDERR = "# FIXME: fill this with the STDERR of the test run"

SUMMARY = "\n".join([
    "<style type='text/css'>",
    "    div#main-panel-content>table table{min-width:580px;}",
    "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}",
    "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}",
    "</style>",
    "<table class='tblReport'>",
    "    <tbody>",
    "        <tr>",
    "            <td class='tdFirst'>",
    '                <img style="width: 48px; height: 48px;',
    ' ' * 27 + '"src=',
    ' ' * 27 + '"http://localhost/brennix/reports.png"',
    "                />",
    "            </td>",
    "            <td>",
    "                %s (P: 7, Px: 0,",
    ' ' * 25 + "F: 1,",
    ' ' * 25 + "S: 0, B: 0,",
    ' ' * 25 + "E: 0, A: 0)",
    "                <br /><b>Success Rate</b>: 87.50%%",
    "            </td>",
    "        </tr>",
    "    </tbody>",
    "</table>",
])


def post_job(runtime, job):
    """Runs the stage the way the plugin manager does; gives the plugin."""
    plugin = TolviPlugin(runtime)
    plugin.run(job, PluginStage.post_job, Reporter())
    return plugin


def suites(path):
    root = ET.parse(os.path.join(path, "tolvi.xml")).getroot()
    return {suite.get("name"): suite.findall("testcase") for suite in root.iter("testsuite")}


@pytest.mark.parametrize("number, text", [(1, "001"), (42, "042"), (999, "999"), (1000, "1000"), (12345, "12345")])
def test_pad_number(number, text):
    assert pad_number(number) == text


@pytest.mark.parametrize("legacy, argv, tolvi_value, directory", [
    (True, [], False, None),
    (True, ["-tolvi"], True, None),
    (True, ["-tolvi_dir", "X"], False, "X"),
    (True, ["-tolvi", "-tolvi_dir", "X"], True, "X"),
    (False, [], False, None),
    (False, ["--tolvi"], None, None),
    (False, ["--tolvi", "X"], "X", None),
])
def test_option_forms(legacy, argv, tolvi_value, directory):
    args = parse(TolviPlugin, legacy, *argv)
    assert args.tolvi == tolvi_value and type(args.tolvi) is type(tolvi_value)
    assert getattr(args, "tolvi_directory", None) == directory
    assert hasattr(args, "tolvi_directory") == (directory is not None)


@pytest.mark.parametrize("legacy, actions", [
    (True, [(["-tolvi"], "tolvi", 0, True, None, False, None, "Generate tolvi report"),
            (["-tolvi_dir"], "tolvi_directory", None, None, "", SUPPRESS, str,
             "Specify an alternative location for the tolvi file")]),
    (False, [(["--tolvi"], "tolvi", "?", None, "DIR", False, None,
              "Generate tolvi report in the provided location. If used as a flag, "
              "generates tolvi reports runtime directory")]),
])
def test_option_group(legacy, actions):
    parser = argparse.ArgumentParser()
    TolviPlugin.configure_parser(parser, legacy)
    (group,) = [g for g in parser._action_groups if g.title == "Tolvi"]
    assert group.description is None
    assert [(a.option_strings, a.dest, a.nargs, a.const, a.metavar, a.default, a.type, a.help)
            for a in group._group_actions] == actions


@pytest.mark.parametrize("legacy, argv, copied", [
    (True, [], None),
    (True, ["-tolvi_dir", "{out}"], None),
    (True, ["-tolvi", "-tolvi_dir", ""], None),
    (False, ["--tolvi", ""], None),
    (True, ["-tolvi"], False),
    (False, ["--tolvi"], False),
    (True, ["-tolvi", "-tolvi_dir", "{out}"], True),
    (False, ["--tolvi", "{out}"], True),
])
def test_target_decides_files_and_copies(vorlith_runtime, tmp_path, caplog, legacy, argv, copied):
    out = str(tmp_path / "out" / "deeper")
    vorlith_runtime.args = parse(TolviPlugin, legacy, *[a.format(out=out) for a in argv])
    caplog.set_level(logging.DEBUG, MODULE)
    job = Job(tree([task("t1", [section("a", "passed")])]))
    plugin = post_job(vorlith_runtime, job)
    written = {"tolvi.xml", "report.html"} <= set(os.listdir(vorlith_runtime.directory))
    assert not plugin.has_errors()
    if copied is None:
        assert not plugin.tolvi and not written and plugin_messages(caplog, MODULE) == []
        assert files_in(out) is None
        return
    assert written and plugin_messages(caplog, MODULE) == [("INFO", "Generating Tolvi report files")]
    if copied:
        assert plugin.tolvi == out and files_in(out) == ["report.html", "tolvi.xml"]
        for name in ("tolvi.xml", "report.html"):
            with open(os.path.join(out, name)) as copy, open(os.path.join(vorlith_runtime.directory, name)) as own:
                assert copy.read() == own.read()
    else:
        assert plugin.tolvi is True and files_in(out) is None


def test_copy_replaces_files_in_existing_directory(vorlith_runtime, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "tolvi.xml").write_text("old")
    (out / "keep.txt").write_text("mine")
    vorlith_runtime.args = parse(TolviPlugin, False, "--tolvi", str(out))
    plugin = post_job(vorlith_runtime, Job(tree([task("t1")])))
    assert not plugin.has_errors()
    assert (out / "keep.txt").read_text() == "mine" and "<testsuites" in (out / "tolvi.xml").read_text()


def test_cases_numbering_and_entries(vorlith_runtime):
    vorlith_runtime.args = parse(TolviPlugin, False, "--tolvi")
    results = ["failed", "errored", "aborted", "skipped", "blocked", "passed", "passx", None]
    first = task("alpha", [section("s%d" % i, r, runtime=0.25 * (i + 1)) for i, r in enumerate(results)]
                 + [section("nested_parent", "passed", sections=[section("inner", "failed")])])
    many = [task("t%d" % i) for i in range(2, 12)]
    big = task("big", [section("x%d" % i, "passed") for i in range(1000)])
    post_job(vorlith_runtime, Job(tree([first] + many + [big])))

    found = suites(vorlith_runtime.directory)
    assert list(found)[0] == "1_alpha.py" and list(found)[-1] == "12_big.py" and "2_t2.py" in found
    cases = found["1_alpha.py"]
    assert [c.get("name") for c in cases] == ["001_s0", "002_s1", "003_s2", "004_s3", "005_s4", "006_s5",
                                              "007_s6", "008_s7", "009_nested_parent"]
    assert cases[0].get("classname") is None and float(cases[0].get("time")) == 0.25
    kinds = [[(e.tag, e.get("message"), e.text) for e in c if e.tag in ("failure", "error", "skipped")]
             for c in cases]
    assert kinds == [
        [("failure", "Test failed", LINK)], [("error", "Test errored", LINK)], [("error", "Test aborted", LINK)],
        [("skipped", "Test skipped", LINK)], [("skipped", "Test blocked", LINK)], [], [],
        # A section that never reported its result did not pass.
        [("error", "Test errored", LINK)], []]
    assert cases[0].find("system-out").text == "# FIXME: fill this with the STDOUT of the test run"
    assert cases[0].find("system-err").text == "# FIXME: fill this with the STDERR of the test run"
    assert found["2_t2.py"] == []
    assert [c.get("name") for c in found["12_big.py"]][::999] == ["001_x0", "1000_x999"]


def outcome_task(id, result, sections=(), **fields):  # noqa: A002
    node = task(id, sections)
    node.update(result=result, **fields)
    return node


def test_task_that_errored_or_aborted_before_a_testcase_finished_is_never_clean(vorlith_runtime):
    vorlith_runtime.args = parse(TolviPlugin, False, "--tolvi")
    reason = "exceeded max runtime of 2 s"
    tasks = [
        outcome_task("cut", "aborted", [section("setup", "passed", type="CommonSetup"),
                                        section("soak", "aborted", type="Testcase", reason=reason)], reason=reason),
        outcome_task("unloadable", "errored", details=["Caught error during task execution: x\nTraceback ..."]),
        outcome_task("killed", "errored", reason="killed by signal 9"),
        outcome_task("finished", "errored", [section("tc", "errored", type="Testcase")]),
        outcome_task("empty", "passed"),
    ]
    post_job(vorlith_runtime, Job(tree(tasks)))
    found = suites(vorlith_runtime.directory)

    def added(name):
        cases = [c for c in found[name] if "_task_" in c.get("name")]
        return [(c.get("name"), c.find("error").get("message"), c.find("error").text) for c in cases]

    assert added("1_cut.py") == [("003_task_aborted", "Task aborted: " + reason, reason)]
    assert added("2_unloadable.py") == [("001_task_errored", "Task errored: Caught error during task execution: x",
                                         "Caught error during task execution: x\nTraceback ...")]
    assert added("3_killed.py") == [("001_task_errored", "Task errored: killed by signal 9", "killed by signal 9")]
    assert added("4_finished.py") == [] and found["5_empty.py"] == []
    root = ET.parse(os.path.join(vorlith_runtime.directory, "tolvi.xml")).getroot()
    assert root.get("errors") == "5" and root.get("tests") == "6"


@pytest.mark.parametrize("log_url, expected", [
    ("https://logs.example/resultsviewer.faces?run=7",
     "https://logs.example/CLLogViewer.jsp?run=7&t=T%26x%3D1&tc=sec%20%231&top=tc"),
    ("http://host/{brace}", "http://host/{brace}&t=T%26x%3D1&tc=sec%20%231&top=tc"),
    ("ftp://host/resultsviewer.faces", "ftp://host/resultsviewer.faces"),
    ("", ""),
    (None, ""),
])
def test_case_link(vorlith_runtime, log_url, expected):
    vorlith_runtime.args = parse(TolviPlugin, True, "-tolvi")
    vorlith_runtime.vorlith.log_url = log_url
    plugin = post_job(vorlith_runtime, Job(tree([task("T&x=1", [section("sec #1", "failed")])])))
    assert not plugin.has_errors()
    (case,) = suites(vorlith_runtime.directory)["1_T&x=1.py"]
    assert case.find("failure").text == LINK + expected


def test_missing_log_url_attribute_gives_empty_link(vorlith_runtime):
    del vorlith_runtime.vorlith.log_url
    vorlith_runtime.args = parse(TolviPlugin, True, "-tolvi")
    post_job(vorlith_runtime, Job(tree([task("t", [section("s", "failed")])])))
    (case,) = suites(vorlith_runtime.directory)["1_t.py"]
    assert case.find("failure").text == LINK


@pytest.mark.parametrize("log_url, name, title", [
    (None, "nightly", "nightly"),
    ("http://ci/run?a=1&b=2", "nightly", '<a href="http://ci/run?a=1&amp;b=2">nightly</a>'),
    ('x" onmouseover="y', "<b>job</b>", '<a href="x&quot; onmouseover=&quot;y">&lt;b&gt;job&lt;/b&gt;</a>'),
])
def test_summary_file(vorlith_runtime, log_url, name, title):
    vorlith_runtime.args = parse(TolviPlugin, True, "-tolvi")
    vorlith_runtime.vorlith.log_url = log_url
    counts = {"passed": 7, "failed": 1, "success_rate": 87.5}
    post_job(vorlith_runtime, Job(tree([], name=name, summary=counts)))
    with open(os.path.join(vorlith_runtime.directory, "report.html")) as summary:
        assert summary.read() == SUMMARY % title
    # A tree without tasks still renders as an empty list of suites.
    assert ET.parse(os.path.join(vorlith_runtime.directory, "tolvi.xml")).getroot().findall("testsuite") == []


def test_xml_escapes_and_keeps_text(vorlith_runtime):
    vorlith_runtime.args = parse(TolviPlugin, True, "-tolvi")
    post_job(vorlith_runtime, Job(tree([task("t<1>", [section("a&b <c>", "passed")], name="café<&>")])))
    with open(os.path.join(vorlith_runtime.directory, "tolvi.xml"), encoding="utf-8") as xml:
        assert xml.read().startswith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")
    found = suites(vorlith_runtime.directory)
    assert [c.get("name") for c in found["1_café<&>"]] == ["001_a&b <c>"]


def junit_package_rendering(report_tree, link):
    """The document as the junit-xml package renders what the plugin hands it."""
    junit_xml = pytest.importorskip("junit_xml")
    suites = []
    for number, node in enumerate(report_tree.tasks, 1):
        cases = []
        for count, sec in enumerate(node.sections, 1):
            case = junit_xml.TestCase(pad_number(count) + "_" + str(sec.name), classname=None,
                                      elapsed_sec=sec.runtime, stdout=STDOUT, stderr=STDERR)
            result = "errored" if sec.result is None else str(sec.result)
            add = {"failed": case.add_failure_info, "errored": case.add_error_info,
                   "aborted": case.add_error_info, "skipped": case.add_skipped_info,
                   "blocked": case.add_skipped_info}.get(result)
            if add:
                add("Test " + result, LINK + link)
            cases.append(case)
        suites.append(junit_xml.TestSuite("%d_%s" % (number, node.name), cases))
    return junit_xml.to_xml_report_string(suites, encoding="UTF-8")


ODD_TEXTS = ["plain", "", "a&b <c> \"q\" 'a'", "tab\there", "line\nbreak", "cr\r\nlf", "lone\rcr",
             "ctrl\x01\x0b\x1f\x7f\x84\x85\x9f", "café ☃ 𝄞", "\ufdd0\ufffe\U0001fffe end", "]]> <!-- x -->"]


@pytest.mark.parametrize("tasks, log_url", [
    ([], None),
    ([("empty", [])], None),
    ([("t1", [("a", "passed", 0.25), ("b", "failed", 1.0), ("c", None, None), ("d", "skipped", 0),
             ("e", "aborted", 3), ("f", "blocked", 1e-7), ("g", "passx", 12345.678901234)]),
      ("t2", [("x", "errored", 0.1), ("y", "errored", 0.2)])], None),
    ([(text or "t", [(text, result, 0.5)]) for text, result in zip(ODD_TEXTS, ["failed", "passed"] * 6)],
     "file:" + "".join(ODD_TEXTS)),
])
def test_document_matches_the_junit_package(vorlith_runtime, tasks, log_url):
    vorlith_runtime.vorlith.log_url = log_url
    vorlith_runtime.args = parse(TolviPlugin, False, "--tolvi")
    report_tree = tree([task(tid, [section(name, result, runtime=runtime) for name, result, runtime in secs])
                        for tid, secs in tasks])
    plugin = post_job(vorlith_runtime, Job(report_tree))
    assert not plugin.has_errors()
    with open(os.path.join(vorlith_runtime.directory, "tolvi.xml"), encoding="utf-8", newline="") as xml:
        written = xml.read()
    expected = junit_package_rendering(report_tree, log_url or "")
    # Interpreters before 3.13 render tab, LF and CR raw in attribute values, where a reader
    # turns them into blanks; the file keeps them as references on every interpreter.
    expected = re.sub(r'="([^"]*)"', lambda value: '="%s"' % value.group(1).translate(ATTRIBUTE_REFS), expected)
    assert ET.canonicalize(written) == ET.canonicalize(expected)
    assert written.startswith(expected.split("\n", 1)[0])


ATTRIBUTE_REFS = {ord("\t"): "&#9;", ord("\n"): "&#10;", ord("\r"): "&#13;"}


def test_attribute_line_breaks_survive_reading(vorlith_runtime):
    vorlith_runtime.args = parse(TolviPlugin, False, "--tolvi")
    name = "line\nbreak\ttab\r\nend"
    post_job(vorlith_runtime, Job(tree([task(name, [section(name, "failed", runtime=1)])])))
    suite = ET.parse(os.path.join(vorlith_runtime.directory, "tolvi.xml")).getroot().find("testsuite")
    assert name in suite.get("name")
    assert suite.find("testcase").get("name") == "001_" + name


@pytest.mark.parametrize("case", ["target_is_file", "no_tree", "bad_rate"])
def test_failures_reach_the_stage_error(vorlith_runtime, tmp_path, case):
    target = tmp_path / "plain"
    target.write_text("user data")
    vorlith_runtime.args = parse(TolviPlugin, False, "--tolvi", str(target))
    details = {"target_is_file": tree(), "no_tree": None,
               "bad_rate": tree(summary={"success_rate": "n/a"})}[case]
    plugin = post_job(vorlith_runtime, Job(details))
    assert plugin.has_errors(PluginStage.post_job)
    assert target.read_text() == "user data"
    written = set(os.listdir(vorlith_runtime.directory)) & {"tolvi.xml", "report.html"}
    assert written == {"target_is_file": {"tolvi.xml", "report.html"}, "no_tree": set(),
                       "bad_rate": {"tolvi.xml"}}[case]


def test_module_shape():
    assert tolvi.__brevin_infra__ is True and tolvi.logger.name == MODULE
    assert [name for name in ("pre_job", "pre_task", "post_task", "post_job") if hasattr(TolviPlugin, name)] == [
        "post_job"]
