"""A script that cannot even be loaded."""


def _configure():
    raise RuntimeError("the script cannot load")


_configure()
