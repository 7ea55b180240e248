import shlex

import pytest

from halvo.manifest.manifest import (combine_cli_args_and_script_arguments, generate_argument_string,
                                     normalize_arguments, parse_cli_args)


def test_argument_string_splits_back_into_the_values():
    arguments = {"plain": "x", "spaced": "a b", "quote": "it's", "subst": "$(id); `id`", "flag": True,
                 "off": False, "none": None, "many": ["1", 2], "empty": ""}
    assert shlex.split(generate_argument_string(arguments)) == [
        "--plain", "x", "--spaced", "a b", "--quote", "it's", "--subst", "$(id); `id`", "--flag",
        "--many", "1", "--many", "2", "--empty", ""]


@pytest.mark.parametrize("items, parsed", [
    (["--a", "1", "--b", "--c=x=y"], {"a": "1", "b": True, "c": "x=y"}),
    (["--n", "-5", "-legacy", "v"], {"n": "-5", "legacy": "v"}),
    (["--r", "1", "--r", "2", "--r=3"], {"r": ["1", "2", "3"]}),
    ([], {}),
])
def test_parse_cli_args(items, parsed):
    assert parse_cli_args(items) == parsed


def test_user_values_win_and_inputs_stay():
    script = {"a": "script", "b": "kept"}
    assert combine_cli_args_and_script_arguments({"a": "user"}, script) == {"a": "user", "b": "kept"}
    assert script == {"a": "script", "b": "kept"}


@pytest.mark.parametrize("arguments, expected", [
    ({"--testbed-file": "tb.yaml"}, ({"testbed-file": "tb.yaml"}, [])),
    ([{"a": 1}, "raw", {"b": 2}], ({"a": 1, "b": 2}, ["raw"])),
    (None, ({}, [])),
])
def test_normalize_arguments(arguments, expected):
    assert normalize_arguments(arguments) == expected


@pytest.mark.parametrize("call", [
    lambda: normalize_arguments("--a 1"),
    lambda: normalize_arguments([3]),
    lambda: normalize_arguments({"a b": 1}),
    lambda: parse_cli_args(["positional"]),
    lambda: parse_cli_args(["--"]),
    lambda: generate_argument_string({"": 1}),
])
def test_bad_arguments_are_refused(call):
    with pytest.raises(ValueError):
        call()
