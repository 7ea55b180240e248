"""Errors of the report server and client."""


class ReportError(Exception):
    """Base of the reporting errors."""


class ReportServerError(ReportError, RuntimeError):
    """The server could not be started or stopped, or refused a request;
    `reason` is the refusal's cause in a few words, when the server gave one."""

    def __init__(self, *args, reason=None):
        super().__init__(*args)
        self.reason = reason


class ReportServerUnavailable(ReportError, ConnectionError):
    """The client cannot reach its server: not started, stopped or died;
    `kind` is halvo.reporter.watch.STOPPED for one that stayed stopped."""

    def __init__(self, *args, kind=None):
        super().__init__(*args)
        self.kind = kind


class ReportClientError(ReportError, RuntimeError):
    """The client was used in a way it cannot serve (closed, or inherited across
    a fork without forked use enabled)."""
