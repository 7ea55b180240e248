"""Result values. Two results roll up with + into the worse of the two."""

# Roll-up rank: the higher rank wins.
_RANK = {"skipped": 0, "passed": 1, "passx": 2, "blocked": 3, "failed": 4, "errored": 5, "aborted": 6}
NAMES = ("passed", "passx", "failed", "aborted", "blocked", "skipped", "errored")


class TestResult:
    __test__ = False
    __slots__ = ("name", "reason", "data")

    def __init__(self, name, reason=None, data=None):
        self.name = name
        self.reason = reason
        self.data = data

    def clone(self, reason=None, data=None):
        return TestResult(self.name, reason=reason, data=data)

    @property
    def code(self):
        return _RANK[self.name]

    def __add__(self, other):
        if isinstance(other, int) and other == 0:
            return self
        if not isinstance(other, TestResult):
            return NotImplemented
        return self if self.code >= other.code else other

    __radd__ = __add__

    def __eq__(self, other):
        if isinstance(other, TestResult):
            return self.name == other.name
        if isinstance(other, str):
            return self.name == other
        return NotImplemented

    def __hash__(self):
        return hash(self.name)

    def __str__(self):
        return self.name

    def __repr__(self):
        return self.name.capitalize() if self.name != "passx" else "Passx"

    def __reduce__(self):
        if self.reason is None and self.data is None:
            return (_named, (self.name,))
        return (TestResult, (self.name, self.reason, self.data))


def _named(name):
    return _BY_NAME[name]


Passed = TestResult("passed")
Passx = TestResult("passx")
Failed = TestResult("failed")
Errored = TestResult("errored")
Aborted = TestResult("aborted")
Blocked = TestResult("blocked")
Skipped = TestResult("skipped")
_BY_NAME = {r.name: r for r in (Passed, Passx, Failed, Errored, Aborted, Blocked, Skipped)}


def by_name(name):
    return _BY_NAME[str(name).lower()]


class ResultCounter(dict):
    """Counts by result name, with total and success_rate; keys and attributes alike."""

    def __init__(self, summary=None):
        super().__init__({name: 0 for name in NAMES})
        self["total"] = 0
        self["success_rate"] = 0.0
        if summary:
            self.update(summary)

    def update(self, summary):
        super().update(dict(summary))
        counted = sum(self[name] for name in NAMES)
        if not summary or "total" not in summary:
            self["total"] = counted
        if not summary or "success_rate" not in summary:
            total = self["total"]
            self["success_rate"] = (self["passed"] + self["passx"]) * 100.0 / total if total else 0.0

    def add(self, result):
        self[str(result)] += 1
        self.update({})

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None
