"""Logic expressions over ids, as given on the command line.

    Or('Task-[12]')
    And('Task-.*', Not('Task-3'))
    'Task-1'

A quoted text is a regular expression that must match the whole id
(``re.fullmatch``): 'Task-[12]' selects Task-1 and Task-2, not Task-12.
Quoted texts are read like Python raw strings: a backslash keeps the next
character from closing the text and both characters stay in the pattern.
``And`` and ``Or`` take one or more expressions, ``Not`` exactly one.

The text comes from the command line, so it is parsed here and never
evaluated by the interpreter.
"""
import argparse
import re

__all__ = ["logic_str", "LogicError", "Pattern", "And", "Or", "Not"]


class LogicError(argparse.ArgumentTypeError, ValueError):
    """A logic text that does not parse. argparse shows its message as is."""


class Pattern:
    def __init__(self, pattern):
        try:
            self.regex = re.compile(pattern)
        except re.error as e:
            raise LogicError("invalid regular expression %r: %s" % (pattern, e)) from None
        self.pattern = pattern

    def __call__(self, uid):
        return self.regex.fullmatch(str(uid)) is not None

    def __repr__(self):
        return "logic_str(%r)" % str(self)

    def __str__(self):
        for quote in "'\"":
            if not _unescaped(self.pattern, quote):
                return quote + self.pattern + quote
        # Both quotes bare (only a Pattern made by hand): an escaped quote
        # matches the same as a bare one.
        return "'" + re.sub(r"(\\.)|'", lambda m: m.group(1) or "\\'", self.pattern, flags=re.DOTALL) + "'"


def _unescaped(pattern, quote):
    """Whether `quote` stands in `pattern` without a backslash before it."""
    return quote in re.sub(r"\\.", "", pattern, flags=re.DOTALL)


class _Operator:
    arity = None
    __repr__ = Pattern.__repr__

    def __init__(self, *operands):
        if not operands or (self.arity is not None and len(operands) != self.arity):
            wanted = "exactly %d" % self.arity if self.arity else "at least one"
            raise LogicError("%s() takes %s expression, got %d" % (type(self).__name__, wanted, len(operands)))
        self.operands = operands

    def __str__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join(str(o) for o in self.operands))


class And(_Operator):
    def __call__(self, uid):
        return all(o(uid) for o in self.operands)


class Or(_Operator):
    def __call__(self, uid):
        return any(o(uid) for o in self.operands)


class Not(_Operator):
    arity = 1

    def __call__(self, uid):
        return not self.operands[0](uid)


_OPERATORS = {cls.__name__: cls for cls in (And, Or, Not)}
_TOKEN = re.compile(r"""\s*(?:(?P<name>[A-Za-z_]\w*)|(?P<punct>[(),])|(?P<text>'(?:\\.|[^'\\])*'|"(?:\\.|[^"\\])*"))""",
                    re.DOTALL)


class _Parser:
    def __init__(self, text):
        self.text = text
        self.pos = 0  # where the next token starts looking
        self.start = 0  # where the last token taken began

    def fail(self, what):
        raise LogicError("invalid logic string %r: %s at position %d" % (self.text, what, self.start))

    def peek(self):
        match = _TOKEN.match(self.text, self.pos)
        if match is None:
            self.start = len(self.text) - len(self.text[self.pos:].lstrip())
            if self.text[self.pos:].strip():
                self.fail("unexpected character %r" % self.text[self.pos:].lstrip()[0])
            return None, None
        kind = match.lastgroup
        return kind, match

    def take(self):
        kind, match = self.peek()
        if kind is None:
            self.fail("unexpected end")
        self.start = match.start(kind)
        self.pos = match.end()
        return kind, match.group(kind)

    def expression(self):
        kind, value = self.take()
        if kind == "text":
            return Pattern(value[1:-1])
        if kind == "name":
            operator = _OPERATORS.get(value)
            if operator is None:
                self.fail("unknown operator %r (use And, Or, Not or a quoted pattern)" % value)
            if self.take() != ("punct", "("):
                self.fail("expected '(' after %s" % value)
            operands = []
            while True:
                kind, match = self.peek()
                if kind == "punct" and match.group(kind) == ")":
                    self.take()
                    break
                operands.append(self.expression())
                sep = self.take()
                if sep == ("punct", ")"):
                    break
                if sep != ("punct", ","):
                    self.fail("expected ',' or ')'")
            return operator(*operands)
        self.fail("unexpected %r" % value)

    def parse(self):
        result = self.expression()
        kind, match = self.peek()
        if kind is not None:
            self.start = match.start(kind)
            self.fail("unexpected text after the expression")
        return result


def logic_str(text):
    """Parse a logic text into a predicate over ids; its str() reads back as logic text."""
    return _Parser(str(text)).parse()
