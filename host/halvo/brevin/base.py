import argparse
import logging

logger = logging.getLogger(__name__)


class Component:
    """Base of the run's components: keeps the runtime, offers an own parser."""

    def __init__(self, runtime, *args, **kwargs):
        self.runtime = runtime

    @property
    def parser(self):
        # Built once per object from the class's option hook; False without one.
        try:
            return self.__dict__["_own_parser"]
        except KeyError:
            pass
        hook = getattr(type(self), "configure_parser", None)
        parser = False
        if hook is not None:
            parser = argparse.ArgumentParser(add_help=False)
            hook(parser, legacy_cli=getattr(self.runtime, "legacy_cli", False))
        self.__dict__["_own_parser"] = parser
        return parser

    def register_message(self, message, *args):
        text = " ".join(str(part) for part in (message,) + args if str(part))
        logger.info(text)
        self.__dict__.setdefault("messages", []).append(text)

    def __repr__(self):
        return "<%s>" % type(self).__name__
