"""The rerun file written in the post-job stage, and read back by a later run."""
import os
from types import SimpleNamespace

import pytest
import yaml

from halvo.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped

HEADER = ("# rerun.results file that contains the information of each task and their\n"
          "# testcases.\n"
          "# Please Check the following link for more information:\n"
          "# http://halvo-docs.example.com/documentation/html/brevin/rerun.html\n")


def section(type, id, result, sections=()):
    return SimpleNamespace(type=type, id=id, result=result, sections=list(sections))


def task(id, sections=(), **fields):
    return SimpleNamespace(id=id, sections=list(sections), **fields)


def job_of(*tasks):
    return SimpleNamespace(details=lambda: SimpleNamespace(tasks=list(tasks)))


def written(plugin):
    with open(os.path.join(plugin.runtime.directory, "rerun.results")) as stream:
        text = stream.read()
    assert text.startswith(HEADER)
    return text, yaml.safe_load(text)


def test_report_of_every_task(plugin):
    plugin.post_job(job_of(
        task("mixed", testscript="/s/mixed.py", sections=[
            section("CommonSetup", "common_setup", Failed),
            section("CommonSetup", "common_setup", Passed),  # a second one replaces the first
            section("Testcase", "tc1", Failed, sections=[section("Testcase", "nested", Errored)]),
            section("Subsection", "sub", Errored),
            section("testcase", "lower", Errored),
            section("Testcase", "tc2", Passx),
            section("CommonCleanup", "common_cleanup", Skipped),
        ]),
        task("empty", testscript="/s/empty.py"),
        task("no_script", sections=[section("Testcase", "tc1", Blocked)]),
    ))
    _, report = written(plugin)
    assert report == {
        "mixed": {
            "testscript": "/s/mixed.py",
            "commonSetup": {"name": "common_setup", "result": "PASSED"},
            "testcases": [{"name": "tc1", "result": "FAILED"}, {"name": "tc2", "result": "PASSX"}],
            "commonCleanup": {"name": "common_cleanup", "result": "SKIPPED"},
        },
        "empty": {"testscript": "/s/empty.py", "testcases": []},
        "no_script": {"testscript": None, "testcases": [{"name": "tc1", "result": "BLOCKED"}]},
    }


@pytest.mark.parametrize("text", [
    "plain", "/s/a-b_c.d/Case000001", "y", "On", "NULL", "Nulls", "_x", "x" * 99, "x" * 140, "x" * 3000,
    "yes", "null", "1.5", "- x", "a: b", "#c", "'q' \"d\"", " lead", "trail ",
    "words " * 30, "'q' " * 40, "", "café ☃", "tab\tline\nbreak", "\x85", "ⅷ" * 50,
])
def test_text_is_the_pure_yaml_dump(plugin, text):
    plugin.post_job(job_of(task(text, testscript="/s/%s.py" % text, sections=[
        section("CommonSetup", "common_setup", Passed), section("Testcase", text, Failed),
        section("Testcase", "tc " + text, Passed)])))
    expected = {text: {"testcases": [{"name": text, "result": "FAILED"}, {"name": "tc " + text, "result": "PASSED"}],
                       "testscript": "/s/%s.py" % text,
                       "commonSetup": {"name": "common_setup", "result": "PASSED"}}}
    with open(os.path.join(plugin.runtime.directory, "rerun.results"), encoding="utf-8", newline="") as stream:
        assert stream.read() == HEADER + yaml.safe_dump(expected)


def test_text_of_many_tasks_is_the_pure_yaml_dump(plugin):
    plugin.post_job(job_of(
        task("b", testscript="/s/b.py", sections=[section("CommonCleanup", "common_cleanup", Failed),
                                                  section("Testcase", "tc2", Passed)]),
        task("a1", sections=[section("CommonSetup", "common_setup", Blocked)]),
        task("a", testscript="/s/a.py", result=Errored)))
    _, report = written(plugin)
    with open(os.path.join(plugin.runtime.directory, "rerun.results"), encoding="utf-8", newline="") as stream:
        assert stream.read() == HEADER + yaml.safe_dump(report)
    assert list(report) == ["a", "a1", "b"] and report["a1"]["testscript"] is None
    assert report["a"]["result"] == "ERRORED"


def test_later_record_of_the_same_task_replaces_the_earlier(plugin):
    plugin.post_job(job_of(task("t1", testscript="/s/a.py", sections=[section("Testcase", "a", Failed)]),
                           task("t1", testscript="/s/b.py")))
    assert written(plugin)[1] == {"t1": {"testscript": "/s/b.py", "testcases": []}}


def test_tasks_sharing_id_and_script_add_up_and_keep_what_did_not_pass(plugin):
    plugin.post_job(job_of(
        task("t1", testscript="/s/a.py", result=Passed, sections=[section("CommonSetup", "common_setup", Passed),
                                                                  section("Testcase", "a", Failed)]),
        task("t1", testscript="/s/a.py", result=Aborted, reason="exceeded max runtime of 2 s",
             sections=[section("CommonSetup", "common_setup", Errored), section("Testcase", "a", Passed)])))
    assert written(plugin)[1] == {"t1": {
        "testscript": "/s/a.py", "result": "ABORTED", "commonSetup": {"name": "common_setup", "result": "ERRORED"},
        "testcases": [{"name": "a", "result": "FAILED"}, {"name": "a", "result": "PASSED"}]}}


@pytest.mark.parametrize("fields, sections, written_result", [
    ({"result": Errored}, [], "ERRORED"),  # nothing recorded: its script could not be loaded
    ({"result": Aborted, "reason": "killed"}, [section("Testcase", "a", Aborted)], "ABORTED"),  # did not finish
    ({"result": Failed}, [section("Testcase", "a", Failed)], None),  # its testcases tell it all
])
def test_task_result_written_where_the_sections_do_not_tell_it_all(plugin, fields, sections, written_result):
    plugin.post_job(job_of(task("t1", testscript="/s/a.py", sections=sections, **fields)))
    assert written(plugin)[1]["t1"].get("result") == written_result


def test_no_tasks_and_an_existing_file_is_replaced(plugin):
    path = os.path.join(plugin.runtime.directory, "rerun.results")
    with open(path, "w") as stream:
        stream.write("t0: {testscript: /s/old.py}\n" * 50)
    plugin.post_job(job_of())
    assert written(plugin) == (HEADER + "{}\n", {})


@pytest.mark.parametrize("job, error", [
    (SimpleNamespace(details=lambda: None), AttributeError),      # no result tree
    (job_of(task("t1", sections=[SimpleNamespace(type="Testcase", id="x")])), AttributeError),  # no result
    (job_of(task("t1", testscript=object())), yaml.YAMLError),    # not plain data: refused, not pickled
])
def test_failure_writes_no_file_and_keeps_the_earlier_one(plugin, job, error):
    # The file appears only complete: a cut-off file would rerun the wrong tasks.
    path = os.path.join(plugin.runtime.directory, "rerun.results")
    with pytest.raises(error):
        plugin.post_job(job)
    assert os.listdir(plugin.runtime.directory) == []
    plugin.post_job(job_of(task("t0", testscript="/s/t0.py")))
    earlier = open(path).read()
    with pytest.raises(error):
        plugin.post_job(job)
    assert open(path).read() == earlier and os.listdir(plugin.runtime.directory) == ["rerun.results"]


def test_missing_directory_fails_the_stage(plugin, tmp_path):
    plugin.runtime.vorlith.vorlith_dir = str(tmp_path / "gone")
    with pytest.raises(FileNotFoundError):
        plugin.post_job(job_of())


def test_written_file_selects_the_failures_when_read_back(plugin, pre_job):
    # Ids that YAML would read as numbers, booleans or null must come back as text.
    plugin.post_job(job_of(
        task("1234", testscript="/s/a.py", sections=[section("CommonSetup", "common_setup", Passed),
                                                    section("Testcase", "007", Failed),
                                                    section("Testcase", "tc2", Passed),
                                                    section("CommonCleanup", "common_cleanup", Failed)]),
        task("yes", testscript="/s/b.py", sections=[section("CommonSetup", "common_setup", Errored),
                                                   section("Testcase", "null", Blocked)]),
        task("green", testscript="/s/c.py", sections=[section("Testcase", "tc1", Passed)]),
    ))
    job = pre_job("--rerun-file", os.path.join(plugin.runtime.directory, "rerun.results"))
    assert job.rerun_dict == {
        "1234": {"sections": ["007", "common_setup", "common_cleanup"], "testscript": "/s/a.py"},
        "yes": {"testscript": "/s/b.py"},
    }
