"""Route Python warnings into the run's log."""
import logging
import warnings


def enable_deprecation_warnings():
    warnings.simplefilter("default", DeprecationWarning)


def enable_warnings_to_log():
    logging.captureWarnings(True)


def disable_warnings_to_log():
    logging.captureWarnings(False)
