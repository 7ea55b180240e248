"""Helpers of the reporter tests."""
import argparse


class Recorder:
    """Stands in for the report client where the exact records sent matter."""

    def __init__(self, **failures):
        self.calls = []
        self.failures = failures

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def record(*args, **kwargs):
            assert not args, "%s got positional arguments %r" % (name, args)
            self.calls.append((name, list(kwargs.items())))
            failure = self.failures.get(name)
            if failure is not None:
                raise failure

        return record

    def names(self):
        return [name for name, _ in self.calls]


def cli_args(**given):
    values = dict(image=None, release=None, branch=None, meta=None, source_id=None, no_xml_report=False)
    values.update(given)
    return argparse.Namespace(**values)
