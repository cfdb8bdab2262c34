"""Old versions of a stamped store go once no reader needs them, without a
write to drain them: the store is written under a long reader, the reader
ends, and nothing is written again.

The versions are counted through an 'object' map's references: each
committed version holds one on its value, so the value's reference count
tells how many versions the store still keeps.
"""

import sys
import threading

import pytest

import vellumkeep as vk

STAMPED = ("snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
KINDS = (vk.HashMap, vk.SortedMap)
# More keys than the writes drain on their own, so a version left behind
# shows.
KEYS = 3000


def churn(m, value, keys):
    for k in keys:
        m[k] = value
        del m[k]


def make(kind, isolation, sharing):
    return kind(key=int, value="object", isolation=isolation, sharing=sharing)


def end_by_del(m, body):
    t = vk.transaction(m)
    (p,) = t.begin()
    assert p.get(-1) is None
    body()
    del t, p


def end_by_with(m, body):
    with vk.transaction(m) as (p,):
        assert p.get(-1) is None
        body()


def end_by_reset(m, body):
    t = vk.transaction(m)
    (p,) = t.begin()
    assert p.get(-1) is None
    body()
    # The transaction goes on at a new snapshot, which every churned
    # version lies below.
    t.reset()
    assert p.get(-1) is None
    return t


def end_by_iterator(m, body):
    if not isinstance(m, vk.SortedMap):
        pytest.skip("hash stores have no iteration")
    # A walk reads the live store step by step and registers no reader, so
    # it keeps nothing while it is open.
    m[-2] = 0
    walk = iter(m)
    assert next(walk) == -2
    body()
    del walk
    del m[-2]


def end_by_lazy_commit(m, body):
    # A commit the transaction goes on from moves its reader past the
    # commit; a 'partitioned' one does so at its next operation.
    t = vk.transaction(m)
    (p,) = t.begin()
    assert p.get(-1) is None
    body()
    p[-2] = 0
    t.stage()
    t.commit()
    assert p.get(-1) is None
    del m[-2]
    return t


ENDINGS = {"del": end_by_del, "with": end_by_with, "reset": end_by_reset,
           "iterator": end_by_iterator, "lazy_commit": end_by_lazy_commit}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_versions_go_when_the_reader_ends_with_no_write_after(kind, isolation, sharing, ending):
    m = make(kind, isolation, sharing)
    value = object()
    base = sys.getrefcount(value)
    kept = []

    def body():
        churn(m, value, range(KEYS))
        kept.append(sys.getrefcount(value) - base)

    still_open = ENDINGS[ending](m, body)
    if ending == "iterator":
        assert kept[0] == 0, "a walk holds no old version"
    else:
        assert kept[0] >= KEYS, "the reader keeps every version it might read"
    assert sys.getrefcount(value) - base == 0, "no reader needs a churned version any more"
    assert len(m) == 0
    del still_open


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_the_older_reader_ending_frees_only_what_the_younger_cannot_see(kind, isolation, sharing):
    m = make(kind, isolation, sharing)
    early, late, shown = object(), object(), object()
    bases = {}

    def extra(o):
        return sys.getrefcount(o) - bases.setdefault(id(o), sys.getrefcount(o))

    extra(early), extra(late), extra(shown)

    old = vk.transaction(m)
    (po,) = old.begin()
    assert po.get(-1) is None
    churn(m, early, range(KEYS))
    m[-1] = shown
    young = vk.transaction(m)
    (py,) = young.begin()
    assert py.get(-1) is shown
    churn(m, late, range(KEYS, 2 * KEYS))
    del m[-1]
    assert extra(early) >= KEYS and extra(late) >= KEYS

    del old, po
    # Below the young reader's snapshot only its own view is kept: the key
    # it sees, and everything written after it opened.
    assert extra(early) == 0
    assert extra(late) >= KEYS
    assert py.get(-1) is shown
    assert py.get(KEYS) is None
    assert -1 not in m

    del young, py
    assert extra(late) == 0 and extra(shown) == 0
    assert len(m) == 0


slices_run = getattr(vk, "_idle_drain_slices", None)
DEADLINE = 60.0


@pytest.mark.skipif(slices_run is None, reason="needs a build with test hooks")
@pytest.mark.parametrize("value", ["scalar", "object"])
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_a_readers_end_beside_a_writer_drains_one_slice_and_leaves_the_rest(kind, sharing, value):
    """The end of a long reader beside a thread that keeps writing pays for
    one slice of its backlog at most; the writes and the store's later
    operations take the rest."""
    m = kind(key=int, value=value, isolation="snapshot", sharing=sharing)
    t = vk.transaction(m)
    (p,) = t.begin()
    assert p.get(-1) is None
    # About eighty slices of backlog.
    churn(m, 1, range(20_000))
    started, stop = threading.Event(), threading.Event()

    def writer():
        k = 10**6
        while not stop.is_set():
            m[k] = 1
            del m[k]
            k += 1
            started.set()

    w = threading.Thread(target=writer, daemon=True)
    w.start()
    try:
        assert started.wait(DEADLINE)
        before = slices_run()
        del t, p
        after = slices_run()
    finally:
        stop.set()
        w.join(DEADLINE)
    assert not w.is_alive()
    assert after - before <= 1, "a reader's end beside another thread ran more than one slice"
    # Reads alone take what is left.
    for _ in range(300_000):
        len(m)
        if not vk._drain_left(m):
            break
    assert not vk._drain_left(m)
    assert len(m) == 0
