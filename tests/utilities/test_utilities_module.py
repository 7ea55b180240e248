"""What callers see of the module itself."""
import inspect

import pytest

from halvo.brevin import sundrel


@pytest.mark.parametrize("name, signature", [
    ("file_contains_str", "(_file, _str)"),
    ("file_contains_regex", "(_file, _regex, n_times='unlimited')"),
    ("empty_dir", "(path)"),
    ("copytree", "(src, dst, symlinks=False, ignore=None)"),
    ("get_results_summary", "(path)"),
    ("reset_global_brevin", "()"),
    ("init_runtime", "(runtime, jobfile=None)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(sundrel, name))) == signature


def test_module_marks():
    assert sundrel.__brevin_infra__ is True and sundrel.logger.name == "halvo.brevin.sundrel"
