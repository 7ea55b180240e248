"""The command's signal requests, in this process with real signals: a request
that arrives inside a step is taken once the step is done, in the code that
called it; copies of one request count once."""
import logging
import os
import signal

import pytest

from halvo.cli.ending import SignalRequests


class Request(Exception):
    pass


@pytest.fixture
def requests():
    taken = []

    def act(signum, frame):
        taken.append(signum)
        raise Request(signum)

    with SignalRequests() as requests:
        requests.act_with(act)
        requests.taken = taken
        yield requests


class SignalsWhileLogging(logging.Handler):
    def __init__(self):
        super().__init__()
        self.written = []

    def emit(self, record):
        os.kill(os.getpid(), signal.SIGTERM)
        for word in record.getMessage().split():  # the handler runs between these
            self.written.append(word)


class SignalsWhenDropped:
    def __init__(self, done):
        self.done = done

    def __del__(self):
        os.kill(os.getpid(), signal.SIGTERM)
        for step in range(100):  # the handler runs in here
            self.done.append(step)


def test_a_request_inside_a_log_call_is_taken_after_it(requests):
    handler = SignalsWhileLogging()
    logger = logging.getLogger("signal_requests_test")
    logger.addHandler(handler)
    try:
        with pytest.raises(Request):
            logger.warning("one whole line")
            pytest.fail("the request was not taken after the log call")
    finally:
        logger.removeHandler(handler)

    assert handler.written == ["one", "whole", "line"] and requests.taken == [signal.SIGTERM]


def test_a_request_inside_a_finaliser_is_not_swallowed(requests):
    done = []
    with pytest.raises(Request):
        SignalsWhenDropped(done)  # dropped at once
        pytest.fail("the request was not taken after the finaliser")

    assert done == list(range(100)) and requests.taken == [signal.SIGTERM]


def test_the_same_signal_again_within_a_second_is_the_same_request(requests):
    with pytest.raises(Request):
        os.kill(os.getpid(), signal.SIGTERM)
        for _ in range(1000):
            pass
    os.kill(os.getpid(), signal.SIGTERM)  # a copy: nothing happens
    for _ in range(1000):
        pass

    assert requests.taken == [signal.SIGTERM] and requests.signum == signal.SIGTERM
