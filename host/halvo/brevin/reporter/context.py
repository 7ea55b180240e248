"""Reporters that hang under the reporter component."""


class ContextReporter:
    """An attribute a reporter lacks is read from its parent, up to the component."""

    def __init__(self, *args, parent=None, **kwargs):
        self.parent = parent

    def __getattr__(self, name):
        # Only reached when ordinary lookup failed. Special names never climb,
        # so copying and pickling see an ordinary object.
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        parent = self.__dict__.get("parent")
        if parent is None:
            raise AttributeError("%s has no attribute %r" % (type(self).__name__, name))
        return getattr(parent, name)
