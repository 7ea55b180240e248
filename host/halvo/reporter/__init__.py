"""Reporting: the run's report server, the client every process sends through,
and the read view of the collected results."""
from halvo.reporter.client import ReportClient
from halvo.reporter.errors import ReportClientError, ReportError, ReportServerError, ReportServerUnavailable
from halvo.reporter.explorer import AttrDict, Explorer
from halvo.reporter.server import ReportServer

__all__ = ["AttrDict", "Explorer", "ReportClient", "ReportClientError", "ReportError", "ReportServer",
           "ReportServerError", "ReportServerUnavailable"]
