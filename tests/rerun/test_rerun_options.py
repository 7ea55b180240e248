"""The "Rerun" options in both forms."""
import argparse

import pytest

from halvo.brevin.plugins.rerun import RerunPlugin

DEFAULT_CONDITION = ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]
HELP = {
    "rerun_file": "rerun.results file that contains the information of tasks and testcases",
    "rerun_tasks": "TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task to rerun. "
                   "Can be used multiple times for multiple tasks.",
    "rerun_condition": "Results type list for the condition of rerun plugin.",
}
FORMS = {
    True: {"rerun_file": "-rerun_file", "rerun_tasks": "-rerun_task", "rerun_condition": "-rerun_condition"},
    False: {"rerun_file": "--rerun-file", "rerun_tasks": "--rerun-task", "rerun_condition": "--rerun-condition"},
}


def configured(legacy):
    parser = argparse.ArgumentParser(prog="brevin")
    assert RerunPlugin.configure_parser(parser, legacy_cli=legacy) is parser
    return parser


@pytest.mark.parametrize("legacy", [True, False])
def test_option_table(legacy):
    parser = configured(legacy)
    group = parser._action_groups[-1]
    assert group.title == "Rerun"
    actions = {action.dest: action for action in group._group_actions}
    assert set(actions) == set(HELP)
    expected = {  # dest: (nargs, metavar, default)
        "rerun_file": (None, "FILE", None),
        "rerun_tasks": ("+", "", []),
        "rerun_condition": ("+", "", DEFAULT_CONDITION),
    }
    for dest, (nargs, metavar, default) in expected.items():
        action = actions[dest]
        assert action.option_strings == [FORMS[legacy][dest]]
        assert (action.nargs, action.metavar, action.default, action.help) == (nargs, metavar, default, HELP[dest])
        assert action.help is not argparse.SUPPRESS
    exclusive = parser._mutually_exclusive_groups
    assert len(exclusive) == 1
    assert sorted(a.dest for a in exclusive[0]._group_actions) == ["rerun_file", "rerun_tasks"]
    assert "Rerun:" in parser.format_help()


@pytest.mark.parametrize("legacy", [True, False])
@pytest.mark.parametrize("given, expected", [
    ([], dict(rerun_file=None, rerun_tasks=[], rerun_condition=DEFAULT_CONDITION)),
    ([("rerun_file", "old/rerun.results")], dict(rerun_file="old/rerun.results")),
    ([("rerun_tasks", "t1", "/s/a.py", "tc1", "tc2"), ("rerun_tasks", "t2", "/s/b.py")],
     dict(rerun_tasks=[["t1", "/s/a.py", "tc1", "tc2"], ["t2", "/s/b.py"]], rerun_file=None)),
    ([("rerun_condition", "failed", "Errored")], dict(rerun_condition=["FAILED", "ERRORED"])),
    ([("rerun_condition", "failed blocked")], dict(rerun_condition=["FAILED BLOCKED"])),
])
def test_parsed_values(legacy, given, expected):
    argv = []
    for dest, *values in given:
        argv += [FORMS[legacy][dest]] + values
    args = configured(legacy).parse_args(argv)
    for dest, value in expected.items():
        assert getattr(args, dest) == value


def test_defaults_are_not_shared_between_parses():
    parser = configured(False)
    parser.parse_args(["--rerun-task", "t1", "/s/a.py"])
    assert parser.parse_args([]).rerun_tasks == []


@pytest.mark.parametrize("legacy", [True, False])
def test_file_and_task_options_exclude_each_other(legacy, capsys):
    with pytest.raises(SystemExit) as stop:
        configured(legacy).parse_args([FORMS[legacy]["rerun_file"], "x", FORMS[legacy]["rerun_tasks"], "t", "s"])
    assert stop.value.code == 2
    assert "not allowed with argument" in capsys.readouterr().err
    # The condition stands outside the pair.
    form = FORMS[legacy]
    args = configured(legacy).parse_args([form["rerun_file"], "x", form["rerun_condition"], "aborted"])
    assert (args.rerun_file, args.rerun_condition) == ("x", ["ABORTED"])
