"""Load a Python file from any path as a module under a name prefix."""
import importlib.machinery
import importlib.util
import os
import re
import sys


class FlexImporter:
    """Loads files as modules named ``prefix + <name from the file>``.

    The name below the prefix is the file's base name without its extension,
    with every character that cannot stand in an identifier replaced by "_"
    (dots included, so the module never looks like a sub-package). A later
    load of a file with the same derived name replaces the earlier module.
    """

    def __init__(self, prefix):
        self.prefix = prefix

    def module_name(self, path):
        stem = os.path.splitext(os.path.basename(os.fspath(path)))[0]
        name = re.sub(r"\W", "_", stem) or "_"
        if name[0].isdigit():
            name = "_" + name
        return self.prefix + name

    def load(self, path):
        path = os.fspath(path)
        name = self.module_name(path)
        # The loader is named explicitly: job files need not end in ".py".
        loader = importlib.machinery.SourceFileLoader(name, path)
        spec = importlib.util.spec_from_file_location(name, path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        previous = sys.modules.get(name)
        sys.modules[name] = module
        try:
            loader.exec_module(module)
        except BaseException:
            # Like the import system: a module that failed to run is not kept.
            if previous is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = previous
            raise
        return module
