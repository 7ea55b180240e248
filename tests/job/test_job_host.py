"""The stand-in host pieces the job runner calls: logic_str and FlexImporter."""
import re
import sys

import pytest

from halvo.datastructures.logic import logic_str
from halvo.utils.import_utils.flex import FlexImporter

IDS = ("Task-1", "Task-2", "Task-12", "setup", "my.task")

EXPRESSIONS = {
    "Or('Task-[12]')": (True, True, False, False, False),
    "'Task-\\d+'": (True, True, True, False, False),
    "And('Task-.*', Not('Task-2'))": (True, False, True, False, False),
    ' Or ( "setup" , \'my\\.task\' , ) ': (False, False, False, True, True),
    "Not(Or('Task-1', And('set.*', 'setup')))": (False, True, True, False, True),
    "Or(\"it's\", 'my.task')": (False, False, False, False, True),
    "Or(\"it's \\\"x\\\"\", 'my.task')": (False, False, False, False, True),
}


@pytest.mark.parametrize("text, expected", EXPRESSIONS.items(), ids=range(len(EXPRESSIONS)))
def test_logic_str_matches_whole_ids(text, expected):
    predicate = logic_str(text)
    assert tuple(predicate(uid) for uid in IDS) == expected
    # The readable form parses back to the same predicate.
    again = logic_str(str(predicate))
    assert str(again) == str(predicate)
    assert tuple(again(uid) for uid in IDS) == expected


BAD = {
    "": "unexpected end",
    "Or('a'": "unexpected end",
    "Or()": "Or() takes at least one expression",
    "Not('a', 'b')": "Not() takes exactly 1 expression",
    "__import__('os').system('touch x')": "unknown operator '__import__'",
    "Or('a') or 'b'": "unexpected text after the expression at position 8",
    "Or('a' 'b')": "expected ',' or ')'",
    "Or('[')": "invalid regular expression '['",
    "Task-1": "unknown operator 'Task' (use And, Or, Not or a quoted pattern)",
    "Or('a') 1": "unexpected character '1'",
}


@pytest.mark.parametrize("text, message", BAD.items(), ids=range(len(BAD)))
def test_logic_str_rejects_bad_text(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        logic_str(text)


def test_flex_importer_loads_any_file_name(tmp_path):
    path = tmp_path / "nightly-run.job"
    path.write_text("VALUE = __name__\n")
    module = FlexImporter("halvo.brevin.jobs.").load(str(path))
    try:
        assert module.VALUE == module.__name__ == "halvo.brevin.jobs.nightly_run"
        assert sys.modules[module.__name__] is module and module.__file__ == str(path)
    finally:
        sys.modules.pop(module.__name__, None)


def test_flex_importer_lets_job_file_errors_through(tmp_path):
    path = tmp_path / "broken.py"
    path.write_text("raise KeyError('own code')\n")
    importer = FlexImporter("halvo.brevin.jobs.")
    with pytest.raises(KeyError, match="own code"):
        importer.load(path)
    assert "halvo.brevin.jobs.broken" not in sys.modules
    path.write_text("def main(:\n")
    with pytest.raises(SyntaxError):
        importer.load(path)
    with pytest.raises(FileNotFoundError):
        importer.load(tmp_path / "missing.py")
