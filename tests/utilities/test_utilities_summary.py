"""Reading a results-summary XML file into its nine counters."""
import os
import subprocess
import sys
from xml.etree.ElementTree import ParseError

import pytest

from halvo.brevin.sundrel import get_results_summary

KEYS = ["passed", "aborted", "passx", "failed", "blocked", "skipped", "errored", "unknown", "never_ran"]


@pytest.fixture
def summary_file(tmp_path):
    def write(text):
        path = tmp_path / "summary.xml"
        path.write_text(text)
        return str(path)

    return write


@pytest.mark.parametrize("document, expected", [
    ("<summary/>", {}),
    ("<r><total>9</total><Passed>4</Passed></r>", {}),
    ("<r a='1'><failed>1</failed><failed>3</failed></r>", {"failed": 3}),
    ("<r><group><passed>5</passed></group></r>", {}),
    ("<r><passed>\n  7 \n</passed><aborted>-2</aborted><never_ran>1_000</never_ran></r>",
     {"passed": 7, "aborted": -2, "never_ran": 1000}),
    ("<r xmlns:x='urn:x'><x:passed>4</x:passed><passx>2</passx></r>", {"passx": 2}),
    ("<r xmlns='urn:y'><passed>4</passed></r>", {}),  # a default namespace does not match either
    ("<r><!-- c --><skipped>1<i>9</i></skipped><blocked>2</blocked><errored>0</errored><unknown>5</unknown></r>",
     {"skipped": 1, "blocked": 2, "unknown": 5}),
])
def test_counters(summary_file, document, expected):
    result = get_results_summary(summary_file(document))
    assert list(result) == KEYS
    assert result == dict(dict.fromkeys(KEYS, 0), **expected)


def test_each_call_gives_a_new_mapping(summary_file):
    path = summary_file("<r><passed>1</passed></r>")
    first = get_results_summary(path)
    first["passed"] = 99
    assert get_results_summary(path)["passed"] == 1


@pytest.mark.parametrize("document, error", [
    ("<r><passed>1</passed><errored/></r>", TypeError),
    ("<r><passed>1.5</passed></r>", ValueError),
    ("<r><passed>many</passed></r>", ValueError),
    ("<r><passed> </passed></r>", ValueError),
    ("<r><passed>1</passed>", ParseError),
])
def test_bad_documents(summary_file, document, error):
    with pytest.raises(error):
        get_results_summary(summary_file(document))


def test_missing_file_fails_the_access_assertion(tmp_path):
    with pytest.raises(AssertionError) as caught:
        get_results_summary(str(tmp_path / "missing.xml"))
    assert caught.value.args == ()


def test_without_assertions_the_file_error_shows(tmp_path):
    # -O drops the access assertion like any other assert.
    code = ("import sys\nfrom halvo.brevin.sundrel import get_results_summary\n"
            "try:\n    get_results_summary(sys.argv[1])\nexcept Exception as e:\n    print(type(e).__name__)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-O", "-c", code, str(tmp_path / "missing.xml")],
                         env=env, capture_output=True, text=True, check=True).stdout
    assert out == "FileNotFoundError\n"


def test_entities_from_outside_are_not_expanded(tmp_path, summary_file):
    secret = tmp_path / "secret.txt"
    secret.write_text("42")
    external = ("<!DOCTYPE r [<!ENTITY leak SYSTEM '%s'>]><r><passed>&leak;</passed></r>" % secret.as_uri())
    with pytest.raises(ParseError):
        get_results_summary(summary_file(external))

    laughs = "<!DOCTYPE r [<!ENTITY a0 '0000000000'>" + "".join(
        "<!ENTITY a%d '%s'>" % (i, ("&a%d;" % (i - 1)) * 10) for i in range(1, 10)) + "]><r><unknown>&a9;</unknown></r>"
    with pytest.raises(ParseError):
        get_results_summary(summary_file(laughs))
