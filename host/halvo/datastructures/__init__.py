"""Data structures the runner relies on."""
from collections import OrderedDict


class OrderableDict(OrderedDict):
    """An ordered mapping whose entries can be put at a given position."""

    def insert(self, key, value, position):
        # An existing key moves to the new position with its new value.
        self.pop(key, None)
        items = list(self.items())
        items.insert(position, (key, value))
        self.clear()
        self.update(items)

    def copy(self):
        return type(self)(self)


class MetaClassFactory(type):
    """Metaclass of the runner's components; an ordinary class comes out of it."""


class NestedAttrDict(dict):
    """A mapping whose entries read as attributes, nested mappings included."""

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.update(*args, **kwargs)

    def update(self, *args, **kwargs):
        for key, value in dict(*args, **kwargs).items():
            self[key] = NestedAttrDict(value) if isinstance(value, dict) and not isinstance(value, NestedAttrDict) \
                else value

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value
