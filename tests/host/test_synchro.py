import multiprocessing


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
