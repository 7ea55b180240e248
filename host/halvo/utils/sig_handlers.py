"""Signal requests of the job process, and the steps they wait for.

SIGINT, SIGTERM and SIGHUP are requests to end the run. The handler only
records a request (sticky: it stays until the run has acted on it, and no task
starts after it), wakes the waits of other threads and, to break into the main
thread, raises the request's exception there; it takes no lock, never logs and
never writes to a stream: the interrupted code may be inside that very write.
What a request does besides (a log record, ending the task trees) is done by
the code that takes it, in the main thread (`take_with`, `take_here`).

The exception is raised at once, unless the main thread is inside a step that
its owner marked (`STEP`, or `enter_step` and `leave_step` around C++ code): a
fork, a task's collection, a report-client exchange, a result file's or a log
record's write. Then it is raised where the outermost step ends. Any request
signal within a second of the first is part of the same request (a service
manager's SIGTERM and SIGHUP, a terminal closed right after Ctrl-C); any signal
after that ends the process at once. The request's signal is the first in the
order the signals came (the interpreter's wake-up descriptor gets them in that
order); a SIGHUP that came with another request signal, where the order cannot
be known, yields to it. A request exception that the interpreter dropped
(raised in a `__del__` or a weakref callback, it reached `sys.unraisablehook`)
is raised again at once.

The interpreter's wake-up descriptor is the one record of arrivals: the
handler reads it, and the waits of other threads watch it. The interpreter
runs the handler in the main thread only, which may sleep where a signal that
came to another thread does not wake it (a job file's join() of its threads):
a waiting thread sends such a request signal to the main thread again until
it has taken it. An arrival while a handler of the job file's own governed
is never a request, then or later.

Every fork of the process happens with the request signals blocked, and the
child starts with the default handling, so no child runs this handler.

Handlers that the job file installs govern while it runs. The default handling
put back (SIG_DFL, or the interpreter's own Ctrl-C handler), by the job file or
by a library such as asyncio's loop when it closes, means the run's handling,
as it does before the job file starts; where the run loop's wrap-up begins,
the run's own handling is back whatever the job file installed
(`wrap_up_begins`).
"""
import _signal
import _thread
import fcntl
import math
import os
import select
import signal
import socket
import sys
import threading
import time

from halvo.utils import reserve

REQUEST_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Any request signal within this many seconds of a request is part of it.
SAME_REQUEST = 1.0
# Seconds the whole end has for its waits once a request is made: each wait
# takes what is left of them (`requests.time_left`), within its own bound.
END_WITHIN = 10.0
# Seconds a killed process gets to die even past that deadline: a kill lands
# within milliseconds unless the process is stuck (a hung disk).
KILL_LANDS = 0.2
# Seconds a killed process that no kill ends is waited for once a request is
# made (before one, each wait has its own bound): it is stuck, not slow.
KILL_WAIT_ON_REQUEST = 2.0
# Seconds between two sends of a request signal that the main thread has not
# taken yet (`call_the_main_thread`).
RESEND_EVERY = 0.05


def restore_sigint_handler():
    """Give this process the interpreter's own interrupt handling back.

    A forked task inherits whatever the job process installed for SIGINT; the
    task must see Ctrl-C as KeyboardInterrupt again. Returns the handler that
    was replaced, as signal.signal() gives it.
    """
    # signal.signal() itself converts through its enumerations by raising and
    # catching exceptions for a callable handler; every task process calls this.
    replaced = _own_signal(signal.SIGINT, signal.default_int_handler)
    return signal.Handlers(replaced) if isinstance(replaced, int) else replaced


# The attribute that marks a request's exception: one that the interpreter
# dropped is raised again; an exception of the job file's own never is.
REQUEST_MARK = "signal_request"


def exception_for(signum):
    """What a request raises where it is taken, marked as the request's."""
    raised = KeyboardInterrupt() if signum == signal.SIGINT else SystemExit(128 + signum)
    setattr(raised, REQUEST_MARK, signum)
    return raised


def signal_name(signum):
    return signal.Signals(signum).name


# The interpreter's own, before the run puts its default handling in place.
_own_signal = _signal.signal
_own_set_wakeup_fd = _signal.set_wakeup_fd


def _signal_with_the_runs_default(signalnum, handler, /):
    """`_signal.signal` while the run's handlers are in (signal.signal calls it)."""
    return _own_signal(signalnum, requests._the_runs_for(signalnum, handler))


def _set_wakeup_fd_with_the_runs_default(fd, /, *, warn_on_full_buffer=True):
    """`signal.set_wakeup_fd` while the run's handlers are in: none (-1) means the run's."""
    if fd == -1 and requests._owner == os.getpid() and requests._arrivals_write is not None:
        return _own_set_wakeup_fd(requests._arrivals_write, warn_on_full_buffer=False)
    return _own_set_wakeup_fd(fd, warn_on_full_buffer=warn_on_full_buffer)


def _take_over_the_defaults(taken):
    _signal.signal = _signal_with_the_runs_default if taken else _own_signal
    signal.set_wakeup_fd = _signal.set_wakeup_fd = (_set_wakeup_fd_with_the_runs_default if taken
                                                    else _own_set_wakeup_fd)


class Requests:
    """The process's one record of signal requests (`requests`)."""

    def __init__(self):
        self._unraisable_before = None  # the hook ours chains to, while ours is installed
        self._reset()

    def _reset(self):
        self.signum = None  # the signal of the request, once one is made
        self.received = None  # when it came (monotonic)
        self.at_once = None  # called right before the process ends at once
        self.final = False  # the command's status is out: a request now ends the process
        self.wrapping_up = False  # the run wraps up: a request no longer breaks into the job
        self._act = None  # gives the exception that breaks into the main thread (None: kept); no lock
        self._taker = None  # does the rest of a request, in the main thread (take_here)
        self._taken = False
        self._broke_in = False  # the act's exception was raised
        self._depth = 0  # marked steps the main thread is inside
        self._deferred = False  # a request waits for the outermost step's end
        self._retrip = False  # a deferred request is being delivered again
        self._in_handler = False  # the handler runs (a signal now is part of its request)
        self._dropped = None  # a request's exception that the interpreter dropped: raised again
        self._owner = None  # the process whose handlers these are
        self._main = threading.main_thread().ident
        self._previous = {}
        self.wake_fd = None  # readable once a request was made
        self._wake_write = None
        self._arrivals = None  # the interpreter's wake-up descriptor: signal numbers as they came
        self._arrivals_socket = None  # its read end, which a wait may peek into
        self._arrivals_write = None
        self._wakeup_before = -1

    # ------------------------------------------------------------ installation

    def install(self):
        """Handles the request signals in this process from now on (from its
        main thread); a signal that the process was started with ignored
        (nohup) stays ignored."""
        if self._owner == os.getpid():
            return self
        self._owner = os.getpid()
        self._main = threading.main_thread().ident
        self.wake_fd, self._wake_write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        # A socket pair: a thread that waits looks at what came without taking
        # it from the handler, which reads it.
        self._arrivals_socket, writer = socket.socketpair()
        for end in (self._arrivals_socket, writer):
            end.setblocking(False)
        self._arrivals, self._arrivals_write = self._arrivals_socket.fileno(), writer.detach()
        for signum in REQUEST_SIGNALS:
            previous = _own_signal(signum, self._handle)
            if previous == _signal.SIG_IGN and signum != signal.SIGINT:
                _own_signal(signum, previous)
            else:
                self._previous[signum] = previous
        self._wakeup_before = _own_set_wakeup_fd(self._arrivals_write, warn_on_full_buffer=False)
        _take_over_the_defaults(True)
        if sys.unraisablehook != self._unraisable:
            self._unraisable_before, sys.unraisablehook = sys.unraisablehook, self._unraisable
        return self

    def uninstall(self):
        _take_over_the_defaults(False)
        for signum, handler in self._previous.items():
            _own_signal(signum, handler)
        if self._arrivals_write is not None:
            _own_set_wakeup_fd(self._wakeup_before)
        if sys.unraisablehook == self._unraisable:
            sys.unraisablehook, self._unraisable_before = self._unraisable_before, None
        self._close_descriptors()
        self._reset()

    def _close_descriptors(self):
        for fd in (self.wake_fd, self._wake_write, self._arrivals_write):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        if self._arrivals_socket is not None:
            self._arrivals_socket.close()

    def _the_runs_for(self, signum, handler):
        """What is installed where `handler` is asked for: the default handling
        of a request signal means the run's (ignored where it was at the start)."""
        if self._owner != os.getpid() or signum not in REQUEST_SIGNALS:
            return handler
        if handler == _signal.SIG_DFL or (signum == signal.SIGINT and handler is signal.default_int_handler):
            handler = self._handle if signum in self._previous else _signal.SIG_IGN
        if handler == self._handle:
            self._arrived()  # what came while another handler governed is not this handler's
        return handler

    def act_with(self, act):
        """From now on `act(signum)` gives the exception that breaks into the
        main thread on a request, outside any step, or None to keep the request
        (None for `act`: every request is kept); a request kept so far is acted
        on now. The act runs inside the handler: it sets flags and takes no lock."""
        self._act = act
        self._take()

    def take_with(self, taker):
        """From now on `taker(signum)` does what a request does besides breaking
        in (a log record, ending task trees): once per request, in the main
        thread, at a check point (`take_here`); a request made so far is taken now."""
        self._taker = taker
        self._taken = False
        self.take_here()

    def take_here(self):
        """A check point of the main thread: a request not taken yet is taken."""
        if self.made and self._taker is not None and not self._taken and _thread.get_ident() == self._main:
            self._taken = True
            self._taker(self.signum)

    @property
    def breaking_in(self):
        """True while a request breaks into the main thread."""
        return self._act is not None and not self.wrapping_up

    # ------------------------------------------------------------ the handler

    def _handle(self, signum, frame):
        # First, before any call (where the interpreter runs pending handlers):
        # a flood of signals would nest handlers without end. One that comes
        # while the handler runs is part of the request it records (its
        # arrival is in the wake-up descriptor).
        if self._in_handler:
            return
        self._in_handler = True
        try:
            if os.getpid() != self._owner:
                # A child forked past the fork hooks: it dies of the signal.
                _own_signal(signum, _signal.SIG_DFL)
                os.kill(os.getpid(), signum)
                return
            self._record_and_take(signum)
        finally:
            self._in_handler = False

    def _record_and_take(self, signum):
        arrived = self._arrived()
        if self._retrip and signum == self.signum:
            self._retrip = False  # the deferred request, delivered again
        else:
            now = time.monotonic()
            if self.signum is not None:
                if now - self.received < SAME_REQUEST:
                    return  # part of the request: its status stays the first signal's
                if self.final:
                    self._end_at_once(self.signum, quiet=True)  # the status is out: it stays
                self._end_at_once(signum)
            self.signum, self.received = self._first(arrived, signum), now
            try:
                os.write(self._wake_write, b"!")
            except OSError:
                pass  # full: it is readable already
            if self.final:
                self._end_at_once(self.signum, quiet=True)
        self._take()

    def _arrived(self):
        """The signal numbers that the interpreter's wake-up descriptor got
        since the last look, in the order they came."""
        arrived = b""
        while self._arrivals is not None:
            try:
                more = os.read(self._arrivals, 512)
            except OSError:
                break  # nothing more (or not ours any more)
            if not more:
                break
            arrived += more
        return arrived

    def _first(self, arrived, signum):
        """The request's signal: the first of ours that came; a SIGHUP yields
        to a SIGTERM or SIGINT that came with it (signals pending together
        come in number order, and a closing session or a service manager
        sends SIGHUP after them)."""
        ours = [number for number in arrived
                if number in self._previous and _signal.getsignal(number) == self._handle]
        if not ours:
            return signum
        others = [number for number in ours if number != signal.SIGHUP]
        return others[0] if ours[0] == signal.SIGHUP and others else ours[0]

    def _take(self):
        if self.signum is None or self._act is None or (self._broke_in and self._dropped is None):
            return
        if self._depth > 0:
            self._deferred = True
            return
        if self._dropped is not None:
            dropped, self._dropped = self._dropped, None
            raise dropped
        raised = self._act(self.signum)
        if raised is None:
            return  # kept: the code that takes it does the rest
        self._broke_in = True
        setattr(raised, REQUEST_MARK, self.signum)
        raise raised

    def break_in_again(self):
        """From a thread other than the main one: the request that broke into
        the main thread is raised there once more (the code it broke into did
        not return in time), also where that thread blocks: a real signal to it
        interrupts the wait. Left alone where a handler that is not the run's
        governs."""
        if not self.made or self._act is None or _signal.getsignal(self.signum) != self._handle:
            return
        self._broke_in = False
        self._retrip = True
        signal.pthread_kill(self._main, self.signum)

    def _unraisable(self, unraisable):
        """sys.unraisablehook: a request's exception where the interpreter drops
        exceptions (a `__del__`, a weakref callback, a finalizer) is raised again
        at the main thread's next instruction while the request breaks in; the
        rest goes to the hook before ours."""
        raised = unraisable.exc_value
        if (getattr(raised, REQUEST_MARK, None) is not None and self.breaking_in and self.made
                and _thread.get_ident() == self._main):
            self._dropped = raised
            self._retrip = True
            # Tripped from C (the unpacking calls it), as the hook's last act:
            # after a call the interpreter runs the handler at once, inside
            # this hook, which would drop the request again.
            (_,) = map(_thread.interrupt_main, (self.signum,))
            return
        (self._unraisable_before or sys.__unraisablehook__)(unraisable)

    def _end_at_once(self, signum, quiet=False):
        """No lock and no blocking I/O: the interrupted code may hold a stream's
        lock or be stuck writing to a reader that stalled."""
        try:
            if self.at_once is not None:
                self.at_once()
            if not quiet:
                write_at_most_once(2, "%s again: killing the tasks and ending the run at once\n"
                                   % signal_name(signum))
        finally:
            os._exit(128 + signum)

    # ------------------------------------------------------------ steps

    def enter_step(self):
        if _thread.get_ident() == self._main:
            self._depth += 1

    def leave_step(self):
        """Ends a step; a request that waited for it is taken here (it may raise)."""
        if _thread.get_ident() == self._main:
            self._depth -= 1
            if self._depth == 0 and self._deferred:
                self._deferred = False
                self._take()

    def leave_step_unwinding(self):
        """Ends a step that an exception leaves: a request that waited for it is
        taken at the next instruction the main thread runs."""
        if _thread.get_ident() == self._main:
            self._depth -= 1
            if self._depth == 0 and self._deferred:
                self._deferred = False
                self._retrip = True
                _thread.interrupt_main(self.signum)

    def __enter__(self):
        self.enter_step()

    def __exit__(self, *exc):
        self.leave_step()

    # ------------------------------------------------------------ check points

    @property
    def made(self):
        """True once this process has had a request (whether or not it was acted on)."""
        return self.signum is not None and self._owner == os.getpid()

    def wake_fd_of_this_thread(self):
        """A descriptor that turns readable on a request, for a wait of a thread
        other than the main one, and of the main thread while a request breaks
        in (a wait after a request that the job file swallowed ends at once);
        None outside the command (the main thread's handler interrupts its wait)."""
        if self._owner != os.getpid() or (_thread.get_ident() == self._main and not self.breaking_in):
            return None
        return self.wake_fd

    def wake_fd_of_this_process(self):
        """The wake-up descriptor for a wait inside a step, in any thread (the
        handler interrupts no step); None outside the command."""
        return self.wake_fd if self._owner == os.getpid() else None

    def time_left(self, bound=None, least=0.0, after_request=None, since=None):
        """Seconds a wait that began at `since` (monotonic; None: now) may still
        take: `bound` seconds from its start (None: without end) while no
        request was made; once one is, no more than `after_request` seconds
        from the request or from the wait's start, whichever is later, and no
        more than what is left of the end's one deadline, END_WITHIN seconds
        after the request, but `least` (KILL_LANDS for the wait for a killed
        process)."""
        if not self.made:
            return bound if since is None or bound is None else max(0.0, since + bound - time.monotonic())
        now = time.monotonic()
        start = now if since is None else since
        own = math.inf if bound is None else start + bound - now
        if after_request is not None:
            own = min(own, max(start, self.received) + after_request - now)
        return max(0.0, min(own, max(least, self.received + END_WITHIN - now)))

    def wait_for(self, fd, events, timeout):
        """Waits until `fd` is ready for `events` (select.POLLIN, POLLOUT), at
        most `timeout` seconds: True once it is; False at the timeout, or
        earlier when a request is made meanwhile (whatever thread its signal
        came to), for the caller to shorten its wait. A wait that began after
        the request does not wake on it again."""
        poller = select.poll()
        poller.register(fd, events)
        watched = self._owner == os.getpid() and not self.made and self.wake_fd is not None
        if watched:
            poller.register(self.wake_fd, select.POLLIN)
            poller.register(self._arrivals, select.POLLIN)
        ready = [number for number, _ in poller.poll(math.ceil(timeout * 1000))]
        if fd in ready:
            return True
        if watched and self._arrivals in ready and self.call_the_main_thread():
            # Sent again: the main thread takes it at its next instruction.
            poller.unregister(self._arrivals)
            return any(number == fd for number, _ in poller.poll(math.ceil(min(timeout, RESEND_EVERY) * 1000)))
        return False

    def arrivals_of_this_process(self):
        """The interpreter's wake-up descriptor, readable once a signal came
        that the main thread has not looked at yet (`call_the_main_thread`);
        None outside the command."""
        return self._arrivals if self._owner == os.getpid() else None

    def call_the_main_thread(self):
        """For a wait that saw the arrivals readable: True while a request
        signal came for the run's handler that the main thread has not taken
        yet (the handler reads the arrivals): it is sent to the main thread
        again, which may sleep where no signal of another thread wakes it (a
        job file's join() of its threads). Arrivals that are no request (a
        handler of the job file's own governed them) are dropped: never a
        request, then or later."""
        if self._owner != os.getpid():
            return False  # the run's handling is down (or not this process's)
        try:
            arrived = self._arrivals_socket.recv(512, socket.MSG_PEEK)
        except OSError:
            return False  # nothing left: the handler read it
        for signum in arrived:
            if signum in self._previous and _signal.getsignal(signum) == self._handle:
                if _thread.get_ident() != self._main:
                    _signal.pthread_kill(self._main, signum)
                return True
        try:
            self._arrivals_socket.recv(len(arrived))  # what was looked at, not what came since
        except OSError:
            pass
        return False

    def check(self):
        """A check point, from any thread: raises the request once it was made,
        so that nothing starts after it, whatever a job file swallowed. A thread
        other than the main one gets SystemExit also for Ctrl-C: the interpreter
        ends such a thread quietly, and the main thread takes the interrupt."""
        if self.made:
            if _thread.get_ident() == self._main:
                raise exception_for(self.signum)
            raise SystemExit(128 + self.signum)

    def give_back(self):
        """The job file is over: the run's handling of the request signals is
        back, whatever handlers the job file installed (they govern while it runs)."""
        if self._owner != os.getpid() or _thread.get_ident() != self._main:
            return
        for signum in REQUEST_SIGNALS:
            _own_signal(signum, self._handle if signum in self._previous else _signal.SIG_IGN)
        _own_set_wakeup_fd(self._arrivals_write, warn_on_full_buffer=False)
        self._arrived()  # what came while the job file's handlers governed is theirs

    def _after_fork_in_child(self):
        global handled_at_fork
        if self._owner is None:
            return
        handled_at_fork = tuple(signum for signum in REQUEST_SIGNALS
                                if _signal.getsignal(signum) != _signal.SIG_DFL)
        for signum in self._previous:
            _own_signal(signum, signal.default_int_handler if signum == signal.SIGINT else _signal.SIG_DFL)
        _take_over_the_defaults(False)
        try:
            _own_set_wakeup_fd(-1)
        except ValueError:
            pass  # not the child's main thread: the descriptor is closed below, a write to it fails quietly
        self._close_descriptors()
        self._reset()


def wrap_up_begins():
    """Called by the run loop where its wrap-up begins (the job file is over):
    a request made so far is taken (its task trees ended before the run loop
    looks for dangling tasks); from here on a request only says so, and the
    wrap-up goes on; the run's own handlers are back."""
    requests.wrapping_up = True  # first: the request breaks in no more
    requests.take_here()
    requests.give_back()
    reserve.release()  # the end's own descriptors


# In a child forked from the job process: the request signals that the job
# process ignored or handled at the fork (the run's handler, a job file's own,
# nohup's SIG_IGN). A task process drops those that reached it from the job's
# process group while it started: the job process took them as it takes them.
handled_at_fork = ()


def write_at_most_once(fd, text):
    """One non-blocking write of `text`: dropped where the reader stalled."""
    try:
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            os.write(fd, text.encode())
        finally:
            fcntl.fcntl(fd, fcntl.F_SETFL, flags)  # the file description is shared with others
    except OSError:
        pass


requests = Requests()
STEP = requests  # `with STEP:` marks a step


class SignalsBlocked:
    """Blocks the request signals in the calling thread while it lives: the
    run's one way to do so around a fork (a task's start blocks them with it)."""

    __slots__ = ("_mask",)  # one is made at every task's start

    def __enter__(self):
        # The signal module's wrapper converts both masks to its enumeration: a task's start comes here.
        self._mask = _signal.pthread_sigmask(_signal.SIG_BLOCK, REQUEST_SIGNALS)

    def __exit__(self, *exc):
        _signal.pthread_sigmask(_signal.SIG_SETMASK, self._mask)


_fork = threading.local()  # the forking thread's mask to give back after the fork, if any
_REQUEST_SET = frozenset(REQUEST_SIGNALS)
_HELD = object()  # the forking thread had them blocked already (a task's start): nothing to give back


def _before_fork():
    if requests._owner == os.getpid():
        # The signal module's own wrapper converts every signal of both masks
        # to its enumeration: this runs at every fork of the job process.
        mask = _signal.pthread_sigmask(_signal.SIG_BLOCK, REQUEST_SIGNALS)
        _fork.mask = _HELD if _REQUEST_SET <= mask else mask


def _after_fork(in_child):
    mask = getattr(_fork, "mask", None)
    if mask is None:
        return
    _fork.mask = None
    if in_child:
        requests._after_fork_in_child()
    if mask is not _HELD:
        if in_child and signal.SIGINT not in mask:
            _drop_pending_interrupt()
        _signal.pthread_sigmask(_signal.SIG_SETMASK, mask)


def _drop_pending_interrupt():
    """A Ctrl-C to the job's process group that reached a child while it was
    being forked would be raised inside this hook, where the interpreter drops
    it with a traceback on the screen: it is dropped quietly instead (a task
    process keeps the signals blocked past its start and handles them itself)."""
    if signal.SIGINT in _signal.sigpending():
        handler = _own_signal(signal.SIGINT, _signal.SIG_IGN)
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, (signal.SIGINT,))  # discarded while ignored
        _own_signal(signal.SIGINT, handler)


os.register_at_fork(before=_before_fork, after_in_parent=lambda: _after_fork(False),
                    after_in_child=lambda: _after_fork(True))
