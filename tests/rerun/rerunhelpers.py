"""Helpers shared by the rerun tests."""
import argparse

from halvo.brevin.plugins.rerun import RerunPlugin


def parse_rerun_options(*options, legacy=False):
    """runtime.args as the host parses a command line with the rerun options."""
    parser = argparse.ArgumentParser(prog="brevin" if legacy else "halvo run job")
    RerunPlugin.configure_parser(parser, legacy_cli=legacy)
    return parser.parse_args(list(options))
