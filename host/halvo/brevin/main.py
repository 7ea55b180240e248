"""The runtime object of one run and its plugin manager."""
import argparse
import getpass
import os
import platform
import socket
import sys
from types import SimpleNamespace

import halvo.brevin
from halvo.brevin.synchro import Synchro


class _IdleReporter:
    """Plugin reporter for a run without a started reporter component."""

    started = False
    client = None

    def start(self):
        self.started = True

    def stop(self):
        self.started = False


_base_run = None  # BasePlugin.run, looked up on first use (the plugins module loads this one)


def _may_dispatch(plugin, name):
    """False when the base's dispatch will find no method `name` on the plugin,
    so that it will not touch the reporter."""
    global _base_run
    if _base_run is None:
        from halvo.brevin.plugins.bases import BasePlugin

        _base_run = BasePlugin.run
    cls = type(plugin)
    return (name in getattr(plugin, "__dict__", ()) or getattr(cls, name, None) is not None
            or cls.run is not _base_run or getattr(cls, "__getattr__", None) is not None
            or cls.__getattribute__ is not object.__getattribute__)


# Post-job plugins that write what a rerun needs: they run first in that
# stage, before the optional reports, in their own order.
RERUN_FILE_WRITERS = frozenset(("RerunPlugin",))


class PluginManager:
    """Holds the run's plugins in run order.

    Order rule: pre stages run the plugins in list order, post stages in the
    reverse order, so what a pre stage set up is torn down last-in first-out.
    The post-job stage begins with what a rerun needs: the rerun file's
    plugin (the result files are written as the job reporter stops); then the
    other plugins in the order above.
    """

    def __init__(self, runtime):
        self.runtime = runtime
        self._plugins = []

    def __len__(self):
        return len(self._plugins)

    def __iter__(self):
        return iter(self._plugins)

    def load(self, classes):
        # Each plugin is added before the next is built: its index is its position.
        for cls in classes:
            plugin = cls(self.runtime)
            self._plugins.append(plugin)
            plugin.parse_args()

    def _reporter(self, plugin, obj):
        reporter = getattr(self.runtime, "reporter", None)
        if reporter is not None and getattr(reporter, "client", None) is not None:
            return reporter.plugin(plugin, obj)
        return _IdleReporter()

    def run(self, obj, stage):
        from halvo.brevin.plugins.stages import PluginStage

        stage = PluginStage(stage)
        plugins = list(self._plugins if stage.is_pre else reversed(self._plugins))
        name = stage.value
        if stage is PluginStage.post_job:
            plugins.sort(key=lambda plugin: type(plugin).__name__ not in RERUN_FILE_WRITERS)
        for plugin in plugins:
            # The base's dispatch never touches the reporter of a plugin without
            # a method for the stage: none is made for it.
            reporter = self._reporter(plugin, obj) if _may_dispatch(plugin, name) else None
            plugin.run(obj, stage, reporter)

    def has_errors(self, stage=None):
        return any(plugin.has_errors(stage) for plugin in self._plugins)


def _environment(argv):
    uname = platform.uname()
    try:
        user = getpass.getuser()
    except Exception:
        user = str(os.getuid())
    return SimpleNamespace(
        user=user,
        prefix=sys.prefix,
        argv=SimpleNamespace(all=" ".join(argv), list=list(argv)),
        host=SimpleNamespace(name=socket.gethostname(), distro=platform.platform(), architecture=uname.machine),
        python=SimpleNamespace(name=platform.python_implementation(), version=platform.python_version(),
                               architecture=platform.architecture()[0]),
    )


class BrevinRuntime:
    """What the parts of one run share."""

    def __init__(self, args=None, parser=None, legacy_cli=False, directory=None):
        self.legacy_cli = legacy_cli
        self.parser = parser or argparse.ArgumentParser(prog="brevin" if legacy_cli else "halvo run job")
        self.args = args if args is not None else argparse.Namespace()
        self.env = _environment(sys.argv)
        self.directory = directory
        self.vorlith = None
        self.archive = None
        self.reporter = None
        self.mail_report = None
        self._tasks = None
        self.job = None
        self._synchro = None
        self.plugins = PluginManager(self)

    @property
    def synchro(self):
        # The manager's server is a process of its own; start it on first use.
        if self._synchro is None:
            manager = Synchro()
            manager.start()  # kept once it started: shutdown() stops only a manager that runs
            self._synchro = manager
        return self._synchro

    @synchro.setter
    def synchro(self, manager):
        # Callers that prepare a runtime outside a command-line run bring their own manager.
        self._synchro = manager

    @property
    def tasks(self):
        # A runtime built outside a command-line run gets its task manager on first use.
        if self._tasks is None:
            from halvo.brevin.tasks import TaskManager

            self._tasks = TaskManager(self)
        return self._tasks

    @tasks.setter
    def tasks(self, manager):
        self._tasks = manager

    @property
    def testbed(self):
        return getattr(self.job, "testbed", None) if self.job else None

    def details(self):
        if self.reporter is None:
            return None
        return self.reporter.details()

    def lost_helper(self):
        """Text naming a helper process of the run that is lost (died; or the report
        server, stopped or silent), or None while they all serve."""
        # The client knows best: it also hears of a loss that a task process
        # found, and looks at the server at the cost of one system call.
        client = getattr(self.reporter, "client", None)
        if hasattr(client, "server_lost"):
            lost = client.server_lost()
        else:
            server = getattr(self.reporter, "server", None)
            lost = server.lost() if hasattr(server, "lost") else None
        if lost:
            return lost
        process = getattr(self._synchro, "_process", None)
        if process is not None and process.exitcode is not None:
            code = process.exitcode
            how = "killed by signal %d" % -code if code < 0 else "exit status %d" % code
            return "the shared-object manager (pid %d) died: %s" % (process.pid, how)
        return None

    def shutdown(self):
        if self._synchro is not None:
            self._synchro.shutdown()
            self._synchro = None

    def activate(self):
        halvo.brevin.runtime = self
        return self
