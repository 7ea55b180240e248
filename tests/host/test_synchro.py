import errno
import logging
import multiprocessing
import os
import resource
import signal

import pytest

from halvo.brevin import synchro as synchro_module


def _write_all(namespaces, record, index):
    for ns in namespaces:
        ns.value = index
    record[index] = "child %d" % index


def test_forked_children_share_objects_made_before_the_fork(runtime):
    synchro = runtime.synchro
    namespaces = [synchro.Namespace() for _ in range(20)]
    record = synchro.dict()
    ctx = multiprocessing.get_context("fork")
    for index in range(10):
        child = ctx.Process(target=_write_all, args=(namespaces, record, index))
        child.start()
        child.join()
        assert child.exitcode == 0
    # Children exiting must not release what the job process still holds.
    assert [ns.value for ns in namespaces] == [9] * 20
    assert dict(record) == {i: "child %d" % i for i in range(10)}
    fresh = synchro.Namespace()
    assert not hasattr(fresh, "value")


@pytest.mark.parametrize("stuck", [False, True], ids=["held stopped", "no kill ends it"])
def test_a_manager_that_answers_nothing_does_not_hold_up_the_shutdown(runtime, monkeypatch, unkillable, caplog,
                                                                      stuck):
    monkeypatch.setattr(synchro_module, "SHUTDOWN_WAIT", 0.5)
    runtime.synchro.dict()["kept"] = 1
    process = runtime.synchro._process
    os.kill(process.pid, signal.SIGSTOP)
    if stuck:
        unkillable.stick(process.pid)

    with caplog.at_level(logging.WARNING, "halvo.brevin.synchro"):
        assert unkillable.returns(runtime.shutdown, "the shutdown") is None

    left = "The shared-object manager (pid %d) could not be ended; it is left behind" % process.pid
    assert (left in caplog.messages) == stuck
    if stuck:
        assert process not in multiprocessing.active_children()
    else:
        assert process.exitcode == -signal.SIGKILL


def test_a_manager_that_could_not_start_leaves_a_runtime_that_shuts_down(runtime):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")), hard))  # one descriptor free
    try:
        with pytest.raises(OSError) as raised:
            runtime.synchro
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert raised.value.errno == errno.EMFILE

    runtime.shutdown()
    runtime.synchro.dict()["kept"] = 1  # started afresh once it can be
