"""Runs one test script: common setup, testcases, common cleanup."""
import importlib.machinery
import importlib.util
import inspect
import itertools
import logging
import os
import re
import sys
import types

from halvo.qintal.sections import SECTION_TYPES, CommonCleanup, CommonSetup, SectionOutcome, Testcase
from halvo.results import Aborted, Blocked, Errored, Failed, Passed, Passx

logger = logging.getLogger(__name__)

_script_numbers = itertools.count(1)
_PASSING = (Passed, Passx)


def load_script(path):
    """The test script as a module of its own, under a module name no other load uses."""
    path = os.path.abspath(os.fspath(path))
    stem = re.sub(r"\W", "_", os.path.splitext(os.path.basename(path))[0])
    name = "qintal_script_%d_%d_%s" % (os.getpid(), next(_script_numbers), stem)
    loader = importlib.machinery.SourceFileLoader(name, path)
    code = _compiled_code(path)
    if code is not None:
        loader.get_code = lambda fullname: code
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    finally:
        loader.__dict__.pop("get_code", None)
    return module


# Scripts compiled ahead in the job process, by path: (mtime in ns, size,
# code). A task process that runs a script the job process has compiled
# takes the code unless the file has changed since.
_compiled = {}
_MOST_COMPILED = 256


def compile_ahead(testable):
    """Compiles a task's script for the later tasks of the same script: called
    in the job process once a task of it has started."""
    path = os.path.abspath(os.fspath(testable))
    try:
        if _compiled_code(path) is not None:
            return
        stat = os.stat(path)
        code = importlib.machinery.SourceFileLoader("qintal_script", path).get_code("qintal_script")
    except Exception:
        return  # the task that loads it reports what is wrong with it
    if len(_compiled) >= _MOST_COMPILED:
        _compiled.clear()
    _compiled[path] = (stat.st_mtime_ns, stat.st_size, code)


def _compiled_code(path):
    """The code compiled ahead for the script, None when there is none or the file has changed since."""
    known = _compiled.get(path)
    if known is None:
        return None
    try:
        stat = os.stat(path)
    except OSError:
        return None
    return known[2] if known[:2] == (stat.st_mtime_ns, stat.st_size) else None


def roll_up(results):
    total = 0
    for result in results:
        total = total + result
    return Passed if total == 0 else total


def _declared(method):
    """(names a section method takes by keyword, whether it takes any keyword), as
    inspect.signature reports them; read from the code object of a plain function
    or method (every task process runs fresh ones), through inspect otherwise."""
    function = method.__func__ if isinstance(method, types.MethodType) else method
    if isinstance(function, types.FunctionType) and not _SIGNATURE_ATTRIBUTES.intersection(function.__dict__):
        code = function.__code__
        first = code.co_posonlyargcount
        if function is not method and first == 0:
            first = 1  # the bound instance
        if first <= code.co_argcount:
            last = code.co_argcount + code.co_kwonlyargcount
            return code.co_varnames[first:last], bool(code.co_flags & inspect.CO_VARKEYWORDS)
    names, any_keyword = [], False
    for param in inspect.signature(method).parameters.values():
        if param.kind is param.VAR_KEYWORD:
            any_keyword = True
        elif param.kind in (param.POSITIONAL_OR_KEYWORD, param.KEYWORD_ONLY):
            names.append(param.name)
    return names, any_keyword


# Set on a function, these change what inspect.signature reports of it.
_SIGNATURE_ATTRIBUTES = frozenset(("__wrapped__", "__signature__", "_partialmethod"))


def _arguments(method, parameters):
    """The script arguments a section method asks for, by parameter name."""
    names, any_keyword = _declared(method)
    if any_keyword:
        return dict(parameters)
    return {name: parameters[name] for name in names if name in parameters}


class Main:
    """The harness object of one task."""

    def run(self, testable, reporter, testbed=None, vorlith_dir=None, uids=None, groups=None,
            runtime=None, uid=None, **script_args):
        """Runs the script and returns its result, the roll-up of everything that ran.

        `uids`, when given, is called with the id of every testcase and of the
        common setup and cleanup; what it rejects is neither run nor reported.
        Section methods get `testbed` and the script arguments by parameter
        name. Errors loading the script itself leave this call. `vorlith_dir`,
        `groups`, `runtime` and `uid` are accepted for the runner's sake.
        """
        self.reporter = reporter
        self.uids = uids
        self.parameters = dict(script_args, testbed=testbed)
        reporter.start_task(testable)
        try:
            result = self._run_script(load_script(testable))
        except Exception:
            # Before any section, as a script that fails at import: its task log says why.
            logger.exception("Caught an exception running the test script %s:", testable)
            reporter.stop_task(Errored)
            raise
        except BaseException:
            reporter.stop_task(Aborted)
            raise
        reporter.stop_task(result)
        return result

    def _run_script(self, module):
        found = [value for value in vars(module).values()
                 if isinstance(value, type) and value.__module__ == module.__name__]
        setups = [c for c in found if issubclass(c, CommonSetup)]
        testcases = [c for c in found if issubclass(c, Testcase)]
        cleanups = [c for c in found if issubclass(c, CommonCleanup)]

        results = [r for r in (self._container(c) for c in setups) if r is not None]
        blocked = any(r not in _PASSING for r in results)
        for testcase in testcases:
            result = self._container(testcase, blocked=blocked)
            if result is not None:
                results.append(result)
        results.extend(r for r in (self._container(c) for c in cleanups) if r is not None)
        return roll_up(results)

    def _selected(self, uid):
        return self.uids is None or bool(self.uids(uid))

    def _container(self, cls, blocked=False):
        uid = cls.container_uid()
        if not self._selected(uid):
            logger.info("%s %s is not selected to run", cls.type, uid)
            return None
        return self._reported(uid, cls.type, lambda: self._run_container(cls, uid, blocked))

    def _run_container(self, cls, uid, blocked):
        if blocked:
            logger.info("%s %s is blocked: the common setup did not pass", cls.type, uid)
            return Blocked
        instance = cls()
        instance.parameters = self.parameters
        instance.testbed = self.parameters["testbed"]
        results = []
        setup_passed = True
        for name, kind in cls.sections():
            section_type = SECTION_TYPES[kind]
            if kind == "test" and not setup_passed:
                results.append(self._reported(name, section_type, lambda: Blocked))
                continue
            result = self._reported(name, section_type, lambda: self._run_section(instance, name))
            results.append(result)
            if kind == "setup" and result not in _PASSING:
                setup_passed = False
        return roll_up(results)

    def _run_section(self, instance, name):
        method = getattr(instance, name)
        try:
            method(**_arguments(method, self.parameters))
        except SectionOutcome as outcome:
            logger.info("Section %s ended as %s: %s", name, outcome.result, outcome.reason)
            return outcome.result
        except AssertionError:
            logger.error("Section %s failed:", name, exc_info=True)
            return Failed
        except Exception:
            logger.exception("Caught an exception while executing section %s:", name)
            return Errored
        return Passed

    def _reported(self, uid, section_type, body):
        """Runs body between the section's start and stop records and gives its result.

        An interrupt or exit request ends the section Aborted and passes on.
        """
        self.reporter.start_section(id=uid, type=section_type, name=uid)
        logger.info("Starting %s %s", section_type, uid)
        result = Aborted
        try:
            result = body()
        except Exception:
            logger.exception("Caught an exception in %s %s:", section_type, uid)
            result = Errored
        finally:
            logger.info("The result of %s %s is => %s", section_type, uid, result)
            self.reporter.stop_section(id=uid, result=result)
        return result
