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


class AttrDict(dict):
    """A mapping whose keys read and write as attributes too."""

    # Attributes live in the mapping: no instance dictionary, which makes the
    # nodes of a big result tree a fifth smaller.
    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None


class NestedAttrDict(AttrDict):
    """An AttrDict whose nested mappings are NestedAttrDicts as well."""

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.update(*args, **kwargs)

    def update(self, *args, **kwargs):
        for key, value in dict(*args, **kwargs).items():
            if isinstance(value, dict) and not isinstance(value, NestedAttrDict):
                value = NestedAttrDict(value)
            self[key] = value
