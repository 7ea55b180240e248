"""The commands' entry points. A run takes its signal requests first thing,
before the heavy imports of halvo.cli.main: a signal in the command's first
moments ends it with the one line of a signal before the run. The
interpreter's own start-up, before any of this runs, stays outside."""
import os
import sys
import threading
import time

from halvo.cli.init import first_process

BEFORE_THE_RUN = "%s: %s before the run started: nothing was run"


def take_requests(argv, legacy_cli=False):
    """From here on a run's request signals are kept for it (halvo.cli.ending
    acts on them); other commands keep the interpreter's handling. The first
    step of every entry: as the first process of a PID namespace, the command
    goes on as a child of a minimal init (halvo.cli.init)."""
    with first_process():
        if not legacy_cli and argv[:2] != ["run", "job"]:
            return
        try:
            from halvo.utils.sig_handlers import requests
            requests.install()
        except KeyboardInterrupt:  # Ctrl-C before the handlers were in
            sys.stderr.write(BEFORE_THE_RUN % ("brevin" if legacy_cli else "halvo run job", "SIGINT") + "\n")
            raise SystemExit(130) from None


# Seconds the command waits, once everything is written, for threads that the
# job file left running (the interpreter would wait for them without end).
THREADS_WAIT = 5.0
# The same once a signal request was made: the run ends within seconds.
THREADS_WAIT_ON_REQUEST = 1.0
# Seconds a process that the job file left running gets after its terminate
# signal, and again after its kill (2 s once a signal request was made).
PROCESS_GRACE = 1.0
PROCESS_KILL_WAIT = 10.0
PROCESS_KILL_WAIT_ON_REQUEST = 2.0


def leave(status):
    """Ends the command with `status`. A thread that the job file started and
    left running (not a daemon) would keep the process alive for as long as it
    runs: it is waited for a bounded while, then the process ends without it
    and says so. It can start no task by then, and every file is written.
    Processes that the job file started with multiprocessing and left running
    are ended (multiprocessing's exit hook would wait for them without end)."""
    from halvo.utils.sig_handlers import requests

    current = threading.current_thread()
    wait = requests.time_left(THREADS_WAIT_ON_REQUEST) if requests.made else THREADS_WAIT
    deadline = time.monotonic() + wait
    left = []
    for thread in threading.enumerate():
        if thread is not current and not thread.daemon:
            thread.join(max(0.0, deadline - time.monotonic()))
            if thread.is_alive():
                left.append(thread.name)
    ended, stuck = end_processes_left()
    say = []
    if ended:
        say.append("halvo: process%s of the job file still running after the end of the run, ended: %s\n"
                   % ("es" if len(ended) > 1 else "", ", ".join(ended)))
    if stuck:
        say.append("halvo: not waited for: process%s of the job file that no kill ended: %s\n"
                   % ("es" if len(stuck) > 1 else "", ", ".join(stuck)))
    if left:
        say.append("halvo: not waited for: thread%s of the job file still running after the end of the run: %s\n"
                   % ("s" if len(left) > 1 else "", ", ".join(left)))
    try:
        sys.stdout.flush()
        for line in say:
            sys.stderr.write(line)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    if not left:
        if requests.signum is not None:
            # The request's status is out. The interpreter's teardown drops our
            # handlers: a copy of the request that came then would end the
            # process by the signal instead of with the status.
            import signal

            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(signum, signal.SIG_IGN)
        raise SystemExit(status)
    os._exit(status if isinstance(status, int) else 1)


def end_processes_left():
    """Ends the job process's multiprocessing children that still run (the job
    file's, daemons or not; tasks are ended and collected by now): a terminate
    signal, one shared grace, the kill, a bounded wait. None is waited for at
    the exit any more. Gives the names of those ended and of those that no kill
    ended (left behind). A task left behind is not waited for again."""
    process_module = sys.modules.get("multiprocessing.process")
    if process_module is None:
        return [], []
    from halvo.utils.sig_handlers import requests

    children = [child for child in list(process_module._children)
                if getattr(child, "_popen", None) is not None and not getattr(child, "left_behind", False)
                and child._popen.poll() is None]
    for child in children:
        _quietly(child.terminate)
    running = _still_running(children, requests.time_left(PROCESS_GRACE))
    for child in running:
        _quietly(child.kill)
    if requests.made:
        from halvo.utils.sig_handlers import KILL_LANDS

        stuck = _still_running(running, requests.time_left(PROCESS_KILL_WAIT_ON_REQUEST, KILL_LANDS))
    else:
        stuck = _still_running(running, PROCESS_KILL_WAIT)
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


def _quietly(signal_it):
    try:
        signal_it()
    except OSError:
        pass  # ended meanwhile


def halvo():
    """`halvo`: halvo.cli.main.main."""
    take_requests(sys.argv[1:])
    from halvo.cli.main import main
    leave(main())


def brevin():
    """`brevin`: halvo.cli.main.legacy_main."""
    take_requests(sys.argv[1:], legacy_cli=True)
    from halvo.cli.main import legacy_main
    leave(legacy_main())
