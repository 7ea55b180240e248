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


def leave(status):
    """Ends the command with `status`. A thread that the job file started and
    left running (not a daemon) would keep the process alive for as long as it
    runs: it is waited for a bounded while, then the process ends without it
    and says so. It can start no task by then, and every file is written."""
    from halvo.utils.sig_handlers import requests

    current = threading.current_thread()
    deadline = time.monotonic() + (THREADS_WAIT_ON_REQUEST if requests.signum is not None else THREADS_WAIT)
    left = []
    for thread in threading.enumerate():
        if thread is not current and not thread.daemon:
            thread.join(max(0.0, deadline - time.monotonic()))
            if thread.is_alive():
                left.append(thread.name)
    if not left:
        if requests.signum is not None:
            # The request's status is out. The interpreter's teardown drops our
            # handlers: a copy of the request that came then would end the
            # process by the signal instead of with the status.
            import signal

            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(signum, signal.SIG_IGN)
        raise SystemExit(status)
    try:
        sys.stdout.flush()
        sys.stderr.write("halvo: not waited for: thread%s of the job file still running after the end of the "
                         "run: %s\n" % ("s" if len(left) > 1 else "", ", ".join(left)))
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    os._exit(status if isinstance(status, int) else 1)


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
