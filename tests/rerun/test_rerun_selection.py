"""The pre-job selection, the pre-task section filter and the Matcher."""
import logging
import textwrap
import zipfile
from types import SimpleNamespace

import pytest
import yaml

from halvo.brevin.plugins.rerun import Matcher
from halvo.brevin.plugins.stages import PluginStage

LOGGER = "halvo.brevin.plugins.rerun"
DEFAULT_CONDITION = ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]
HEADER = ("# rerun.results file that contains the information of each task and their\n"
          "# testcases.\n"
          "# Please Check the following link for more information:\n"
          "# http://halvo-docs.example.com/documentation/html/brevin/rerun.html\n")
BOTH = ["common_setup", "common_cleanup"]


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


def write(tmp_path, text, name="rerun.results"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return str(path)


@pytest.mark.parametrize("options, condition", [
    ([], DEFAULT_CONDITION),
    (["--rerun-condition", "failed", "errored"], ["FAILED", "ERRORED"]),
    (["--rerun-condition", "failed  errored"], ["FAILED", "ERRORED"]),
    (["--rerun-condition", "failed,errored"], ["FAILED,ERRORED"]),
])
def test_condition_reaches_the_job_and_nothing_is_selected(pre_job, plugin, options, condition):
    job = pre_job(*options)
    assert job.rerun_condition == condition
    assert job.rerun_condition is plugin.condition
    assert job.rerun_dict is None and plugin.dict == {}


def test_condition_skips_values_that_are_not_text(pre_job, plugin):
    plugin.runtime.args = SimpleNamespace(rerun_condition=["failed", None, 3, "BLOCKED\tSKIPPED"],
                                          rerun_file=None, rerun_tasks=[])
    plugin.pre_job(plugin.runtime.job)
    assert plugin.runtime.job.rerun_condition == ["failed", "BLOCKED", "SKIPPED"]


@pytest.mark.parametrize("values, condition", [(["failed", "passed"], ["FAILED", "PASSED"]),
                                               (["errored Passed"], ["ERRORED", "PASSED"])])
def test_passed_is_refused(pre_job, plugin, values, condition):
    with pytest.raises(ValueError) as error:
        pre_job("--rerun-condition", *values)
    assert str(error.value) == '"PASSED" is not an allowed result type for Rerun Plugin.'
    # The plugin holds the list it refused; the job never gets it.
    assert plugin.condition == condition
    assert plugin.runtime.job.rerun_condition == []


def test_stage_error_is_recorded_by_the_plugin_framework(plugin, caplog):
    plugin.runtime.args.rerun_condition = ["PASSED"]
    plugin.runtime.plugins.run(plugin.runtime.job, stage=PluginStage.pre_job)
    assert plugin.runtime.plugins.has_errors(stage=PluginStage.pre_job)
    assert "is not an allowed result type" in plugin.errors["pre_job"]
    assert any("Caught error in plugin 'RerunPlugin'" in r.getMessage() for r in caplog.records)
    assert plugin.runtime.job.rerun_dict is None


# Each report is read with the default condition unless the case gives one.
REPORTS = [
    ("no testcases, no common setup: whole task",
     "t1: {testscript: /s/a.py}", [], {"t1": {"testscript": "/s/a.py"}}),
    ("empty testcases, no common setup: no entry",
     "t1: {testscript: /s/a.py, testcases: []}", [], None),
    ("failed common setup: whole task whatever the testcases",
     """
     t1:
       testscript: /s/a.py
       commonSetup: {name: common_setup, result: FAILED}
       testcases: [{name: tc1, result: PASSED}]
     """, [], {"t1": {"testscript": "/s/a.py"}}),
    ("common setup not in the condition, no testcases: no entry",
     "t1: {testscript: /s/a.py, commonSetup: {result: PASSED}}", [], None),
    ("common setup passed: failed and result-less testcases are selected",
     """
     t1:
       testscript: /s/a.py
       commonSetup: {name: common_setup, result: PASSED}
       commonCleanup: {name: common_cleanup, result: FAILED}
       testcases:
         - {name: tc1, result: FAILED}
         - {name: tc2, result: PASSED}
         - {name: tc3}
     """, [], {"t1": {"sections": ["tc1", "tc3"] + BOTH, "testscript": "/s/a.py"}}),
    ("a chosen testcase without a name adds nothing",
     "t1: {testscript: /s/a.py, testcases: [{result: FAILED}, {name: tc2, result: PASSED}]}", [], None),
    ("lower-case results never match",
     "t1: {testscript: /s/a.py, testcases: [{name: tc1, result: failed}]}", [], None),
    ("the key order is skipped whatever it holds",
     "order: [1, 2]\nt1: {testscript: /s/a.py}", [], {"t1": {"testscript": "/s/a.py"}}),
    ("everything passed: nothing selected",
     "t1: {testscript: /s/a.py, commonSetup: {result: PASSED}, testcases: [{name: tc1, result: PASSED}]}",
     [], None),
    ("a narrower condition",
     "t1: {testscript: /s/a.py, testcases: [{name: tc1, result: FAILED}, {name: tc2, result: ERRORED}]}",
     ["--rerun-condition", "errored"], {"t1": {"sections": ["tc2"] + BOTH, "testscript": "/s/a.py"}}),
    ("a task's own result in the condition: whole task (it did not finish, or recorded nothing)",
     "t1: {testscript: /s/a.py, result: ABORTED, testcases: [{name: tc1, result: PASSED}]}", [],
     {"t1": {"testscript": "/s/a.py"}}),
    ("a task's own result outside the condition: its testcases decide",
     "t1: {testscript: /s/a.py, result: ERRORED, testcases: [{name: tc1, result: FAILED}]}",
     ["--rerun-condition", "failed"], {"t1": {"sections": ["tc1"] + BOTH, "testscript": "/s/a.py"}}),
    ("entries keep the document order",
     "b: {testscript: /s/b.py}\na: {testscript: /s/a.py}", [],
     {"b": {"testscript": "/s/b.py"}, "a": {"testscript": "/s/a.py"}}),
]


@pytest.fixture(params=["C loader", "pure loader"])
def yaml_loader(request, monkeypatch):
    """The rerun file read with the YAML package's C loader (made sure it is the
    one used), or with the pure one where the package has no C loader."""
    if request.param == "pure loader":
        monkeypatch.delattr(yaml, "CSafeLoader", raising=False)
        yield
        return
    if not hasattr(yaml, "CSafeLoader"):
        pytest.skip("the YAML package here has no C loader")
    used = []

    class Counted(yaml.CSafeLoader):
        def __init__(self, stream):
            used.append(stream)
            super().__init__(stream)

    monkeypatch.setattr(yaml, "CSafeLoader", Counted)
    yield
    assert used, "the C loader was there but not used"


@pytest.mark.parametrize("text, options, expected", [case[1:] for case in REPORTS],
                         ids=[case[0] for case in REPORTS])
def test_selection_from_a_rerun_file(pre_job, plugin, tmp_path, caplog, yaml_loader, text, options, expected):
    job = pre_job("--rerun-file", write(tmp_path, text), *options)
    assert job.rerun_dict == expected
    if expected is not None:
        assert list(job.rerun_dict) == list(expected)
        assert job.rerun_dict is plugin.dict
    assert warnings(caplog) == []


@pytest.mark.parametrize("text, error, message", [
    ("t0: {testscript: /s/a.py}\nt1: {testcases: []}", KeyError, "t1 does not contain 'testscript'."),
    ("t1: {testscript: null}", KeyError, "t1 does not contain 'testscript'."),
    ("- t1\n- t2", TypeError, "the document must be a mapping, not list"),
    ("t1: /s/a.py", TypeError, "the entry of task 't1' must be a mapping, not str"),
    ("t1: {testscript: /s/a.py, commonSetup: [FAILED]}", TypeError, "commonSetup of the entry of task 't1'"),
    ("t1: {testscript: /s/a.py, testcases: tc1}", TypeError, "testcases of the entry of task 't1' must be a list"),
    ("t1: {testscript: /s/a.py, testcases: [tc1]}", TypeError, "a testcase of the entry of task 't1'"),
])
def test_malformed_report_fails_the_stage(pre_job, plugin, tmp_path, text, error, message):
    with pytest.raises(error) as caught:
        pre_job("--rerun-file", write(tmp_path, text))
    assert message in str(caught.value)
    assert plugin.runtime.job.rerun_dict is None
    assert plugin.runtime.job.rerun_condition == DEFAULT_CONDITION


def zip_with(tmp_path, name, members):
    path = tmp_path / name
    with zipfile.ZipFile(path, "w") as archive:
        for member, text in members.items():
            archive.writestr(member, text)
    return str(path)


UNREADABLE = ("Unable to read rerun file: %s. There might be a problem with the yaml format or the archive "
              "that contains it. Everything will run.")
MISSING = "Rerun file: %s does not exist. Everything will run."


@pytest.mark.parametrize("make, message", [
    (lambda d: str(d / "nowhere.results"), MISSING),
    (lambda d: str(d), MISSING),
    (lambda d: write(d, "t1: {testscript: [unclosed\n"), UNREADABLE),
    (lambda d: write(d, "t1: {testscript: /s/a.py}\n---\nt2: {testscript: /s/b.py}\n"), UNREADABLE),
    (lambda d: (d / "latin.results").write_bytes(b"t1: {testscript: /s/\xe9.py}\n") and str(d / "latin.results"),
     UNREADABLE),
    (lambda d: zip_with(d, "EARLIER.ZIP", {"console.log": "x"}), UNREADABLE),
    # Only the member of that exact name at the top level counts.
    (lambda d: zip_with(d, "earlier.zip", {"run.1/rerun.results": "t1: {testscript: /s/a.py}"}), UNREADABLE),
    (lambda d: write(d, "t1: {testscript: /s/a.py}", name="plain.zip"), UNREADABLE),
    (lambda d: str(d / "gone.zip"), MISSING),
], ids=["missing", "directory", "yaml-error", "two-documents", "undecodable", "zip-without-member",
        "zip-member-in-folder", "not-a-zip", "missing-zip"])
def test_unreadable_rerun_file_lets_everything_run(pre_job, tmp_path, caplog, make, message):
    caplog.set_level(logging.DEBUG, LOGGER)
    path = make(tmp_path)
    job = pre_job("--rerun-file", path)
    # The one warning is all the module logs.
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        (logging.WARNING, message % path)]
    assert job.rerun_dict is None
    assert job.rerun_condition == DEFAULT_CONDITION


def test_unsafe_yaml_is_not_constructed(pre_job, tmp_path, caplog, yaml_loader):
    path = write(tmp_path, "t1: !!python/object/apply:os.system ['touch %s']\n" % (tmp_path / "pwned"))
    assert pre_job("--rerun-file", path).rerun_dict is None
    assert warnings(caplog) == [UNREADABLE % path]
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("text", ["", HEADER, "null\n", "# just a comment\n~\n"],
                         ids=["empty", "header-only", "null", "tilde"])
def test_empty_document_is_an_empty_report(pre_job, tmp_path, caplog, text):
    assert pre_job("--rerun-file", write(tmp_path, text)).rerun_dict is None
    assert warnings(caplog) == []


@pytest.mark.parametrize("name", ["earlier.zip", "earlier.Zip"])
def test_rerun_file_inside_a_zip_archive(pre_job, tmp_path, name):
    path = zip_with(tmp_path, name, {"rerun.results": HEADER + "t1: {testscript: /s/a.py, testcases: "
                                                              "[{name: tc1, result: ABORTED}]}\n",
                                     "run.1/rerun.results": "t9: {testscript: /s/z.py}\n"})
    assert pre_job("--rerun-file", path).rerun_dict == {
        "t1": {"sections": ["tc1"] + BOTH, "testscript": "/s/a.py"}}


@pytest.mark.parametrize("legacy", [False, True])
def test_selection_from_task_lists(pre_job, caplog, legacy):
    option = "-rerun_task" if legacy else "--rerun-task"
    job = pre_job(option, "t1", "/s/a.py", "tc1",
                  option, "lonely",
                  option, "t2", "rel/b.py",
                  option, "t3", "/s/c.py", "x", "y",
                  option, "t3", "/s/c2.py", legacy=legacy)
    assert job.rerun_dict == {
        "t1": {"sections": ["tc1"] + BOTH, "testscript": "/s/a.py"},
        "t2": {"testscript": "rel/b.py"},
        "t3": {"testscript": "/s/c2.py"},
    }
    assert warnings(caplog) == [
        "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL SECTIONS...] - instead found:",
        "lonely",
        "These arguments will not be parsed.",
    ]


def test_only_incomplete_task_lists_select_nothing(pre_job, caplog):
    assert pre_job("--rerun-task", "a", "--rerun-task", "b").rerun_dict is None
    assert warnings(caplog)[1::3] == ["a", "b"]


def test_matcher():
    matcher = Matcher(["tc1", "tc2", "tc1"])
    assert matcher.args == {"tc1", "tc2"}
    assert matcher("other", "tc2") is True
    assert matcher("other") is False
    assert matcher() is False
    assert repr(matcher) == "Matcher(%s)" % ({"tc1", "tc2"},)
    assert matcher.args == {"tc1", "tc2"}
    assert repr(Matcher([])) == "Matcher(set())"


@pytest.mark.parametrize("taskid, testscript, expect_matcher", [
    ("t1", "/s/a.py", True),
    ("t2", "/s/b.py", False),   # whole-task entry
    ("t1", "/s/other.py", False),
    ("t9", "/s/a.py", False),
])
def test_pre_task_sets_the_section_filter(pre_job, plugin, taskid, testscript, expect_matcher):
    pre_job("--rerun-task", "t1", "/s/a.py", "tc1", "--rerun-task", "t2", "/s/b.py")
    given = {"uids": "from the job file", "groups": ["g1"], "count": 3}
    task = SimpleNamespace(taskid=taskid, testscript=testscript, kwargs=dict(given))
    plugin.pre_task(task)
    if expect_matcher:
        assert isinstance(task.kwargs["uids"], Matcher)
        assert task.kwargs["uids"].args == {"tc1", "common_setup", "common_cleanup"}
        assert task.kwargs["groups"] is None and task.kwargs["count"] == 3
    else:
        assert task.kwargs == given
