"""What a test script is made of: containers and their section methods."""
from halvo.results import Passx, Skipped

_KIND = "__qintal_section__"


def _marker(kind):
    def mark(function):
        setattr(function, _KIND, kind)
        return function

    mark.__name__ = kind
    return mark


subsection = _marker("subsection")
setup = _marker("setup")
test = _marker("test")
cleanup = _marker("cleanup")

# Report type of each section kind.
SECTION_TYPES = {"subsection": "Subsection", "setup": "SetupSection", "test": "TestSection",
                 "cleanup": "CleanupSection"}


class SectionOutcome(Exception):
    """Ends a section early with a result of the section's own choosing."""

    def __init__(self, result, reason=None):
        super().__init__(reason)
        self.result = result
        self.reason = reason


class Container:
    """Base of the three kinds of container a test script defines."""

    uid = None
    type = None
    kinds = ()  # the section kinds it runs, in run order

    def skipped(self, reason=None):
        raise SectionOutcome(Skipped, reason)

    def passx(self, reason=None):
        raise SectionOutcome(Passx, reason)

    @classmethod
    def container_uid(cls):
        return cls.uid or cls.__name__

    @classmethod
    def sections(cls):
        """(name, kind) of every section method: by kind in run order, then in definition order."""
        found = {}
        # Base classes first; an override keeps the position of what it overrides.
        for klass in reversed(cls.__mro__):
            for name, value in vars(klass).items():
                kind = getattr(value, _KIND, None)
                if kind is not None:
                    found[name] = kind
                elif name in found:
                    del found[name]
        return [(name, kind) for wanted in cls.kinds for name, kind in found.items() if kind == wanted]


class CommonSetup(Container):
    uid = "common_setup"
    type = "CommonSetup"
    kinds = ("subsection",)


class Testcase(Container):
    type = "Testcase"
    kinds = ("setup", "test", "cleanup")


class CommonCleanup(Container):
    uid = "common_cleanup"
    type = "CommonCleanup"
    kinds = ("subsection",)
