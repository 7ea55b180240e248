"""Signal requests of the job process, and the steps they wait for.

SIGINT, SIGTERM and SIGHUP are requests to end the run. The handler only
records a request (sticky: it stays until the run has acted on it, and no task
starts after it) and wakes the waits of other threads; it takes no lock and
never logs. The request is taken in the main thread: at once, unless the main
thread is inside a step that its owner marked (`STEP`, or `enter_step` and
`leave_step` around C++ code): a fork, a task's collection, a report-client
exchange, a result file's or a log record's write. Then it is taken where the
outermost step ends. Any request signal within a second of the first is part
of the same request (a service manager's SIGTERM and SIGHUP, a terminal closed
right after Ctrl-C); any signal after that ends the process at once. A request
that the interpreter dropped (raised in a `__del__` or a weakref callback, it
reached `sys.unraisablehook`) is raised again at once.

Every fork of the process happens with the request signals blocked, and the
child starts with the default handling, so no child runs this handler.

Handlers that the job file installs govern while it runs; where the run loop's
wrap-up begins, the run's own handling is back (`wrap_up_begins`).
"""
import _signal
import _thread
import fcntl
import os
import signal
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


def restore_sigint_handler():
    """Give this process the interpreter's own interrupt handling back.

    A forked task inherits whatever the job process installed for SIGINT; the
    task must see Ctrl-C as KeyboardInterrupt again. Returns the handler that
    was replaced, as signal.signal() gives it.
    """
    # signal.signal() itself converts through its enumerations by raising and
    # catching exceptions for a callable handler; every task process calls this.
    replaced = _signal.signal(signal.SIGINT, signal.default_int_handler)
    return signal.Handlers(replaced) if isinstance(replaced, int) else replaced


def exception_for(signum):
    """What a request raises where it is taken."""
    return KeyboardInterrupt() if signum == signal.SIGINT else SystemExit(128 + signum)


def signal_name(signum):
    return signal.Signals(signum).name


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
        self._act = None  # acts on a request in the main thread; None keeps it
        self._acted = False
        self._depth = 0  # marked steps the main thread is inside
        self._deferred = False  # a request waits for the outermost step's end
        self._retrip = False  # a deferred request is being delivered again
        self._raised = None  # id and type of the exception the act raised
        self._dropped = None  # that exception, once the interpreter dropped it: raised again
        self._owner = None  # the process whose handlers these are
        self._main = threading.main_thread().ident
        self._previous = {}
        self.wake_fd = None  # readable once a request was made
        self._wake_write = None

    # ------------------------------------------------------------ installation

    def install(self):
        """Handles the request signals in this process from now on; a signal
        that the process was started with ignored (nohup) stays ignored."""
        if self._owner == os.getpid():
            return self
        self._owner = os.getpid()
        self._main = threading.main_thread().ident
        self.wake_fd, self._wake_write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        for signum in REQUEST_SIGNALS:
            previous = _signal.signal(signum, self._handle)
            if previous == _signal.SIG_IGN and signum != signal.SIGINT:
                _signal.signal(signum, previous)
            else:
                self._previous[signum] = previous
        if sys.unraisablehook != self._unraisable:
            self._unraisable_before, sys.unraisablehook = sys.unraisablehook, self._unraisable
        return self

    def uninstall(self):
        for signum, handler in self._previous.items():
            _signal.signal(signum, handler)
        if sys.unraisablehook == self._unraisable:
            sys.unraisablehook, self._unraisable_before = self._unraisable_before, None
        for fd in (self.wake_fd, self._wake_write):
            if fd is not None:
                os.close(fd)
        self._reset()

    def act_with(self, act):
        """From now on `act(signum)` acts on a request, in the main thread
        outside any step (None: a request is kept); a request kept so far is
        acted on now."""
        self._act = act
        self._take()

    # ------------------------------------------------------------ the handler

    def _handle(self, signum, frame):
        if os.getpid() != self._owner:
            # A child forked past the fork hooks: it dies of the signal.
            _signal.signal(signum, _signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        if self._retrip and signum == self.signum:
            self._retrip = False  # the deferred request, delivered again
        else:
            now = time.monotonic()
            if self.signum is not None:
                if now - self.received < SAME_REQUEST:
                    return  # part of the request: its status stays the first signal's
                self._end_at_once(signum)
            self.signum, self.received = signum, now
            try:
                os.write(self._wake_write, b"!")
            except OSError:
                pass  # full: it is readable already
            if self.final:
                self._end_at_once(signum, quiet=True)
        self._take()

    def _take(self):
        if self.signum is None or (self._acted and self._dropped is None) or self._act is None:
            return
        if self._depth > 0:
            self._deferred = True
            return
        if self._dropped is not None:
            dropped, self._dropped = self._dropped, None
            raise dropped
        self._acted = True
        try:
            self._act(self.signum)
        except BaseException as raised:
            # Its id, not the object: a reference would keep the frames of
            # the interrupted code, and the objects they hold, alive.
            self._raised = id(raised), type(raised)
            raise

    def _unraisable(self, unraisable):
        """sys.unraisablehook: the request that the act raised where the
        interpreter drops exceptions (a `__del__`, a weakref callback, a
        finalizer) is raised again at the main thread's next instruction;
        the rest goes to the hook before ours."""
        raised = unraisable.exc_value
        if (self._acted and self._raised == (id(raised), type(raised)) and self._owner == os.getpid()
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
        other than the main one; None in the main thread (its handler
        interrupts the wait) and outside the command."""
        if self._owner != os.getpid() or _thread.get_ident() == self._main:
            return None
        return self.wake_fd

    def wake_fd_of_this_process(self):
        """The wake-up descriptor for a wait inside a step, in any thread (the
        handler interrupts no step); None outside the command."""
        return self.wake_fd if self._owner == os.getpid() else None

    def time_left(self, bound=None, least=0.0):
        """Seconds a wait may take: `bound` (None: without end) while no request
        was made; once one is, no more than what is left of the end's one
        deadline, END_WITHIN seconds after the request, but `least` (KILL_LANDS
        for the wait for a killed process)."""
        if not self.made:
            return bound
        left = max(least, self.received + END_WITHIN - time.monotonic())
        return left if bound is None else min(bound, left)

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
            _signal.signal(signum, self._handle if signum in self._previous else _signal.SIG_IGN)

    def _after_fork_in_child(self):
        global ignored_at_fork
        if self._owner is None:
            return
        ignored = [signum for signum in REQUEST_SIGNALS
                   if signum not in self._previous and _signal.getsignal(signum) == _signal.SIG_IGN]
        for signum in self._previous:
            default = signal.default_int_handler if signum == signal.SIGINT else _signal.SIG_DFL
            if _signal.signal(signum, default) == _signal.SIG_IGN:
                ignored.append(signum)
        ignored_at_fork = tuple(ignored)
        for fd in (self.wake_fd, self._wake_write):
            try:
                os.close(fd)
            except OSError:
                pass
        self._reset()


def wrap_up_begins():
    """Called by the run loop where its wrap-up begins (the job file is over):
    from here on a request only says so, and the wrap-up goes on; the run's
    own handlers are back."""
    requests.wrapping_up = True
    requests.give_back()
    reserve.release()  # the end's own descriptors


# In a child forked from the job process: the request signals that the job
# process ignored at the fork (nohup, a job file's SIG_IGN). A task process
# drops those that reached it from the job's process group while it started.
ignored_at_fork = ()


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
    """Blocks the request signals in the calling thread while it lives."""

    def __enter__(self):
        self._mask = signal.pthread_sigmask(signal.SIG_BLOCK, REQUEST_SIGNALS)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self._mask)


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
        handler = _signal.signal(signal.SIGINT, _signal.SIG_IGN)
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, (signal.SIGINT,))  # discarded while ignored
        _signal.signal(signal.SIGINT, handler)


os.register_at_fork(before=_before_fork, after_in_parent=lambda: _after_fork(False),
                    after_in_child=lambda: _after_fork(True))
