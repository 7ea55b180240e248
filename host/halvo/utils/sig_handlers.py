"""Signal handling helpers for processes of a run."""
import _signal
import signal

# The callers' frames of the steps running now that a signal must not break
# into halfway (a task's fork, the job's collection of a task's exit). The
# tasks module adds one around such a step; while one is listed, the job
# process's handler only records a request and acts on it in that frame once
# the step is done (halvo.cli.ending).
held_steps = []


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
