"""How a run ends: SIGTERM, Ctrl-C, SIGHUP and exit requests out of the job file.

Each ends the run like the end of the job file: the task trees are ended, then
the usual end runs (post-job stages, result files, rerun file, archive, mail,
summary). A signal gives the exit status 128 + its number; an exit request
gives the README's status.

The signals are requests (halvo.utils.sig_handlers): their handler only records
them and breaks into the main thread, outside the steps that their owners
mark; the run takes them in the main thread. Before the run directory is made,
a request ends the command with one line; while it is made, a request is kept;
from then on the run acts on it: while the job (its pre-job stage or its job
file) runs, the request is raised there, so the job file ends, and where the
run loop's wrap-up begins the request is logged and the task trees are ended;
once the run loop wraps up, the request is logged, and the wrap-up goes on. A
request after the end of the run still sets the exit status.
"""
import _thread
import atexit
import logging
import os
import select
import signal
import sys
import threading
import time

from halvo.log import screen
from halvo.utils.sig_handlers import (REQUEST_MARK, RESEND_EVERY, SignalsBlocked, exception_for, requests,
                                     signal_name, wrap_up_begins, write_at_most_once)

logger = logging.getLogger("halvo.cli")

BEFORE_THE_RUN = "%s: %s before the run started: nothing was run"

# Seconds the command waits, once everything is written, for threads that the
# job file left running (the interpreter would wait for them without end).
THREADS_WAIT = 5.0
# The same once a signal request was made: the run ends within seconds.
THREADS_WAIT_ON_REQUEST = 1.0
# The interpreter's exit (the exit handlers, the job file's and
# multiprocessing's) is bounded as the threads are, but gets this much past the
# end's deadline to flush its streams.
EXIT_LEAST = 0.5

# The lines that say how the run ended: the command's last words, after what
# the run's exit handlers write (the log viewer's tip).
_last_lines = []


def say_last(line):
    """Holds `line` for the end of the command's output (standard error)."""
    _last_lines.append(line)


def write_last_lines():
    lines, _last_lines[:] = list(_last_lines), []
    screen.flush_standard_output()  # what is buffered there (the log viewer's tip) comes before them
    try:
        for line in lines:
            print(line, file=sys.stderr)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass  # a terminal that is gone (SIGHUP) or a closed pipe


def _at_the_very_end():
    """The command's last exit handler: its last lines; then the
    interpreter's teardown, which drops the run's handlers. The status is
    decided: a signal that comes now would end the process by the signal
    instead of with it."""
    write_last_lines()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    # A screen that is gone (the terminal hung up) would fail the
    # interpreter's own last flush, which turns the status into 120.
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name)
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            setattr(sys, name, None)


def leave(status):
    """Ends the command with `status`. A thread that the job file started and
    left running (not a daemon) would keep the process alive for as long as it
    runs: it is waited for a bounded while, then the process ends without it
    and says so. It can start no task by then, and every file is written.
    Processes that the job file started with multiprocessing and left running
    are ended, its pools first as their terminate does (multiprocessing's exit
    hook would wait for them without end). The exit that follows is bounded too."""
    current = threading.current_thread()
    deadline = time.monotonic() + requests.time_left(THREADS_WAIT, after_request=THREADS_WAIT_ON_REQUEST)
    end_executors(deadline)
    left = []
    for thread in threading.enumerate():
        if thread is not current and not thread.daemon:
            thread.join(max(0.0, deadline - time.monotonic()))
            if thread.is_alive():
                left.append(thread.name)
    end_pools()
    said = processes_ended_lines(*end_processes_left())
    if left:
        said.append("halvo: not waited for: thread%s of the job file still running after the end of the run: %s"
                    % ("s" if len(left) > 1 else "", ", ".join(left)))
    _say(said)
    code = status if isinstance(status, int) else 1
    if left:
        write_last_lines()
        os._exit(code)
    _bound_the_exit(code)
    raise SystemExit(status)


def _say(lines):
    try:
        sys.stdout.flush()
        for line in lines:
            print(line, file=sys.stderr)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def processes_ended_lines(ended, stuck):
    said = []
    if ended:
        said.append("halvo: process%s of the job file still running after the end of the run, ended: %s"
                    % ("es" if len(ended) > 1 else "", ", ".join(ended)))
    if stuck:
        said.append("halvo: not waited for: process%s of the job file that no kill ended: %s"
                    % ("es" if len(stuck) > 1 else "", ", ".join(stuck)))
    return said


def _bound_the_exit(status):
    """The interpreter's exit runs the exit handlers (the job file's own,
    multiprocessing's that finalizes its pools and queues): one that blocks
    holds the process no longer than the threads' bound. Then the process ends
    with `status`, ends the job file's processes started meanwhile (a pool's
    thread replaces its workers) and names the handler it did not wait for."""
    seconds = requests.time_left(THREADS_WAIT, EXIT_LEAST, THREADS_WAIT_ON_REQUEST)
    main = threading.main_thread().ident

    def cut_short():
        time.sleep(seconds)
        said = processes_ended_lines(*end_processes_left())
        said.append("halvo: not waited for: exit handler still running after the end of the run: %s"
                    % _outermost_call(sys._current_frames().get(main)))
        _say(said)
        write_last_lines()
        os._exit(status)

    _start_quietly(cut_short, "halvo exit bound")


def _outermost_call(frame):
    """'<function> (<file> line <n>)' of the outermost frame: the exit handler itself."""
    if frame is None:
        return "unknown"
    while frame.f_back is not None:
        frame = frame.f_back
    code = frame.f_code
    return "%s (%s line %d)" % (code.co_qualname, os.path.basename(code.co_filename), frame.f_lineno)


def _start_quietly(target, name):
    """A daemon thread of the run's, which takes no request signal: the main
    thread takes them (one that lands in another thread would not interrupt
    a wait of the main thread)."""
    thread = threading.Thread(target=target, name=name, daemon=True)
    with SignalsBlocked():
        thread.start()
    return thread


# Seconds a process that the job file left running gets after its terminate
# signal, and again after its kill (KILL_WAIT_ON_REQUEST once a signal request
# was made).
PROCESS_GRACE = 1.0
PROCESS_KILL_WAIT = 10.0


def end_executors(deadline):
    """Runs, bounded by `deadline`, the exit hooks that the interpreter runs
    before it waits for threads (concurrent.futures' shuts its executors): an
    executor that the job file kept open ends its workers as its shutdown
    does, instead of being waited for as threads and killed as processes."""
    hooks = getattr(threading, "_threading_atexits", None)
    if not hooks:
        return
    taken, hooks[:] = list(hooks), []  # due at the exit: run once, here
    _start_quietly(lambda: [_quietly(hook, Exception) for hook in reversed(taken)],
                   "halvo executors end").join(max(0.0, deadline - time.monotonic()))


def end_pools():
    """Ends the job file's multiprocessing pools that are still open, as their
    own terminate does (the interpreter's exit hook would), before their
    processes are ended: a worker killed while it holds its pool's queue lock
    would leave the pool's terminate waiting for that lock for good, while the
    pool's thread starts workers anew. Bounded: a pool whose terminate does not
    end in time (a worker that died holding its lock) is left to the kills; its
    thread has stopped starting workers by then."""
    util, pool_module = sys.modules.get("multiprocessing.util"), sys.modules.get("multiprocessing.pool")
    if util is None or pool_module is None:
        return
    # An open pool is known by its finalizer: terminate() runs it, once.
    pools = [finalizer._weakref() for finalizer in list(util._finalizer_registry.values())
             if getattr(finalizer, "_weakref", None) is not None]
    pools = [pool for pool in pools if isinstance(pool, pool_module.Pool)]
    if not pools:
        return
    deadline = time.monotonic() + requests.time_left(PROCESS_GRACE)
    waits = [_start_quietly(lambda pool=pool: _quietly(pool.terminate, Exception), "halvo pool end")
             for pool in pools]
    waits += [getattr(pool, "_worker_handler", None) for pool in pools]
    for thread in waits:
        if thread is not None and thread.ident is not None:
            thread.join(max(0.0, deadline - time.monotonic()))


def end_processes_left():
    """Ends the job process's multiprocessing children that still run (the job
    file's, daemons or not; tasks are ended and collected by now): a terminate
    signal, one shared grace, the kill, a bounded wait. None is waited for at
    the exit any more. Gives the names of those ended and of those that no kill
    ended (left behind). A task left behind is not waited for again."""
    process_module = sys.modules.get("multiprocessing.process")
    if process_module is None:
        return [], []
    from halvo.utils.sig_handlers import KILL_LANDS, KILL_WAIT_ON_REQUEST

    children = [child for child in list(process_module._children)
                if getattr(child, "_popen", None) is not None and not getattr(child, "left_behind", False)
                and child._popen.poll() is None]
    for child in children:
        _quietly(child.terminate)
    running = _still_running(children, requests.time_left(PROCESS_GRACE))
    for child in running:
        _quietly(child.kill)
    stuck = _still_running(running, requests.time_left(PROCESS_KILL_WAIT, KILL_LANDS, KILL_WAIT_ON_REQUEST))
    for child in children:
        process_module._children.discard(child)  # nor joined by the exit hook
    name = "%s (pid %d)"
    return ([name % (child.name, child.pid) for child in children if child not in stuck],
            [name % (child.name, child.pid) for child in stuck])


def _still_running(children, seconds):
    deadline = time.monotonic() + seconds
    running = list(children)
    while running:
        running = [child for child in running if child._popen.poll() is None]
        if not running or time.monotonic() >= deadline:
            break
        time.sleep(0.01)
    return running


def _quietly(signal_it, ended_meanwhile=OSError):
    try:
        signal_it()
    except ended_meanwhile:
        pass


# Seconds the job file's own code has, once a request broke into it (a
# `finally` that cleans up), before the request breaks in again; then again
# every BREAK_IN_AGAIN_EVERY seconds until it returns. Within the end's one
# deadline: the rest of it is the end's.
JOB_FILE_WAIT_ON_REQUEST = 5.0
BREAK_IN_AGAIN_EVERY = 1.0
# A request signal that came to another thread is sent again to the main
# thread every RESEND_EVERY seconds, at most this many times.
SEND_AGAIN_TRIES = 40


class _JobFileDeadline:
    """A thread beside the job while it runs: after a request, a job file that
    has not returned in time (a clean-up that blocks, or one that caught the
    request and goes on) is broken off, so that the end runs in full."""

    def __init__(self, ending):
        self.ending = ending
        self._over = None

    def __enter__(self):
        wake = requests.wake_fd_of_this_process()
        if wake is not None:
            over, self._over = os.pipe2(os.O_CLOEXEC)
            # A bare thread, which threading does not know: every task process is
            # forked while it runs, and threading's after-fork step would tidy its
            # Thread away in each. It takes no request signal, as the run's threads.
            with SignalsBlocked():
                _thread.start_new_thread(self._watch, (wake, over))
        return self

    def __exit__(self, *exc):
        if self._over is not None:
            # A byte, not the close alone: the task processes hold a copy of it.
            os.write(self._over, b"!")
            os.close(self._over)
        return False

    def _watch(self, wake, over):
        try:
            if not self._wait_for_the_request(wake, over):
                return
            seconds = requests.time_left(after_request=JOB_FILE_WAIT_ON_REQUEST)
            while not _readable([over], seconds):
                if not self.ending.job_running or self.ending.wrapping_up:
                    return
                requests.break_in_again()
                seconds = BREAK_IN_AGAIN_EVERY
        finally:
            os.close(over)

    @staticmethod
    def _wait_for_the_request(wake, over):
        """True once a request is made, False once the job is over. A signal
        that came to another thread (a pool's) is sent again to the main
        thread while it does not take it (SEND_AGAIN_TRIES times at most: then
        it is the main thread's for good)."""
        arrivals, tries = requests.arrivals_of_this_process(), SEND_AGAIN_TRIES
        while True:
            watched = [wake, over] + ([arrivals] if tries and arrivals is not None else [])
            if over in _readable(watched):
                return False
            if requests.made:
                return True
            # What came is the main thread's to read: it gets a moment to.
            if _readable([wake, over], RESEND_EVERY) or requests.made:
                continue
            if requests.call_the_main_thread():
                tries -= 1


def _readable(fds, seconds=None):
    """Those of `fds` that are readable (or closed), waiting up to `seconds` (None: without end)."""
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN)
    return [fd for fd, _ in poller.poll(None if seconds is None else seconds * 1000)]


class CommandRequests:
    """The command's signal requests, for its whole life (the handlers stay
    until the process ends, so a signal never kills it halfway)."""

    def __init__(self):
        self.left_start_up = False  # a request ended the command before the run directory was made

    def __enter__(self):
        requests.install()  # installed already when the entry point took the signals
        # Registered before anything of the run's: it runs after all of theirs.
        atexit.register(_at_the_very_end)
        return self

    def take(self):
        """From here on a request ends the command (one kept so far too), until
        the run directory is made."""
        requests.act_with(self._leave)

    def __exit__(self, *exc):
        return False

    @property
    def signum(self):
        return requests.signum

    def _leave(self, signum):
        """Inside the handler: a flag and the exception, nothing more."""
        self.left_start_up = True
        # Not KeyboardInterrupt: one that passes through code run from a text
        # (the interpreter's eval and exec) would make the interpreter end by
        # SIGINT at exit instead of with the status.
        return SystemExit(128 + signum)

    def keep(self):
        """The run directory is made from here on: a request waits for the run."""
        requests.act_with(None)

    def final_status(self, status):
        """The command's exit status, once everything is written: a request that
        came after the run's end still gives its status; from here on a request
        ends the process at once with it."""
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        requests.final = True
        signum = requests.signum
        if signum is None or status == 128 + signum:
            return status  # no request, or the run's end said it
        write_at_most_once(2, "%s received after the run ended: exit status %d\n" % (signal_name(signum), 128 + signum))
        return 128 + signum


class RunEnding:
    """Acts on the signal requests while the run lives and runs the job so
    that every way out of the job file gets the whole end."""

    def __init__(self, runtime, job):
        self.runtime = runtime
        self.job = job
        self.exit_request = None
        self.job_running = False  # the job may be broken into: its pre-job stage or its job file runs

    def __enter__(self):
        requests.wrapping_up = False
        requests.at_once = self._release_tasks
        requests.act_with(self._break_in)
        requests.take_with(self._take)  # a request made while the run was made is logged now
        return self

    def __exit__(self, *exc):
        self.wrapping_up = True
        requests.take_here()  # one made in the wrap-up
        requests.act_with(None)  # the run is over: a request now only sets the exit status
        requests.take_with(None)
        return False

    @property
    def signum(self):
        return requests.signum

    @staticmethod
    def take_request():
        """A check point of the wrap-up: a request made in it is logged here."""
        requests.take_here()

    @property
    def wrapping_up(self):
        return requests.wrapping_up

    @wrapping_up.setter
    def wrapping_up(self, value):
        requests.wrapping_up = value

    # ------------------------------------------------------------ the job

    def run_job(self):
        """`Job.run()`; a request or an exit request that leaves it early, or
        keeps it from starting, gets the rest of its end here: job record
        closed, results updated, post-job stages."""
        whole = False
        try:
            if self.signum is None:  # else a request came while the run was made
                self.job_running = True
                with _JobFileDeadline(self):
                    self.job.run()
                whole = True
        except (SystemExit, KeyboardInterrupt) as leaving:
            if isinstance(leaving, SystemExit) and getattr(leaving, REQUEST_MARK, None) is None \
                    and self.signum is None:
                self.exit_request = leaving
        finally:
            self.job_running = False
            wrap_up_begins()  # also where the job left before its own wrap-up
        if not whole:
            self._finish_job()
        contents = self.runtime.mail_report.contents
        if self.signum in (signal.SIGTERM, signal.SIGHUP):
            contents.insert("Execution Terminated", "Jobfile terminated by %s" % signal_name(self.signum), 0)
        elif self.signum == signal.SIGINT and "Execution Interrupted" not in contents:
            # The interrupt came before the job file ran: the run loop wrote nothing.
            contents.insert("Execution Interrupted", "Jobfile aborted due to Ctrl+C input", 0)

    def _finish_job(self):
        from halvo.brevin.plugins.stages import PluginStage

        job, runtime = self.job, self.runtime
        runtime.tasks.terminate()  # ended already unless the exit came before the job file
        # An exit out of the run loop's own wrap-up: what it did is not done
        # again, and a stage that began never runs twice.
        if hasattr(job, "file_hash") and not getattr(job, "_job_closed", False):
            # The job reporter started: close the job's record.
            reporter = runtime.reporter.child()
            reporter.job = job
            reporter.stop()
        if not getattr(job, "_job_updated", False):
            job.update_job()
        if not getattr(job, "_post_job_begun", False):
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

    def _break_in(self, signum):
        """Inside the handler, so no lock and no record: the exception that
        ends the job where it runs, or None once it is over (the usual end follows)."""
        if not self.job_running or self.wrapping_up:
            return None
        return exception_for(signum)

    def _take(self, signum):
        """In the main thread, once per request: where the job file is over
        (before the run loop looks for dangling tasks), or in the wrap-up."""
        logger.warning("%s received: ending the tasks and wrapping up the run (the same signal again "
                       "a second or more later ends it at once)", signal_name(signum))
        if self.job_running:
            self.runtime.tasks.end_process_trees("signal", signum=signum)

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
