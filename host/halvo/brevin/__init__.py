"""The runner package: the current runtime and the task entry points that job files call."""

# The runtime of the run in progress; the command line sets it.
runtime = None


def __getattr__(name):
    # Lazy, so importing the package does not load the compiled task module.
    if name in ("Task", "run"):
        from halvo.brevin import tasks
        return getattr(tasks, name)
    raise AttributeError("module 'halvo.brevin' has no attribute %r" % name)
