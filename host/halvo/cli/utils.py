"""Helpers of the host's command line."""
import base64
import binascii
import json
import os
import re

import yaml

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
URL_SCHEMES = ("http", "https", "file")
URL_TIMEOUT = 30


def _merge(into, values):
    for key, value in values.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            _merge(into[key], value)
        else:
            into[key] = value
    return into


def _mapping(text, source):
    try:
        value = json.loads(text)
    except ValueError:
        try:
            value = yaml.safe_load(text)  # a file may hold YAML as well
        except yaml.YAMLError as exc:
            raise ValueError("%s holds neither JSON nor YAML: %s" % (source, exc)) from None
    if not isinstance(value, dict):
        raise ValueError("%s does not hold a mapping" % source)
    return value


def _from_base64(text):
    try:
        decoded = base64.b64decode(text, validate=True).decode("utf-8")
        value = json.loads(decoded)
    except (binascii.Error, UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def _from_url(url):
    scheme = url.split(":", 1)[0].lower()
    if scheme not in URL_SCHEMES:
        raise ValueError("cannot load %r: only %s URLs are read" % (url, ", ".join(URL_SCHEMES)))
    import urllib.error  # loaded when first needed: a smaller job process forks faster
    import urllib.request

    try:
        with urllib.request.urlopen(url, timeout=URL_TIMEOUT) as response:
            data = response.read()
    except urllib.error.HTTPError as exc:
        raise ValueError("cannot load %r: HTTP status %s %s" % (url, exc.code, exc.reason)) from None
    except (OSError, ValueError) as exc:  # URLError is an OSError
        raise ValueError("cannot load %r: %s" % (url, getattr(exc, "reason", None) or exc)) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("cannot load %r: the answer is not UTF-8 text" % url) from None
    return _mapping(text, "URL %s" % url)


def _one(text):
    text = str(text)
    stripped = text.strip()
    if _URL.match(stripped):
        return _from_url(stripped)
    if stripped.startswith("{"):
        try:
            value = json.loads(stripped)
        except ValueError as exc:
            raise ValueError("%r is no valid JSON text: %s" % (text, exc)) from None
        if isinstance(value, dict):
            return value
    if os.path.isfile(text):
        with open(text, encoding="utf-8") as stream:
            return _mapping(stream.read(), "file %s" % text)
    value = _from_base64(stripped)
    if value is not None:
        return value
    key, sep, rest = text.partition("=")
    if sep and key.strip():
        return {key.strip(): rest}
    raise ValueError("cannot read %r as a dict: give a JSON text, a base64-encoded JSON text, "
                     "a file path or one key=value pair" % text)


def load_dict_from_cli(values):
    """One dict from command-line texts (JSON, base64 JSON, URL, file path or
    key=value); later texts win, nested dicts merge."""
    if values is None:
        return {}
    if isinstance(values, (str, bytes)):
        values = [values]
    result = {}
    for text in values:
        _merge(result, _one(text))
    return result
