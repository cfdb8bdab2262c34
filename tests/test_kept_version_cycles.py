"""Cycles through the old versions an 'object' map keeps for a transaction
that still reads it: the collector must be shown every version the store
holds, not only the one readers see now, each reference once, and clearing
the store must break such a cycle whichever object of it is cleared first.

Only the stamped levels keep versions for readers, in both sharing modes and
in both map families."""

import gc
import sys
import threading

import pytest

import vellumkeep as vk

DEADLINE = 60.0
STAMPED = ("snapshot", "serializable", "strict_serializable")
FAMILIES = [
    dict(kind=kind, isolation=isolation, sharing=sharing)
    for kind in ("HashMap", "SortedMap")
    for sharing in ("locked", "partitioned")
    for isolation in STAMPED
]


def family_id(f):
    return f"{f['kind']}-{f['isolation']}-{f['sharing']}"


@pytest.fixture(params=FAMILIES, ids=family_id)
def new_map(request):
    f = request.param
    make = getattr(vk, f["kind"])
    try:
        make(key=int, value="object", isolation=f["isolation"], sharing=f["sharing"])
    except ValueError as e:
        if "cannot be built with this combination" not in str(e):
            raise
        pytest.skip(f"{family_id(f)} is not in this build")
    return lambda: make(key=int, value="object", isolation=f["isolation"], sharing=f["sharing"])


class Marker:
    """Counts its finalization; `back` closes the cycle."""

    def __init__(self, freed, back=None):
        self.freed = freed
        self.back = back

    def __del__(self):
        self.freed.append(1)


def markers_alive():
    # Finalization only shows that the collector found a marker unreachable;
    # one still tracked afterwards means the cycle was not broken.
    return sum(type(o) is Marker for o in gc.get_objects())


def reading_transaction(m):
    """A transaction whose reader holds the store's current state."""
    t = vk.transaction(m)
    (p,) = t.begin()
    assert p[0] == "committed"
    return t, p


# Old version -> participant view -> transaction -> store: the values are
# reachable only through versions kept for the transaction's reader. In the
# "store itself" shape a visible value also holds the store through a tuple,
# which has nothing to clear, and the transaction is staged with a write of
# its own. The collector clears the store before the transaction here, so
# it meets the garbage transaction's reader registered and its staged
# version in place, and that clear alone can break the store's own cycle
# within the one collection.
@pytest.mark.parametrize("shape", ["participant", "store itself"])
def test_cycle_through_a_kept_version_is_collected(new_map, shape):
    freed = []
    m = new_map()
    m[0] = "committed"
    t, p = reading_transaction(m)
    m[1] = Marker(freed, p)
    del m[1]  # kept: the reader may still see it
    m[2] = Marker(freed, p)
    m[2] = "newer"  # kept as well, under a visible version
    expected = 2
    if shape == "store itself":
        m[3] = (m, Marker(freed))
        p[4] = Marker(freed, p)
        t.stage()
        expected = 4
    assert freed == []
    del m, t, p
    gc.collect()
    assert len(freed) == expected
    assert markers_alive() == 0


# The growth the user saw: while the reader is pinned every version written
# after it stays, so a loop of writes and erases leaves the store empty but
# holding all of them. One collection frees every one.
def test_every_version_kept_for_a_reader_in_a_cycle_is_freed(new_map):
    writes = 5000
    freed = []
    m = new_map()
    m[0] = "committed"
    t, p = reading_transaction(m)
    for i in range(writes):
        m[1 + i % 7] = Marker(freed, p)
        del m[1 + i % 7]
    assert len(m) == 1 and freed == []
    del m, t, p
    gc.collect()
    assert len(freed) == writes
    assert markers_alive() == 0


# The collector trusts every visit: one more than the references held would
# let it free a value still in use. A value held by two versions is two
# references; one held by a staged write is the transaction's, not the
# store's.
def test_each_held_reference_is_visited_once(new_map):
    m = new_map()
    m[0] = "committed"
    twice, once, current, staged = [], [], [], []
    base = sys.getrefcount(twice)  # the same for each of the four
    m[1] = twice
    m[2] = once
    t, p = reading_transaction(m)
    m[1] = twice  # a second version of the same object
    del m[2]
    m[4] = current
    p[5] = staged
    t.stage()
    referents = gc.get_referents(m)
    assert [sum(r is obj for r in referents) for obj in (twice, once, current, staged)] == [2, 1, 1, 0]
    assert sum(r is staged for r in gc.get_referents(t)) == 1
    del referents
    # What the engine holds besides the name.
    assert sys.getrefcount(twice) == base + 2
    assert sys.getrefcount(once) == base + 1
    assert sys.getrefcount(current) == base + 1
    assert sys.getrefcount(staged) == base + 1
    t.rollback()


# A reader that is alive is reachable, and so is the store it holds: a
# collection that runs while the store's other references form a cycle must
# leave the reader's snapshot as it was.
def test_a_live_reader_keeps_its_snapshot_across_a_collection(new_map):
    m = new_map()
    m[0] = "committed"
    m[1] = "old"
    t, p = reading_transaction(m)
    m[1] = [m]
    m[2] = [m]
    del m
    gc.collect()
    assert p[1] == "old" and 2 not in p


# The walk takes the store's reader side: beside a writer of held values
# under a kept reader and a thread probing membership (which may run with
# the interpreter lock released), collections neither wait nor free a value
# the store still holds.
def test_collections_beside_threads_working_on_the_store(new_map):
    m = new_map()
    m[0] = "committed"
    t, p = reading_transaction(m)
    stop = threading.Event()
    errors = []

    def writer():
        i = 0
        while not stop.is_set():
            m[1 + i % 5] = [i]
            if i % 2:
                del m[1 + i % 5]
            i += 1

    def prober():
        while not stop.is_set():
            for k in range(6):
                _ = k in m

    def guarded(work):
        def run():
            try:
                work()
            except BaseException as e:  # reported in the main thread
                errors.append(e)
        return run

    threads = [threading.Thread(target=guarded(w), daemon=True) for w in (writer, prober)]
    for th in threads:
        th.start()
    try:
        for _ in range(10):
            gc.collect()
    finally:
        stop.set()
        for th in threads:
            th.join(DEADLINE)
    assert not any(th.is_alive() for th in threads), f"threads did not finish within {DEADLINE}s"
    assert not errors, errors[0]
    assert p[0] == "committed"
    assert all(m.get(k) is None or isinstance(m[k], list) for k in range(1, 6))
