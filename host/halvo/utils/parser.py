"""The host's argument-parser module: what plugins need of it."""
from argparse import SUPPRESS  # noqa: F401 - hides an option from --help
