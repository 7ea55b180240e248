"""The commands' entry points (`halvo`, `brevin`, and `python -m
halvo.cli.main`). A run takes its signal requests first thing, before the
heavy imports of halvo.cli.main: a signal in the command's first moments ends
it with the one line of a signal before the run. The interpreter's own
start-up, before any of this runs, stays outside."""
import sys

from halvo.cli.init import first_process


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
            from halvo.cli.ending import BEFORE_THE_RUN
            sys.stderr.write(BEFORE_THE_RUN % ("brevin" if legacy_cli else "halvo run job", "SIGINT") + "\n")
            raise SystemExit(130) from None


def halvo():
    """`halvo`: halvo.cli.main.main."""
    take_requests(sys.argv[1:])
    from halvo.cli.ending import leave
    from halvo.cli.main import main
    leave(main())


def brevin():
    """`brevin`: halvo.cli.main.legacy_main."""
    take_requests(sys.argv[1:], legacy_cli=True)
    from halvo.cli.ending import leave
    from halvo.cli.main import legacy_main
    leave(legacy_main())
