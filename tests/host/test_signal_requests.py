"""Signal requests in this process, with real signals: a request is taken at
once outside a marked step and where the outermost step ends inside one, with
no trace function; the handler does nothing else, the rest waits for a check
point; copies of one request count once, with the status of the signal that
came first; once made it stops every later check point, in any thread; the
default handling put back means the run's; no forked child runs the handler."""
import json
import logging
import os
import select
import signal
import sys
import threading
import time
import weakref

import pytest

from halvo.log.managed_handlers import AppendingHandler
from halvo.utils.sig_handlers import STEP, requests as process_requests


class Request(Exception):
    pass


@pytest.fixture
def requests():
    taken = []

    def act(signum):
        taken.append(signum)
        return Request(signum)

    process_requests.install()
    process_requests.act_with(act)
    process_requests.taken = taken
    try:
        yield process_requests
    finally:
        process_requests.uninstall()


class SignalsWhileWriting(AppendingHandler):
    """Signals the process in the middle of writing a record."""

    def __init__(self, path):
        super().__init__(path)
        self.written = []

    def emit(self, record):
        os.kill(os.getpid(), signal.SIGTERM)
        for word in record.getMessage().split():  # the handler runs between these
            self.written.append(word)
        super().emit(record)


@pytest.fixture
def signalling_log(tmp_path):
    handler = SignalsWhileWriting(str(tmp_path / "log"))
    logger = logging.getLogger("signal_requests_test")
    logger.addHandler(handler)
    yield logger, handler
    logger.removeHandler(handler)


def test_a_request_inside_a_log_write_is_taken_after_it_and_leaves_a_tracer_alone(requests, signalling_log):
    logger, handler = signalling_log
    tracer_calls = []

    def tracer(frame, event, arg):
        tracer_calls.append(event)
        return None

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        with pytest.raises(Request):
            logger.warning("one whole line")
            pytest.fail("the request was not taken after the log write")
        still_tracing = sys.gettrace() is tracer
    finally:
        sys.settrace(previous)

    assert handler.written == ["one", "whole", "line"] and requests.taken == [signal.SIGTERM]
    assert still_tracing and tracer_calls


def test_outside_a_step_a_request_is_taken_at_once(requests):
    done = []
    with pytest.raises(Request):
        os.kill(os.getpid(), signal.SIGTERM)
        for step in range(10 ** 6):
            done.append(step)

    assert len(done) < 10 ** 6 and requests.taken == [signal.SIGTERM]


def test_a_step_left_by_an_exception_gives_the_request_to_the_next_instruction(requests):
    """A C++ step cannot raise while an exception unwinds it: the request is
    taken right after, in the caller's code."""
    with pytest.raises(Request):
        try:
            requests.enter_step()
            try:
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(1000):
                    pass
                raise OSError("the step failed")
            finally:
                requests.leave_step_unwinding()
        except OSError:
            pass
        for _ in range(1000):
            pass
        pytest.fail("the request was not taken after the step")

    assert requests.taken == [signal.SIGINT]


def test_nested_steps_hold_the_request_until_the_outermost_ends(requests):
    with pytest.raises(Request):
        with STEP:
            with STEP:
                os.kill(os.getpid(), signal.SIGTERM)
                for _ in range(1000):
                    pass
            inner_done = True
            assert requests.taken == []
    assert inner_done and requests.taken == [signal.SIGTERM]


@pytest.mark.parametrize("first, then", [
    (signal.SIGTERM, signal.SIGTERM),  # `timeout`: the job, then its group
    (signal.SIGTERM, signal.SIGHUP),  # a service manager's stop
    (signal.SIGINT, signal.SIGHUP),  # a terminal closed right after Ctrl-C
])
def test_any_request_signal_within_a_second_is_the_same_request(requests, first, then):
    with pytest.raises(Request):
        os.kill(os.getpid(), first)
        for _ in range(1000):
            pass
    os.kill(os.getpid(), then)  # part of the request: nothing happens
    for _ in range(1000):
        pass

    assert requests.taken == [first] and requests.signum == first


def test_the_rest_of_a_request_waits_for_a_check_point_of_the_main_thread(requests):
    took = []
    requests.act_with(None)  # kept: nothing breaks in
    requests.take_with(took.append)
    os.kill(os.getpid(), signal.SIGTERM)
    for _ in range(1000):
        pass
    assert took == []  # not inside the handler

    requests.take_here()
    requests.take_here()
    assert took == [signal.SIGTERM]


def spin():
    for _ in range(1000):
        pass


@pytest.mark.parametrize("together", [False, True])  # True: pending together, as while the process was held
@pytest.mark.parametrize("first, then", [(signal.SIGTERM, signal.SIGHUP), (signal.SIGINT, signal.SIGHUP)])
def test_signals_at_once_give_the_first_ones_status_and_sighup_yields(requests, together, first, then):
    """The interpreter runs the handlers in number order (SIGHUP first), not in
    the order the signals came."""
    requests.act_with(None)
    if together:
        signal.pthread_sigmask(signal.SIG_BLOCK, [first, then])
    os.kill(os.getpid(), first)
    os.kill(os.getpid(), then)
    if together:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [first, then])
    spin()

    assert requests.signum == first


@pytest.mark.parametrize("signum, put_back", [
    (signal.SIGTERM, signal.SIG_DFL),
    (signal.SIGHUP, signal.SIG_DFL),
    (signal.SIGINT, signal.SIG_DFL),
    (signal.SIGINT, signal.default_int_handler),  # as asyncio's runner and loop put it back
])
def test_the_default_handling_put_back_means_the_runs(requests, signum, put_back):
    own = []
    signal.signal(signum, lambda *args: own.append(args[0]))  # the job file's own governs
    os.kill(os.getpid(), signum)
    spin()
    assert own == [signum] and requests.taken == []

    signal.signal(signum, put_back)
    with pytest.raises(Request):
        os.kill(os.getpid(), signum)  # it would have ended the process (or raised KeyboardInterrupt)
        spin()
    assert requests.taken == [signum] and own == [signum]


def test_the_wakeup_descriptor_a_library_gives_up_is_the_runs_again(requests):
    """asyncio's loop takes the interpreter's wake-up descriptor and sets none when it closes."""
    import asyncio

    async def serve():
        asyncio.get_running_loop().add_signal_handler(signal.SIGHUP, print)

    asyncio.run(serve())
    requests.act_with(None)
    os.kill(os.getpid(), signal.SIGTERM)
    os.kill(os.getpid(), signal.SIGHUP)
    spin()

    assert signal.getsignal(signal.SIGHUP) == requests._handle and requests.signum == signal.SIGTERM


# Another thread gets SystemExit for every request: the interpreter ends it quietly.
@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGINT])
def test_a_request_stops_check_points_in_every_thread_and_wakes_their_waits(requests, signum):
    requests.act_with(None)  # kept, not acted on: the check points still refuse
    before = []
    thread = threading.Thread(target=lambda: before.append(requests.wake_fd_of_this_thread()))
    thread.start()
    thread.join()
    requests.check()  # nothing yet

    os.kill(os.getpid(), signum)
    for _ in range(1000):
        pass
    raised = []

    def worker():
        try:
            requests.check()
        except SystemExit as error:
            raised.append(error.code)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()

    assert raised == [128 + signum]
    with pytest.raises(KeyboardInterrupt if signum == signal.SIGINT else SystemExit):
        requests.check()  # the main thread's own exception
    wake = before[0]
    assert wake is not None and requests.wake_fd_of_this_thread() is None  # the main thread's wait is interrupted
    import select
    assert select.select([wake], [], [], 5)[0] == [wake]


def test_a_forked_child_starts_with_the_default_handling(requests):
    pid = os.fork()
    if pid == 0:
        try:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])
            os.kill(os.getpid(), signal.SIGTERM)
            signal.pause()
        finally:
            os._exit(3)  # not reached: the signal's default action ends the child
    _, status = os.waitpid(pid, 0)

    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM
    assert requests.taken == [] and requests.signum is None


# ---------------------------------------------------------------- where the interpreter drops exceptions

def request_from_here():
    os.kill(os.getpid(), signal.SIGTERM)
    for _ in range(1000):  # the request is raised in here
        pass


class Connection:
    """Runs Python code when dropped, as a connection's close does."""

    def __del__(self):
        request_from_here()


class Resource:
    pass


DROPPED_IN = {
    "__del__": Connection,
    "weakref callback": lambda: weakref.ref(Resource(), lambda ref: request_from_here()),
    "finalizer": lambda: weakref.finalize(Resource(), request_from_here),
}


@pytest.fixture
def unraisable_seen():
    """The hook that was there before the requests': what it is given."""
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: seen.append(unraisable.exc_value)
    yield seen
    sys.unraisablehook = previous


@pytest.mark.parametrize("where", DROPPED_IN)
def test_a_request_the_interpreter_dropped_is_raised_again_at_once(unraisable_seen, requests, where):
    with pytest.raises(Request):
        for _ in range(200):  # well within a second: a later signal would end the process
            DROPPED_IN[where]()  # made and dropped at once
        pytest.fail("the request was dropped")

    assert requests.taken == [signal.SIGTERM] and unraisable_seen == []  # acted on once, no "Exception ignored"
    # Caught on purpose: the clean-up that follows is not broken again.
    cleaned = []
    for _ in range(100):
        weakref.finalize(Resource(), cleaned.append, 1)
    assert len(cleaned) == 100


@pytest.mark.parametrize("own", [ValueError("its own"), SystemExit(7)])  # a job file's own exit, too
def test_other_dropped_exceptions_go_to_the_hook_before(unraisable_seen, requests, own):
    class Failing:
        def __del__(self):
            raise own

    Failing()
    with pytest.raises(Request):
        os.kill(os.getpid(), signal.SIGTERM)
        for _ in range(1000):
            pass
    for _ in range(3):
        Failing()
        spin()

    assert unraisable_seen == [own] * 4 and requests.taken == [signal.SIGTERM]


def seen_in_a_child(look):
    """What `look()` gives (a JSON value) in a child forked now, through the fork hooks."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, json.dumps(look()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        seen = json.loads(pipe.read())
    os.waitpid(pid, 0)
    return seen


@pytest.mark.parametrize("held", [False, True])  # True: the forking thread blocked them, as a task's start does
def test_a_fork_leaves_each_side_the_forking_threads_mask_and_tells_the_child_what_was_taken(requests, held):
    import halvo.utils.sig_handlers as sig_handlers

    signal.signal(signal.SIGINT, signal.SIG_IGN)  # as a job file may
    if held:
        signal.pthread_sigmask(signal.SIG_BLOCK, sig_handlers.REQUEST_SIGNALS)
    try:
        before = signal.pthread_sigmask(signal.SIG_BLOCK, [])
        seen = seen_in_a_child(lambda: {
            "mask": sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
            "handled": list(sig_handlers.handled_at_fork),
            "int": signal.getsignal(signal.SIGINT) is signal.default_int_handler,
            "term": signal.getsignal(signal.SIGTERM) == signal.SIG_DFL})
        after = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, sig_handlers.REQUEST_SIGNALS)

    assert after == before and seen["mask"] == sorted(before)
    # Every request signal: the job process handled or ignored each at the fork.
    assert (seen["handled"], seen["int"], seen["term"]) == (list(sig_handlers.REQUEST_SIGNALS), True, True)
    assert sig_handlers.handled_at_fork == ()  # the job process's own record stays empty


def test_a_ctrl_c_that_reaches_a_child_while_it_is_forked_is_dropped_quietly(requests, unraisable_seen):
    import halvo.utils.sig_handlers as sig_handlers

    def ctrl_c_while_forked():  # the hooks ran: the child has its own handling and the job's mask
        # As a group Ctrl-C in the fork's window: pending while the hook still holds it blocked.
        sig_handlers._fork.mask = signal.pthread_sigmask(signal.SIG_BLOCK, sig_handlers.REQUEST_SIGNALS)
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)
        try:
            sig_handlers._after_fork(True)
            for _ in range(1000):  # a KeyboardInterrupt left pending would be raised in here
                pass
            outcome = "dropped"
        except KeyboardInterrupt:
            outcome = "raised"
        return {"outcome": outcome, "unraisable": len(unraisable_seen),
                "handler": signal.getsignal(signal.SIGINT) is signal.default_int_handler,
                "blocked": signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, [])}

    seen = seen_in_a_child(ctrl_c_while_forked)

    assert seen == {"outcome": "dropped", "unraisable": 0, "handler": True, "blocked": False}


@pytest.mark.parametrize("since_request, bound, left", [
    (None, 5.0, 5.0),  # no request: the wait's own bound
    (None, None, None),
    (1.0, 5.0, 5.0),  # the end's deadline is further off than the bound
    (8.0, 5.0, 2.0),  # the rest of the deadline is less
    (8.0, None, 2.0),
    (12.0, 0.5, 0.0),  # spent: no wait at all
])
def test_every_wait_after_a_request_takes_what_is_left_of_the_ends_one_deadline(since_request, bound, left):
    from halvo.utils import sig_handlers

    process_requests.install()
    try:
        if since_request is not None:
            os.kill(os.getpid(), signal.SIGTERM)  # the request, kept: no act is set
            process_requests.received = sig_handlers.time.monotonic() - since_request
        got = process_requests.time_left(bound)
        assert got == left if left in (None, 0.0) else abs(got - left) < 0.5
    finally:
        process_requests.uninstall()


@pytest.mark.parametrize("began, since_request, bound, after_request, left", [
    (3.0, None, 5.0, None, 2.0),  # no request: the rest of the wait's own bound
    (6.0, None, 5.0, None, 0.0),
    (3.0, 1.0, 60.0, 2.0, 1.0),  # the request came after the wait began: its bound counts from the request
    (1.0, 4.0, 60.0, 2.0, 1.0),  # the wait began after the request: from its own start
    (0.5, 9.0, 60.0, 5.0, 1.0),  # and never past the end's one deadline
])
def test_a_wait_that_began_earlier_takes_what_is_left_of_its_bounds(began, since_request, bound, after_request,
                                                                    left):
    from halvo.utils import sig_handlers

    process_requests.install()
    try:
        now = sig_handlers.time.monotonic()
        if since_request is not None:
            os.kill(os.getpid(), signal.SIGTERM)  # the request, kept: no act is set
            process_requests.received = now - since_request
        got = process_requests.time_left(bound, since=now - began, after_request=after_request)
        assert abs(got - left) < 0.5 if left else got == 0.0
    finally:
        process_requests.uninstall()


def takes_a_signal_itself(signum):
    """The kernel gives a process's signal to a thread of its choice: here, to this one."""
    signal.pthread_kill(threading.get_ident(), signum)


@pytest.mark.parametrize("waits", ["the main thread", "another thread, while the main one sleeps in join()"])
def test_a_wait_for_a_descriptor_wakes_on_a_request_signal_that_another_thread_took(requests, waits):
    never, _writer = os.pipe()
    began = time.monotonic()
    if waits == "the main thread":
        threading.Timer(0.2, takes_a_signal_itself, (signal.SIGTERM,)).start()
        with pytest.raises(Request):
            assert requests.wait_for(never, select.POLLIN, 60) is False
            spin()
    else:
        def worker():
            time.sleep(0.2)  # the main thread is in join() by now
            takes_a_signal_itself(signal.SIGTERM)
            for _ in range(600):  # the main thread is sent the signal again until it took it
                if requests.made:
                    break
                requests.wait_for(never, select.POLLIN, 0.1)

        thread = threading.Thread(target=worker)
        with pytest.raises(Request):
            thread.start()
            thread.join()
        thread.join()
    assert time.monotonic() - began < 30  # taken when it came, not once the wait or the thread was over
    assert requests.taken == [signal.SIGTERM]


def test_an_arrival_for_the_job_files_own_handler_is_never_a_request(requests):
    never, _writer = os.pipe()
    own = []
    before = signal.signal(signal.SIGINT, lambda signum, frame: own.append(signum))

    def wait_in_a_thread(signum=None):
        def worker():
            if signum:
                takes_a_signal_itself(signum)
            requests.wait_for(never, select.POLLIN, 0.3)

        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        spin()

    wait_in_a_thread(signal.SIGINT)  # while the job file's own handler governs
    signal.signal(signal.SIGINT, before)  # the run's again
    wait_in_a_thread()

    assert own == [signal.SIGINT] and requests.taken == [] and not requests.made
