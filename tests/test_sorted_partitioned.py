"""Partitioned sorted stores from Python: commits that span partitions land
whole for snapshot readers, setdefault races have one winner, clear refuses
while a transaction holds the store, and point operations, batches and
transactions behave as on the locked stores."""

import threading

import pytest

import vellumkeep as vk

from test_threads import run_threads

LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")


@pytest.fixture(params=LEVELS)
def isolation(request):
    try:
        vk.SortedMap(key=int, isolation=request.param, sharing="partitioned")
        vk.SortedSet(key=int, isolation=request.param, sharing="partitioned")
    except ValueError as e:
        if "cannot be built with this combination" not in str(e):
            raise
        pytest.skip(f"partitioned sorted stores at {request.param} are not in this build")
    return request.param


KEYS = range(64)  # every partition holds some of them


def test_point_operations_batches_and_transactions(isolation):
    m = vk.SortedMap(key=str, isolation=isolation, sharing="partitioned")
    s = vk.SortedSet(key=bytes, isolation=isolation, sharing="partitioned")
    m.update({f"k{i}": i for i in range(100)})
    s.update(bytes([i]) * 3 for i in range(100))
    assert len(m) == len(s) == 100 and m["k7"] == 7 and b"\x07" * 3 in s
    assert m.setdefault("k7", -1) == 7 and m.setdefault("new", -1) == -1
    assert m.pop("k8") == 8 and "k8" not in m
    with vk.transaction(m, s) as (pm, ps):
        pm["k1"] = "one"
        del pm["k2"]
        ps.discard(b"\x03" * 3)
        ps.add(b"x")
        assert pm["k1"] == "one" and "k2" not in pm and m["k1"] == 1
    assert m["k1"] == "one" and "k2" not in m and b"x" in s and b"\x03" * 3 not in s
    expected_isolation = "read_committed" if isolation == "monotonic_atomic_view" else isolation
    assert m.isolation == s.isolation == expected_isolation and m.sharing == "partitioned"


def test_a_commit_over_many_partitions_lands_whole(isolation):
    m = vk.SortedMap(key=int, isolation=isolation, sharing="partitioned")
    m.update((k, 0) for k in KEYS)
    rounds = 150
    stop = threading.Event()
    torn = []

    def writer():
        for r in range(1, rounds + 1):
            while True:
                try:
                    with m.transaction() as (p,):
                        for k in KEYS:
                            p[k] = r
                    break
                except vk.ConflictError:
                    pass
        stop.set()

    def reader(i):
        while not stop.is_set():
            if isolation in ("snapshot", "serializable", "strict_serializable"):
                t = m.transaction()
                (p,) = t.begin()
                seen = {p[k] for k in KEYS}
                t.reset()
                del t, p
                if len(seen) != 1:
                    torn.append(seen)
            else:
                # read_committed may show part of a concurrent commit, but
                # only values that were written.
                seen = {m.get(k) for k in KEYS}
                if not seen <= set(range(rounds + 1)):
                    torn.append(seen)
        return True

    w = threading.Thread(target=writer, daemon=True)
    w.start()
    try:
        assert all(run_threads(reader, count=3))
    finally:
        stop.set()
        w.join(120)
    assert not w.is_alive()
    assert torn == [] and {m[k] for k in KEYS} == {rounds}


def test_setdefault_race_has_one_winner(isolation):
    for key in range(20):
        m = vk.SortedMap(key=int, isolation=isolation, sharing="partitioned")
        got = run_threads(lambda i: m.setdefault(key, i), count=8)
        assert len(set(got)) == 1 and m[key] == got[0]


def test_clear_refused_while_a_transaction_holds_the_store(isolation):
    m = vk.SortedMap(key=int, isolation=isolation, sharing="partitioned")
    m.update((k, k) for k in KEYS)
    t = m.transaction()
    (p,) = t.begin()
    p[1000] = 1
    t.stage()
    with pytest.raises(vk.StateError):
        m.clear()
    assert len(m) == len(KEYS) and m[5] == 5  # a refused clear changes nothing
    t.rollback()
    del t, p
    m.clear()
    assert len(m) == 0


@pytest.mark.parametrize("finish", ["commit", "rollback"])
def test_reads_after_stage_leave_commit_and_rollback_working(isolation, finish):
    m = vk.SortedMap(key=int, isolation=isolation, sharing="partitioned")
    m.update((k, k) for k in KEYS)
    t = m.transaction()
    (p,) = t.begin()
    p[3] = "three"
    t.stage()
    # Reads of partitions the transaction never wrote, after it staged.
    assert len(p.scan()) == len(KEYS) and 40 in p and p.get(41) == 41
    getattr(t, finish)()
    assert m[3] == ("three" if finish == "commit" else 3)


def test_concurrent_popmin_and_iteration(isolation):
    s = vk.SortedSet(key=int, isolation=isolation, sharing="partitioned")
    s.update(range(3000))

    def body(i):
        if i % 2:
            seen = list(s)
            assert seen == sorted(set(seen))
            return []
        got = []
        while True:
            try:
                got.append(s.popmin())
            except KeyError:
                return got

    parts = run_threads(body, count=6)
    got = [k for part in parts for k in part]
    assert sorted(got) == list(range(3000)) and len(s) == 0
