"""SortedMap and SortedSet of the default variant: point methods against a
dict or set, lazy iteration and the views in key order, cursors shared by
threads or walking a store that changes, and transactions that mix sorted
and hash stores."""

import random
import threading

import pytest

import vellumkeep as vk

from test_threads import run_threads


def buildable(cls, **kwargs):
    try:
        cls(**kwargs)
    except ValueError as e:
        if "cannot be built with this combination" in str(e):
            return False
        raise
    return True


pytestmark = pytest.mark.skipif(
    not (buildable(vk.SortedMap, key=int) and buildable(vk.SortedSet, key=int)),
    reason="the default sorted stores are not in this build")

KEYS = {
    "int": lambda r: r.randrange(-2**63, 2**63),
    "uint": lambda r: r.randrange(0, 2**64),
    "str": lambda r: "".join(r.choice("aZé€𝄞0 ") for _ in range(r.randrange(0, 12))),
    "bytes": lambda r: bytes(r.randrange(256) for _ in range(r.randrange(0, 12))),
}


@pytest.mark.parametrize("value", ["scalar", "object"])
@pytest.mark.parametrize("key", list(KEYS))
def test_random_operations_match_a_dict_in_key_order(key, value):
    rng = random.Random(f"{key}-{value}")
    make = KEYS[key]
    m = vk.SortedMap(key=key, value=value)
    s = vk.SortedSet(key=key)
    model = {}
    pool = [make(rng) for _ in range(300)]
    for step in range(3000):
        k = rng.choice(pool)
        op = rng.randrange(6)
        if op <= 2:
            m[k] = step
            s.add(k)
            model[k] = step
        elif op == 3:
            assert m.pop(k, None) == model.pop(k, None)
            s.discard(k)
        elif op == 4:
            assert m.setdefault(k, -1) == model.setdefault(k, -1)
            s.add(k)
        else:
            assert m.get(k) == model.get(k) and (k in s) == (k in model)
    order = sorted(model)
    assert list(m) == order and list(s) == order
    assert list(m.keys()) == order
    assert list(m.values()) == [model[k] for k in order]
    assert list(m.items()) == [(k, model[k]) for k in order]
    assert len(m) == len(m.values()) == len(model)


def test_views_and_cursors():
    m = vk.SortedMap(key=str)
    m.update({"b": 2, "a": 1})
    m["c"] = 3.5
    assert list(m) == ["a", "b", "c"]
    assert list(m.values()) == [1, 2, 3.5]
    assert list(m.items()) == [("a", 1), ("b", 2), ("c", 3.5)]
    assert m.keys().mapping is m and len(m.items()) == 3 and "b" in m.keys()
    it = iter(m)
    assert iter(it) is it and list(it) == ["a", "b", "c"]
    assert next(it, "end") == "end" and next(it, "end") == "end"
    assert list(vk.SortedSet(key=int)) == []


def test_threads_sharing_one_cursor_get_each_entry_once():
    s = vk.SortedSet(key=int)
    s.update(range(20_000))
    cursor = iter(s)

    def body(i):
        return list(cursor)

    got = [k for part in run_threads(body, count=8) for k in part]
    assert sorted(got) == list(range(20_000))


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot"])
@pytest.mark.parametrize("kind", ["set", "map", "object map"])
def test_shared_cursor_beside_a_writer_gives_each_entry_to_one_thread(kind, isolation, sharing):
    # The writer's commits hold the store's word with the interpreter lock
    # released, so steps fall back from the non-blocking form; a step that
    # ran twice or got lost shows as a repeated or missing steady key.
    cls = vk.SortedSet if kind == "set" else vk.SortedMap
    extra = {"value": "object"} if kind == "object map" else {}
    try:
        s = cls(key=int, isolation=isolation, sharing=sharing, **extra)
    except ValueError as e:
        if "cannot be built with this combination" in str(e):
            pytest.skip(f"{kind} at {isolation}, {sharing} is not in this build")
        raise
    steady = range(0, 20_000, 2)
    if kind == "set":
        s.update(steady)
        add = lambda t, k: t.add(k)
        drop = lambda t, k: t.discard(k)
        walk = lambda: iter(s)
    else:
        s.update((k, [k]) if kind == "object map" else (k, k) for k in steady)
        add = lambda t, k: t.__setitem__(k, [k] if kind == "object map" else k)
        # A participant's discard; the store's pop.
        drop = lambda t, k: t.discard(k) if t is not s else t.pop(k, None)
        walk = lambda: iter(s.items())
    stop = threading.Event()

    errors = []

    def writer():
        r = random.Random(7)
        try:
            while not stop.is_set():
                with vk.transaction(s) as (p,):
                    for _ in range(64):
                        k = r.randrange(1, 20_000, 2)
                        add(p, k) if r.random() < 0.5 else drop(p, k)
                k = r.randrange(1, 20_000, 2)
                add(s, k) if r.random() < 0.5 else drop(s, k)
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    w = threading.Thread(target=writer, daemon=True)
    w.start()
    try:
        cursor = walk()
        got = [e for part in run_threads(lambda i: list(cursor), count=6) for e in part]
    finally:
        stop.set()
        w.join(60)
    assert not w.is_alive()
    assert not errors, errors
    keys = [e if kind == "set" else e[0] for e in got]
    assert len(keys) == len(set(keys)), "an entry reached two threads"
    assert set(steady) <= set(keys)
    if kind == "map":
        assert all(k == v for k, v in got)
    elif kind == "object map":
        assert all(v == [k] for k, v in got)


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot"])
def test_walks_of_a_changing_store_never_repeat_and_miss_no_steady_key(isolation, sharing):
    if not buildable(vk.SortedSet, key=int, isolation=isolation, sharing=sharing):
        pytest.skip(f"SortedSet at {isolation}, {sharing} is not in this build")
    s = vk.SortedSet(key=int, isolation=isolation, sharing=sharing)
    steady = set(range(0, 10_000, 2))
    s.update(steady)
    stop = threading.Event()

    def writer(i):
        r = random.Random(i)
        while not stop.is_set():
            k = r.randrange(1, 10_000, 2)
            if r.random() < 0.5:
                s.add(k)
            else:
                s.discard(k)

    def walker(i):
        for _ in range(3):
            seen = list(s)
            assert seen == sorted(set(seen)), "a key repeated or came out of order"
            assert steady <= set(seen)
        return True

    writers = [threading.Thread(target=writer, args=(i,), daemon=True) for i in range(4)]
    for t in writers:
        t.start()
    try:
        assert all(run_threads(walker, count=4))
    finally:
        stop.set()
        for t in writers:
            t.join(60)
    assert not any(t.is_alive() for t in writers)


def test_transactions_mix_sorted_and_hash_stores():
    m = vk.SortedMap(key=str)
    s = vk.SortedSet(key=int)
    h = vk.HashMap(key=int)
    m.update({"b": 2, "a": 1})
    s.update(range(10, 0, -1))
    with vk.transaction(m, s, h) as (pm, ps, ph):
        pm["d"] = 4
        ps.discard(3)
        ph[1] = pm["a"]
    assert list(m) == ["a", "b", "d"] and 3 not in s and h[1] == 1
    with pytest.raises(ZeroDivisionError):
        with vk.transaction(m, s) as (pm, ps):
            pm["e"] = 5
            ps.add(99)
            1 / 0
    assert "e" not in m and 99 not in s


@pytest.mark.skipif(getattr(vk, "_pause_group_commits", None) is None,
                    reason="built without test hooks")
@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot", "serializable",
                                       "strict_serializable"])
def test_group_with_a_sorted_store_admits_nothing_between_its_passes(isolation):
    if not buildable(vk.SortedMap, key=str, isolation=isolation):
        pytest.skip(f"SortedMap at {isolation} is not in this build")
    a = vk.SortedMap(key=str, isolation=isolation)
    b = vk.HashMap(key=str, isolation=isolation)
    a["x"], b["y"] = 0, 0
    t1 = vk.transaction(a, b)
    pa, pb = t1.begin()
    pa.watch("x")
    pb.watch("y")
    if pa["x"] + pb["y"] == 0:
        pb["y"] = 1
    t1.stage()
    before = vk._group_commit_pauses()
    outcome = {}

    def second():
        while vk._group_commit_pauses() == before:
            pass
        try:
            with vk.transaction(a, b) as (qa, qb):
                qa.watch("x")
                qb.watch("y")
                if qa["x"] + qb["y"] == 0:
                    qa["x"] = 1
            outcome["second"] = None
        except vk.ConflictError as e:
            outcome["second"] = type(e)

    thread = threading.Thread(target=second, daemon=True)
    thread.start()
    vk._pause_group_commits(200_000)
    try:
        t1.commit()
    finally:
        vk._pause_group_commits(0)
    thread.join(60)
    assert not thread.is_alive()
    assert (b["y"], a["x"]) == (1, 0)
