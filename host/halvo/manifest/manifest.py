"""Script arguments of a manifest run: the manifest's, a profile's and the
user's, merged into one mapping and rendered as shell-quoted argument text."""
import shlex
from collections.abc import Mapping


def _name(key):
    # "--testbed-file", "-testbed-file" and "testbed-file" name one option.
    name = str(key).lstrip("-")
    if not name or "=" in name or any(c.isspace() for c in name):
        raise ValueError("Invalid script argument name: %r" % (key,))
    return name


def normalize_arguments(arguments):
    """Split script arguments into named ones and texts to append unchanged.

    `arguments` is a mapping of option name to value, or a list whose items
    are such mappings or texts. Returns (named mapping, list of texts).
    """
    named, append = {}, []
    if arguments is None:
        return named, append
    if isinstance(arguments, Mapping):
        arguments = [arguments]
    elif isinstance(arguments, (str, bytes)) or not isinstance(arguments, (list, tuple)):
        raise ValueError("Script arguments must be a mapping or a list, not %r" % (arguments,))
    for item in arguments:
        if isinstance(item, Mapping):
            for key, value in item.items():
                named[_name(key)] = value
        elif isinstance(item, str):
            append.append(item)
        else:
            raise ValueError("Invalid script argument: %r" % (item,))
    return named, append


def _is_option(item):
    return item.startswith("-") and len(item) > 1 and not item[1].isdigit() and item[1] != "."


def parse_cli_args(items):
    """Read "--name value", "--name=value" and lone "--flag" items.

    A repeated option collects its values in a list. A bare item that follows
    no option is refused: items to pass unchanged go after "--".
    """
    parsed = {}
    index = 0
    while index < len(items):
        item = items[index]
        if not _is_option(item):
            raise ValueError("Unexpected argument %r: put arguments to pass unchanged after '--'" % (item,))
        key, sep, value = item.partition("=")
        name = _name(key)
        if not sep:
            if index + 1 < len(items) and not _is_option(items[index + 1]):
                index += 1
                value = items[index]
            else:
                value = True
        if name in parsed:
            previous = parsed[name]
            parsed[name] = (previous if isinstance(previous, list) else [previous]) + [value]
        else:
            parsed[name] = value
        index += 1
    return parsed


def combine_cli_args_and_script_arguments(cli_args, script_arguments):
    """The script arguments with the user's command-line values winning."""
    combined = dict(script_arguments)
    combined.update(cli_args)
    return combined


def generate_argument_string(arguments):
    """Render named arguments as shell-quoted "--name value" text.

    True gives a lone flag, False and None leave the option out, a list
    repeats the option once per value.
    """
    words = []
    for key, value in arguments.items():
        option = "--" + _name(key)
        values = value if isinstance(value, (list, tuple)) else [value]
        for single in values:
            if single is True:
                words.append(option)
            elif single is not False and single is not None:
                words.extend([option, str(single)])
    return " ".join(shlex.quote(word) for word in words)
