"""What update() takes beyond a dict: a set participant's iterable of
members, and a map's mapping that has keys() and __getitem__ but no items()
(CPython's own minimal mapping), over every store family."""

import pytest

import vellumkeep as vk

from conftest import VARIANTS

IDS = [f"{v['isolation']}-{v['sharing']}" for v in VARIANTS]


class KeysOnly:
    """A mapping as dict.update() reads it: keys(), then self[key]."""

    def __init__(self, d):
        self.d = d

    def keys(self):
        return list(self.d)

    def __getitem__(self, key):
        return self.d[key]


@pytest.mark.parametrize("kind", [vk.HashSet, vk.SortedSet])
@pytest.mark.parametrize("variant", VARIANTS, ids=IDS)
def test_a_set_participant_updates_from_any_iterable(kind, variant):
    s = kind(key=int, **variant)
    s.add(1)
    t = vk.transaction(s)
    (p,) = t.begin()
    p.update([3, 4])
    p.update({5, 6})
    p.update((7,))
    p.update(x for x in (1, 8))  # 1 is present already
    assert 3 in p and 8 in p and 3 not in s  # pending until commit
    # Not all or nothing: what came before a bad member stays pending.
    with pytest.raises(TypeError):
        p.update([9, "ten", 11])
    assert 9 in p and 11 not in p
    with pytest.raises(TypeError):
        p.update(12)
    t.stage()
    t.commit()
    assert sorted(m for m in range(20) if m in s) == [1, 3, 4, 5, 6, 7, 8, 9]

    # reset() discards what an update left pending.
    p.update([15, 16])
    t.reset()
    t.stage()
    t.commit()
    assert 15 not in s


@pytest.mark.parametrize("kind", [vk.HashMap, vk.SortedMap])
@pytest.mark.parametrize("variant", VARIANTS, ids=IDS)
def test_map_update_reads_a_keys_only_mapping(kind, variant):
    m = kind(key=str, **variant)
    m.update(KeysOnly({"a": 1, "b": 2}))
    assert (m["a"], m["b"], len(m)) == (1, 2, 2)
    # A bad key anywhere leaves the store as it was: the batch is one unit.
    with pytest.raises(TypeError):
        m.update(KeysOnly({"c": 3, 4: 4}))
    with pytest.raises(KeyError):
        m.update(type("Broken", (KeysOnly,), {"keys": lambda self: ["c", "missing"]})({"c": 3}))
    assert len(m) == 2 and "c" not in m


def built(kind, **options):
    """kind(**options), or a skip where this build leaves that family out."""
    try:
        return kind(**options)
    except ValueError as e:
        if "cannot be built with this combination" not in str(e):
            raise
        pytest.skip(f"{kind.__name__} with {options} is not in this build")


@pytest.mark.parametrize("kind", [vk.HashMap, vk.SortedMap])
@pytest.mark.parametrize("variant", VARIANTS, ids=IDS)
def test_a_map_participant_updates_from_a_keys_only_mapping(kind, variant):
    m = built(kind, key=str, **variant)
    m["a"] = 0
    t = vk.transaction(m)
    (p,) = t.begin()
    p.update(KeysOnly({"a": 1, "b": 2}))
    assert (p["a"], p["b"]) == (1, 2) and m["a"] == 0 and "b" not in m  # pending until commit
    # Every value is read before the first write: a lookup that fails leaves nothing pending.
    with pytest.raises(KeyError):
        p.update(type("Broken", (KeysOnly,), {"keys": lambda self: ["c", "missing"]})({"c": 3}))
    # Pairs are not a mapping here, unlike the store's own update().
    for pairs in ([("d", 4)], (("d", 4),), iter([("d", 4)])):
        with pytest.raises(TypeError, match=r"^update\(\) needs a mapping$"):
            p.update(pairs)
    assert "c" not in p and "d" not in p
    t.stage()
    t.commit()
    assert (m["a"], m["b"], len(m)) == (1, 2, 2)
