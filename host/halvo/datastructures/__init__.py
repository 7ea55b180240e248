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
