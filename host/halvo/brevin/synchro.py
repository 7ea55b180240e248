"""The run's manager of process-shared objects (`runtime.synchro`).

A fork-context multiprocessing manager whose dict() and Namespace() suit a
run of many forked tasks:
- one authenticated connection per created object, where the stock manager
  opens three (create, the proxy's own reference, dropping the creator's);
- forked children use the job process's reference: the stock proxies take a
  reference of their own in every child for every proxy alive at the fork
  (two connections each), which makes a run of many tasks quadratic.
Shared objects live until the manager shuts down at the end of the run.

It listens in the abstract socket namespace, which leaves nothing in the file
system when the manager is killed with the job process (the stock manager's
socket folder, pymp-*, would stay in the temporary folder); a connection is
served only after it proved the manager's authentication key.

The manager process ignores SIGINT, SIGTERM and SIGHUP (a terminal or a build server
signals the whole process group, and the wrap-up still needs the manager; the
job process shuts it down afterwards) and dies with the job process, also
when that is killed. Its shutdown is bounded: a manager that answers nothing
(held stopped, frozen, deadlocked) is killed after SHUTDOWN_WAIT seconds, and
one that no kill ends (stuck in the kernel) is left behind.
"""
import logging
import multiprocessing
import os
import signal
import threading
from multiprocessing import util as mp_util
from multiprocessing.managers import DictProxy, NamespaceProxy, SyncManager

from halvo.utils.sig_handlers import KILL_LANDS, REQUEST_SIGNALS, SignalsBlocked, requests

# Seconds the manager gets to end on its shutdown message, and again after its kill.
SHUTDOWN_WAIT = 5.0
logger = logging.getLogger(__name__)


class _ForkSharedProxy:
    def __init__(self, *args, **kwargs):
        super().__init__(*args, incref=False, **kwargs)
        for key in [key for key in list(mp_util._afterfork_registry) if key[1] == id(self)]:
            del mp_util._afterfork_registry[key]


class SharedNamespace(_ForkSharedProxy, NamespaceProxy):
    pass


class SharedDict(_ForkSharedProxy, DictProxy):
    """Also knows whether the process using it has changed the mapping, so a
    process can tell, without asking the server, that a key only it writes is
    not there."""

    _CHANGING = frozenset(("__setitem__", "__delitem__", "clear", "pop", "popitem", "setdefault", "update"))
    _changed_by = None

    def _callmethod(self, methodname, args=(), kwds={}):  # noqa: B006 - the base's signature
        if methodname in self._CHANGING:
            self._changed_by = os.getpid()
        return super()._callmethod(methodname, args, kwds)

    def changed_here(self):
        return self._changed_by == os.getpid()


class Synchro(SyncManager):
    def __init__(self):
        address = "\0halvo-synchro-%d-%s" % (os.getpid(), os.urandom(8).hex())
        super().__init__(address=address, ctx=multiprocessing.get_context("fork"))

    def start(self, initializer=None, initargs=()):
        # The manager is forked with the signals blocked and takes them only once
        # it ignores them: a signal to the group while it starts does not end it.
        with SignalsBlocked():
            super().start(_serve_the_job, (os.getpid(), initializer, initargs))

    @staticmethod
    def _finalize_manager(process, *args):
        # The stock shutdown (what shutdown() and the exit handlers call) waits
        # for the manager's answers, and for its death after a kill, without a
        # bound: it runs in a thread of its own, given SHUTDOWN_WAIT each time.
        stock = threading.Thread(target=SyncManager._finalize_manager, args=(process, *args),
                                 name="shared-object manager shutdown", daemon=True)
        stock.start()
        stock.join(requests.time_left(SHUTDOWN_WAIT))  # after a request: what is left of the end's deadline
        if stock.is_alive():
            try:
                os.kill(process.pid, signal.SIGKILL)
            except OSError:
                pass
            stock.join(requests.time_left(SHUTDOWN_WAIT, KILL_LANDS))
        if stock.is_alive():
            logger.warning("The shared-object manager (pid %d) could not be ended; it is left behind", process.pid)
            multiprocessing.process._children.discard(process)  # nor waited for at exit

    def _shared(self, typeid, proxytype):
        # The server keeps the reference taken at creation; it is never dropped.
        token, exposed = self._create(typeid)
        return proxytype(token, self._serializer, manager=self, authkey=self._authkey, exposed=exposed)

    def Namespace(self):
        return self._shared("Namespace", SharedNamespace)

    def dict(self):
        return self._shared("dict", SharedDict)


def _serve_the_job(job_pid, initializer, initargs):
    from halvo.brevin.tasks import die_with_parent

    for signum in REQUEST_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, REQUEST_SIGNALS)
    die_with_parent(job_pid)
    if initializer is not None:
        initializer(*initargs)
