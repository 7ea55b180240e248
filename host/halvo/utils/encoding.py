"""Texts made from paths and outside strings, written in any locale.

Under a plain-ASCII locale a path holds each byte it could not decode as a
surrogate ("\\udcc3"); other texts may hold characters the locale has no
bytes for. ESCAPE names an encoding error handler that never fails on either:
a decoded byte goes out as that byte again (as "surrogateescape" does),
anything else the encoding cannot take as an escape ("\\xfc", "\\ud800").
"""
import codecs
import os

ESCAPE = "halvo.escape"


def _is_escaped_byte(char):
    return "\udc80" <= char <= "\udcff"


def _escape(error):
    if not isinstance(error, UnicodeEncodeError):
        raise error
    text, end = error.object, error.start
    escaped_bytes = _is_escaped_byte(text[end])
    while end < error.end and _is_escaped_byte(text[end]) == escaped_bytes:
        end += 1
    if escaped_bytes:
        return bytes(ord(char) - 0xDC00 for char in text[error.start:end]), end
    return text[error.start:end].encode("ascii", "backslashreplace").decode("ascii"), end


codecs.register_error(ESCAPE, _escape)


def utf8_text(text):
    """`text` as valid Unicode: the bytes of a path read as UTF-8, what is no
    text there escaped."""
    return str(text).encode("utf-8", ESCAPE).decode("utf-8", "backslashreplace")


def fs_path(path):
    """`path` as the file system takes it in any locale: a text that the
    locale's encoding has no bytes for (a task id "t\u00e2sk" under LC_ALL=C)
    names its file by its UTF-8 bytes, as a UTF-8 locale would."""
    try:
        os.fsencode(path)
        return path
    except UnicodeEncodeError:
        return os.fsdecode(path.encode("utf-8", "surrogateescape"))
