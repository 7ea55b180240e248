"""Signal handling helpers for processes of a run."""
import signal


def restore_sigint_handler():
    """Give this process the interpreter's own interrupt handling back.

    A forked task inherits whatever the job process installed for SIGINT; the
    task must see Ctrl-C as KeyboardInterrupt again. Returns the handler that
    was replaced.
    """
    return signal.signal(signal.SIGINT, signal.default_int_handler)
