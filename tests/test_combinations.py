"""Every combination of store type, key type, value mode, isolation level and
sharing mode is built and driven once through each of its methods, in and out
of a transaction, so no corner of the records is left empty or wired wrong."""

import itertools

import pytest

import vellumkeep as vk

ISOLATIONS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
KEYS = {"int": (-5, 7, 3), "uint": (5, 7, 3), "str": ("b", "long key " * 3, "a"), "bytes": (b"b", b"z" * 20, b"a")}
TYPES = ("HashMap", "HashSet", "SortedMap", "SortedSet")

COMBINATIONS = [
    (t, k, v, i, s)
    for t, k, i, s in itertools.product(TYPES, KEYS, ISOLATIONS, SHARINGS)
    for v in (("scalar", "object") if t.endswith("Map") else (None,))
]


def ids(c):
    return "-".join(x for x in c if x is not None)


@pytest.mark.parametrize("kind, key, value, isolation, sharing", COMBINATIONS, ids=[ids(c) for c in COMBINATIONS])
def test_every_method_of_every_combination(kind, key, value, isolation, sharing):
    extra = {"value": value} if value else {}
    store = getattr(vk, kind)(key=key, isolation=isolation, sharing=sharing, **extra)
    a, b, c = KEYS[key]
    is_map, ordered = kind.endswith("Map"), kind.startswith("Sorted")
    if is_map:
        store[a] = 1
        store.update({b: "two"})
        assert store.setdefault(c, 3.5) == 3.5 and store[a] == 1 and store.get(b) == "two"
        assert store.pop(c) == 3.5 and store.pop(c, None) is None
    else:
        store.add(a)
        store.update([b])
        store.discard(c)
        store.remove(b)
        store.add(b)
    assert len(store) == 2 and a in store and c not in store
    assert repr(store).startswith(kind + "(key='")
    if ordered:
        order = sorted([a, b])
        assert list(store) == order and store.scan(limit=1) == ([(order[0], store[order[0]])] if is_map else order[:1])
        if is_map:
            assert list(store.keys()) == order and len(store.values()) == 2 and store == {a: 1, b: "two"}
        else:
            assert store == {a, b} and list(store.union([c])) == sorted([a, b, c])
            assert list(store.intersection(store)) == order and store.isdisjoint([c])
        popped = store.popmin()
        assert (popped[0] if is_map else popped) == order[0]
        del store[:]
        assert len(store) == 0
        store.update({a: 1, b: "two"} if is_map else [a, b])
    with store.transaction() as (p,):
        if is_map:
            p[c] = "three"
            assert p[c] == "three" and p.get(a) == 1
            p.update({a: 10})
        else:
            p.add(c)
        p.watch(b)
        assert c in p and p.discard(b) is True
        if ordered:
            assert len(p.scan()) == 2
            del p[c:]
    expected = {k for k in (a, c) if k < c} if ordered else {a, c}
    assert {k for k in (a, b, c) if k in store} == expected
    store.clear()
    assert len(store) == 0
