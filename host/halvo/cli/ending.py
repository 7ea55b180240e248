"""How a run ends: SIGTERM, Ctrl-C and exit requests out of the job file.

Each ends the run like the end of the job file: the task trees are ended, then
the usual end runs (post-job stages, result files, rerun file, archive, mail,
summary). A signal gives the exit status 128 + its number; an exit request
gives the README's status.

A signal is a request that never breaks into a step halfway. Where the
interrupted code is inside a fork, a logging call, a finaliser, a report-client
exchange or a step of the tasks module (whose locks the ending needs, or which
would be left half done or swallow the exception), the handler only records it;
it is acted on as soon as the step is done (the next instruction of its caller,
or the next call of Python code). Elsewhere it is acted on at once, so a job
file in time.sleep or in its own loop is interrupted; where it is acted on,
nothing the ending needs is held. The same signal again within a second of
the first is a copy of that request (`timeout` signals the job process and
then its whole process group); a signal a second or more later ends the run at
once, keeping every file already written: the task trees and the run's helper
processes die with the job process.

Before the run directory is made, a request ends the command with one line;
once it is made, the run is made whole and gets the whole end.
"""
import logging
import multiprocessing.process
import multiprocessing.util
import os
import signal
import sys
import time

from halvo.utils import sig_handlers

SIGNALS = (signal.SIGINT, signal.SIGTERM)
# The same signal within this many seconds of a request is a copy of it.
SAME_REQUEST = 1.0
# Steps a signal must not break into, besides those the tasks module lists:
# these functions, everything of these modules (the weak-reference ones run
# callbacks and finalisers) and finalisers, whose exceptions are swallowed.
STEP_CODES = frozenset((multiprocessing.process.BaseProcess.start.__code__,
                        multiprocessing.util.Finalize.__call__.__code__))
STEP_MODULES = ("logging", "halvo.log", "halvo.reporter.client", "weakref", "_weakrefset")
logger = logging.getLogger("halvo.cli")


def signal_name(signum):
    return signal.Signals(signum).name


def _is_step(frame):
    code = frame.f_code
    if code in STEP_CODES or code.co_name == "__del__":
        return True
    module = frame.f_globals.get("__name__") or ""
    return any(module == name or module.startswith(name + ".") for name in STEP_MODULES)


def step_around(frame):
    """The outermost step that `frame` runs inside, as (caller, top): the frame
    that called it (None when no frame did) and its own outermost frame (None
    for a step that the tasks module lists: C++ code called from `caller`).
    None when `frame` runs inside no step."""
    stack = []
    while frame is not None:
        stack.append(frame)
        frame = frame.f_back
    found = None  # (depth of the step's caller in `stack`, top)
    for depth, caller in enumerate(stack):
        if _is_step(caller):
            found = (depth + 1, caller)
    on_stack = {id(caller): depth for depth, caller in enumerate(stack)}
    for caller in sig_handlers.held_steps:
        depth = on_stack.get(id(caller))  # a step of another thread is not on this stack
        if depth is not None and (found is None or depth >= found[0]):
            found = (depth, None)  # the C++ step holds the frames it calls
    if found is None:
        return None
    depth, top = found
    return (stack[depth] if depth < len(stack) else None), top


class SignalRequests:
    """The command's handlers of SIGINT and SIGTERM, for its whole life.

    A request is acted on by the act of the moment: until the run directory is
    made it leaves the command (KeyboardInterrupt, or SystemExit with 128 + the
    signal); while the run is made it is only kept (`act_with(None)`); then the
    run acts on it (`act_with(act)`)."""

    def __init__(self):
        self.signum = None  # the signal of the request, once one is made
        self.at_once = None  # called right before the command ends at once
        self._received = None
        self._acted = False
        self._act = self._leave
        self._pid = os.getpid()
        self._previous = {}
        self._waiting = None  # the frames a request waits on, and their tracing before

    def __enter__(self):
        for signum in SIGNALS:
            self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc):
        self._stop_waiting()
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        return False

    @property
    def left_start_up(self):
        """True once a request has ended the command before the run directory was made."""
        return self._acted and self._act == self._leave

    def act_with(self, act):
        """From now on `act(signum, frame)` acts on a request (None: it is kept);
        a request kept so far is acted on now."""
        self._act = act
        self._act_on_request(sys._getframe(1))

    def _leave(self, signum, frame):
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise SystemExit(128 + signum)

    def _act_on_request(self, frame):
        if self.signum is None or self._acted or self._act is None:
            return
        self._acted = True
        self._act(self.signum, frame)

    def _handle(self, signum, frame):
        if os.getpid() != self._pid:
            # A forked process before it set its own handling: it dies of the signal.
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        now = time.monotonic()
        if self.signum is not None:
            if signum == self.signum and now - self._received < SAME_REQUEST:
                return  # a copy of the request
            self._end_at_once(signum, frame)
        self.signum, self._received = signum, now
        self._take(frame)

    def _take(self, frame):
        """Acts on the request at `frame`, or once the step it runs inside is done."""
        step = step_around(frame)
        if step is None:
            self._act_on_request(frame)
        else:
            self._wait_for(*step)

    # ------------------------------------------------------------ waiting for a step's end

    def _wait_for(self, caller, top):
        """Takes the request at the first instruction of the step's caller
        after the step, or at the first call of Python code after it (C++ code
        may run long before its Python caller runs on), whichever comes first."""
        previous = sys.gettrace()
        pid = self._pid
        returned = []

        def done():
            if top is not None:
                return bool(returned)
            return not any(listed is caller for listed in sig_handlers.held_steps)

        def in_top(frame, event, arg):
            if event == "return":  # also when an exception leaves it
                returned.append(True)
            return in_top

        def in_caller(frame, event, arg):
            self._stop_waiting()
            self._take(frame)

        def new_frames(frame, event, arg):
            if os.getpid() != pid:  # a forked child does not wait for anything
                sys.settrace(None)
                return None
            if done():
                self._stop_waiting()
                self._take(frame)  # at once, unless `frame` begins another step
            return previous(frame, event, arg) if previous is not None else None

        traced = [(frame, frame.f_trace, frame.f_trace_lines, frame.f_trace_opcodes)
                  for frame in (caller, top) if frame is not None]
        self._waiting = (traced, previous)
        if top is not None:
            top.f_trace_lines = False
            top.f_trace = in_top
        if caller is not None:
            caller.f_trace_opcodes = True
            caller.f_trace = in_caller
        sys.settrace(new_frames)  # this thread only

    def _stop_waiting(self):
        if self._waiting is None:
            return
        traced, previous = self._waiting
        self._waiting = None
        for frame, trace, lines, opcodes in traced:
            frame.f_trace, frame.f_trace_lines, frame.f_trace_opcodes = trace, lines, opcodes
        sys.settrace(previous)

    # ------------------------------------------------------------ a later signal

    def _end_at_once(self, signum, frame):
        try:
            line = "%s again: killing the tasks and ending the run at once\n" % signal_name(signum)
            os.write(2, line.encode())  # no lock: the interrupted code may hold the stream's
            if self.at_once is not None:
                self.at_once()
            if step_around(frame) is None:  # no logging lock is held: flush what is buffered
                logging.shutdown()
                for stream in (sys.stdout, sys.stderr):
                    stream.flush()
        finally:
            os._exit(128 + signum)


class RunEnding:
    """Acts on the signal requests while the run lives and runs the job so
    that every way out of the job file gets the whole end."""

    def __init__(self, runtime, job, requests):
        from halvo.brevin.job import MODULE_PREFIX
        from halvo.utils.import_utils.flex import FlexImporter

        self.runtime = runtime
        self.job = job
        self.requests = requests
        self.exit_request = None
        self.wrapping_up = False
        self._prefix = MODULE_PREFIX
        self._loader_code = FlexImporter.load.__code__
        self._module_name = FlexImporter(MODULE_PREFIX).module_name(job.file)
        self._module_before = sys.modules.get(self._module_name)

    def __enter__(self):
        self.requests.at_once = self._release_tasks
        self.requests.act_with(self._act)  # a request made while the run was made is logged now
        return self

    def __exit__(self, *exc):
        self.requests.act_with(None)  # the run is over: its outcome stands
        return False

    @property
    def signum(self):
        return self.requests.signum

    # ------------------------------------------------------------ the job

    def run_job(self):
        """`Job.run()`; a request or an exit request that leaves it early, or
        keeps it from starting, gets the rest of its end here: job record
        closed, results updated, post-job stages."""
        whole = False
        try:
            if self.signum is None:  # else a request came while the run was made
                self.job.run()
                whole = True
        except (SystemExit, KeyboardInterrupt) as leaving:
            if isinstance(leaving, SystemExit) and self.signum is None:
                self.exit_request = leaving
        finally:
            self.wrapping_up = True
        if not whole:
            self._finish_job()
        contents = self.runtime.mail_report.contents
        if self.signum == signal.SIGTERM:
            contents.insert("Execution Terminated", "Jobfile terminated by SIGTERM", 0)
        elif self.signum == signal.SIGINT and "Execution Interrupted" not in contents:
            # The interrupt came before the job file ran: the run loop wrote nothing.
            contents.insert("Execution Interrupted", "Jobfile aborted due to Ctrl+C input", 0)

    def _finish_job(self):
        from halvo.brevin.plugins.stages import PluginStage

        job, runtime = self.job, self.runtime
        runtime.tasks.terminate()  # ended already unless the exit came before the job file
        if hasattr(job, "file_hash"):  # the job reporter started: close the job's record
            reporter = runtime.reporter.child()
            reporter.job = job
            reporter.stop()
        job.update_job()
        runtime.plugins.run(job, stage=PluginStage.post_job)

    # ------------------------------------------------------------ the outcome

    def exit_status(self, failed):
        if self.signum is not None:
            return 128 + self.signum
        code = self.exit_request.code if self.exit_request is not None else None
        if failed:
            return 1
        if code is None or isinstance(code, int):
            return code or 0
        return 1  # an exit message, as the interpreter treats it

    def closing_line(self):
        """The one line that says what ended the run, or None for a plain end."""
        if self.signum is not None:
            return "Run ended by %s: tasks terminated and the run wrapped up" % signal_name(self.signum)
        if self.exit_request is not None:
            code = self.exit_request.code
            if code is None or isinstance(code, int):
                return "Job file asked to exit with status %s" % (code or 0)
            return "Job file asked to exit: %s" % code
        return None

    # ------------------------------------------------------------ a request

    def _act(self, signum, frame):
        """Runs where nothing a step holds is held (see SignalRequests)."""
        logger.warning("%s received: ending the tasks and wrapping up the run (the same signal again "
                       "a second or more later ends it at once)", signal_name(signum))
        if not self._job_file_may_run(frame):
            return  # the usual end follows; it ends the tasks
        self.runtime.tasks.end_process_trees("signal", signum=signum)
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise SystemExit(128 + signum)

    def _job_file_may_run(self, frame):
        """True while run_job() runs and the job file runs or is yet to run."""
        if self.wrapping_up:
            return False
        in_run_job = False
        while frame is not None:
            if frame.f_code is self._loader_code or frame.f_globals.get("__name__", "").startswith(self._prefix):
                return True
            in_run_job = in_run_job or frame.f_code is RunEnding.run_job.__code__
            frame = frame.f_back
        if not in_run_job:
            return False  # before run_job(), which then leaves the job file out
        if not hasattr(self.job, "file_hash"):
            return True  # the job reporter starts right before the job file
        loaded = sys.modules.get(self._module_name) is not self._module_before
        failed_to_load = "!!! Exception Occurred !!!" in self.runtime.mail_report.contents
        return not (loaded or failed_to_load)

    def _release_tasks(self):
        """Task processes that an ending cut short may hold stopped go on, so
        that they die with the job process."""
        for task in self.runtime.tasks:
            popen = getattr(task, "_popen", None)
            if popen is not None and popen.returncode is None:
                try:
                    os.kill(popen.pid, signal.SIGCONT)
                except OSError:
                    pass
