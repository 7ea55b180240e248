"""Text-file checks: substring and pattern counts over a whole file."""
import os
import re

import pytest

from halvo.brevin.sundrel import file_contains_regex, file_contains_str


@pytest.fixture
def text_file(tmp_path):
    def write(content, mode="w"):
        path = tmp_path / "text.txt"
        with open(path, mode, newline="" if mode == "w" else None) as handle:
            handle.write(content)
        return str(path)

    return write


@pytest.mark.parametrize("content, needle, expected", [
    ("", "", True),
    ("abc", "", True),
    ("Abc", "abc", False),
    ("one\r\ntwo", "one\ntwo", True),   # CR LF is read as a line feed
    ("one\rtwo", "one\ntwo", True),     # so is a lone CR
    ("one\r\ntwo", "\r", False),
])
def test_contains_str(text_file, content, needle, expected):
    assert file_contains_str(text_file(content), needle) is expected


@pytest.mark.parametrize("content, pattern, n_times, expected", [
    ("aaaa", "aa", 2, True),                 # non-overlapping matches
    ("aaaa", "aa", 3, False),
    ("x ab", "ab", "unlimited", True),
    ("x", "ab", "unlimited", False),
    ("", "", "unlimited", True),             # an empty match counts
    ("cd", "ab", 0, True),
    ("ab", "ab", 0, False),
    ("ab ab", "ab", "2", False),             # text never equals a count
    ("ab ab", "ab", None, False),
    ("ab ab", "ab", 2.0, True),
    ("ab", "ab", True, True),
    ("ab ab ab", "ab", 2, False),
    ("a1 a2", r"a(\d)", 2, True),            # groups still count one per match
    ("x\nfoo", "^foo", "unlimited", False),  # ^ only at the very start
    ("foo\nx", "^foo", 1, True),
    ("end\n", "end$", 1, True),
    ("a\nb", "a.b", "unlimited", False),
    ("Line 42\r\n", 42, 1, True),            # a number is used by its digits
    ("ABC", "abc", "unlimited", False),
])
def test_contains_regex(text_file, content, pattern, n_times, expected):
    assert file_contains_regex(text_file(content), pattern, n_times) is expected


def test_regex_by_keyword_and_default(text_file):
    path = text_file("ab ab")
    assert file_contains_regex(_file=path, _regex="ab", n_times=2) is True
    assert file_contains_regex(path, "ab") is True


def test_errors_propagate(tmp_path, text_file):
    missing = str(tmp_path / "missing.txt")
    # The file is read before the pattern is looked at.
    with pytest.raises(FileNotFoundError):
        file_contains_regex(missing, "(")
    with pytest.raises(FileNotFoundError):
        file_contains_str(missing, "x")
    with pytest.raises(IsADirectoryError):
        file_contains_str(str(tmp_path), "x")
    path = text_file("abc")
    with pytest.raises(re.error):
        file_contains_regex(path, "(")
    with pytest.raises(TypeError):
        file_contains_str(path, 1)


def test_undecodable_content_raises(text_file):
    import locale
    if locale.getpreferredencoding(False).lower().replace("-", "") != "utf8":
        pytest.skip("needs a UTF-8 default encoding")
    with pytest.raises(UnicodeDecodeError):
        file_contains_str(text_file(b"ok \xff", mode="wb"), "ok")


def test_descriptor_is_not_taken_for_a_path(text_file):
    # A number would otherwise be read as a descriptor and closed behind its owner.
    fd = os.open(text_file("abc"), os.O_RDONLY)
    try:
        with pytest.raises(TypeError):
            file_contains_str(fd, "abc")
        os.fstat(fd)  # still open
    finally:
        os.close(fd)
