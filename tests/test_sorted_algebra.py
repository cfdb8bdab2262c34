"""repr() of the sorted stores, SortedMap equality, and SortedSet comparison
and set algebra against Python's set: same-variant operands (one engine walk)
and every other set-like operand (member by member)."""

import itertools
import operator
import random
import threading

import pytest

import vellumkeep as vk

from test_threads import run_threads

ISOLATIONS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")


def buildable(isolation, sharing="locked"):
    try:
        vk.SortedSet(key=int, isolation=isolation, sharing=sharing)
    except ValueError as e:
        if "cannot be built with this combination" in str(e):
            return False
        raise
    return True


VARIANTS = [(i, sh) for sh in ("locked", "partitioned") for i in ISOLATIONS if buildable(i, sh)]
LEVELS = [i for i, sh in VARIANTS if sh == "locked"]

MEMBERS = {
    "int": lambda r: r.randrange(-20, 20),
    "uint": lambda r: r.randrange(0, 40),
    "str": lambda r: r.choice(["", "a", "b", "é", "€" * 3, "long-" * 4]) + str(r.randrange(5)),
    "bytes": lambda r: bytes([r.randrange(4)]) * r.randrange(0, 12),
}


def sorted_set(key, members, isolation="monotonic_atomic_view", sharing="locked"):
    s = vk.SortedSet(key=key, isolation=isolation, sharing=sharing)
    s.update(members)
    return s


class SetSub(set):
    pass


class FrozenSub(frozenset):
    pass


# --- algebra and comparison against set -----------------------------------------

ALGEBRA = ["union", "intersection", "difference", "symmetric_difference"]
COMPARISONS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


def other_forms(key, members, isolation, sharing):
    """The other operand in each form the stores must take."""
    yield "same variant", sorted_set(key, members, isolation, sharing)
    other_level = ISOLATIONS[(ISOLATIONS.index(isolation) + 1) % len(ISOLATIONS)]
    if buildable(other_level):
        yield "another variant", sorted_set(key, members, other_level)
    other_sharing = "locked" if sharing == "partitioned" else "partitioned"
    if buildable(isolation, other_sharing):
        yield "other sharing", sorted_set(key, members, isolation, other_sharing)
    yield "set", set(members)
    yield "frozenset", frozenset(members)
    yield "set subclass", SetSub(members)
    yield "frozenset subclass", FrozenSub(members)


@pytest.mark.parametrize("isolation, sharing", VARIANTS)
@pytest.mark.parametrize("key", list(MEMBERS))
def test_algebra_and_comparisons_match_set(key, isolation, sharing):
    rng = random.Random(f"{key}-{isolation}")
    make = MEMBERS[key]
    for round_ in range(12):
        mine = {make(rng) for _ in range(rng.randrange(0, 12 if round_ else 1))}
        theirs = {make(rng) for _ in range(rng.randrange(0, 12))}
        if round_ % 4 == 1:
            theirs = set(mine)
        elif round_ % 4 == 2:
            theirs |= mine
        a = sorted_set(key, mine, isolation, sharing)
        for form, b in other_forms(key, theirs, isolation, sharing):
            for name in ALGEBRA:
                got = getattr(a, name)(b)
                assert type(got) is vk.SortedSet and got.isolation == a.isolation, (form, name)
                assert list(got) == sorted(getattr(mine, name)(theirs)), (form, name)
            assert a.isdisjoint(b) == mine.isdisjoint(theirs), form
            for cmp in COMPARISONS:
                assert cmp(a, b) == cmp(mine, theirs), (form, cmp)
                assert cmp(b, a) == cmp(theirs, mine), (form, cmp, "reflected")
        # The same store on both sides.
        assert list(a.union(a)) == list(a.intersection(a)) == sorted(mine)
        assert list(a.difference(a)) == list(a.symmetric_difference(a)) == []
        assert a.isdisjoint(a) == (not mine) and a <= a and a == a and not a < a


def test_mixed_members_and_refusals():
    a = sorted_set("int", [1, 2, 3])
    assert list(a.union([3, 4])) == [1, 2, 3, 4]
    assert list(a.intersection([1, "x", 2.5])) == [1]  # members it could never hold are not in it
    assert list(a.difference(["x", 2])) == [1, 3]
    with pytest.raises(TypeError):
        a.union([1, "x"])  # a union must hold every member of the other side
    with pytest.raises(TypeError):
        a.symmetric_difference([9, 1.5])
    for name in ALGEBRA:
        with pytest.raises(TypeError, match=f"^{name}\\(\\) needs an argument that supports 'in', not 'int'$"):
            getattr(a, name)(5)
    u = sorted_set("uint", [3, 5])
    assert u.isdisjoint([1.5, -1, 2**70, "x"]) is True
    assert u.isdisjoint([1.5, -1, 5]) is False
    assert list(a) == [1, 2, 3]
    assert a.union.__doc__ == "Members of either side, as a new set."
    assert a.isdisjoint.__doc__ == "Whether the two sides share no member."


def test_comparisons_with_other_objects_are_not_implemented():
    a = sorted_set("int", [1, 2])
    for other in ([1, 2], (1, 2), {1: None, 2: None}, 12, vk.HashSet(key=int)):
        assert a.__eq__(other) is NotImplemented and a.__lt__(other) is NotImplemented
        assert (a == other) is False and (a != other) is True
        with pytest.raises(TypeError):
            a < other
    assert a < {1, 2, 3} and a <= a and a == frozenset({1, 2}) and {1, 2, 3} > a and frozenset({1}) < a
    with pytest.raises(TypeError):
        hash(a)


# --- SortedMap equality ------------------------------------------------------------


def test_sorted_map_equality():
    m = vk.SortedMap(key=int)
    m.update({1: "a", 2: 2.5})
    assert m == {1: "a", 2: 2.5} and not (m != {1: "a", 2: 2.5})
    assert m != {1: "a", 2: 2.6} and m != {1: "a"} and m != {1: "a", 3: 2.5}

    class D(dict):
        pass

    assert m == D({1: "a", 2: 2.5})
    n = vk.SortedMap(key=int, isolation=LEVELS[-1])
    n.update({2: 2.5, 1: "a"})
    assert m == n and n == m
    n[2] = 3
    assert m != n
    assert vk.SortedMap(key=int) == vk.SortedMap(key=str)
    s = vk.SortedMap(key=str)
    s["1"] = "a"
    t = vk.SortedMap(key=int)
    t[1] = "a"
    assert s != t
    h = vk.HashMap(key=int)
    h.update({1: "a", 2: 2.5})
    assert m != h and m.__eq__(h) is NotImplemented and m.__lt__(m) is NotImplemented
    with pytest.raises(TypeError):
        m < m


def test_sorted_map_equality_with_objects_whose_eq_raises():
    class Bad:
        def __eq__(self, other):
            raise ZeroDivisionError

    m = vk.SortedMap(key=int, value="object")
    m[1] = Bad()
    with pytest.raises(ZeroDivisionError):
        m == {1: object()}


# --- repr -------------------------------------------------------------------------


@pytest.mark.parametrize("count", [0, 1, 64, 65, 100])
def test_repr_lists_up_to_64_entries(count):
    m = vk.SortedMap(key=int)
    s = vk.SortedSet(key=int)
    m.update((k, k * 2) for k in range(count))
    s.update(range(count))
    shown = range(min(count, 64))
    tail = "" if count <= 64 else f", ... +{count - 64} more"
    assert repr(m) == "SortedMap(key='int', {" + ", ".join(f"{k}: {k * 2}" for k in shown) + tail + "})"
    assert repr(s) == "SortedSet(key='int', {" + ", ".join(str(k) for k in shown) + tail + "})"


def test_repr_of_strings_bytes_and_objects():
    s = vk.SortedSet(key=bytes)
    s.update([b"b", b"a'"])
    assert repr(s) == "SortedSet(key='bytes', {b\"a'\", b'b'})"
    m = vk.SortedMap(key=str, value="object")
    m["x"] = None
    m["é"] = [1, "two"]
    assert repr(m) == "SortedMap(key='str', {'x': None, 'é': [1, 'two']})"
    h = vk.HashSet(key=bytes)
    h.update([b"1", b"2", b"3"])
    assert repr(h) == "HashSet(key='bytes', 3 entries)"


def test_repr_of_values_that_raise_or_reenter():
    class Raises:
        def __repr__(self):
            raise ValueError("no repr")

    m = vk.SortedMap(key=int, value="object")
    m[1] = Raises()
    with pytest.raises(ValueError, match="no repr"):
        repr(m)

    class Reenters:
        def __repr__(self):
            m2[5] = "written while printing"
            return f"<{len(m2)} entries>"

    m2 = vk.SortedMap(key=int, value="object")
    m2[1] = Reenters()
    m2[2] = m2
    text = repr(m2)
    assert text.startswith("SortedMap(key='int', {1: <") and "2: ..." in text
    assert m2[5] == "written while printing"


# --- walks under concurrency --------------------------------------------------------


@pytest.mark.parametrize("isolation, sharing", VARIANTS)
def test_walks_in_both_directions_while_writers_write(isolation, sharing):
    a = sorted_set("int", range(0, 3000, 2), isolation, sharing)
    b = sorted_set("int", range(0, 3000, 3), isolation, sharing)
    core_a, core_b = set(range(0, 3000, 2)), set(range(0, 3000, 3))
    stop = threading.Event()

    def writer(i):
        r = random.Random(i)
        store = a if i % 2 else b
        while not stop.is_set():
            k = 3000 + r.randrange(2000)
            if r.random() < 0.5:
                store.add(k)
            else:
                store.discard(k)

    writers = [threading.Thread(target=writer, args=(i,), daemon=True) for i in range(2)]
    for w in writers:
        w.start()

    def walker(i):
        x, y = (a, b) if i % 2 else (b, a)
        for _ in range(4):
            assert set(x.union(y)) >= core_a | core_b
            assert set(x.intersection(y)) >= core_a & core_b
            assert set(x.difference(y)).isdisjoint(core_a & core_b)
            x.isdisjoint(y)
            x <= y
        return True

    try:
        assert all(run_threads(walker, count=4))
    finally:
        stop.set()
        for w in writers:
            w.join(60)
    assert not any(w.is_alive() for w in writers)


def test_every_pair_of_variants_matches_set():
    rng = random.Random(11)
    for (ia, sa), (ib, sb) in itertools.product(VARIANTS, repeat=2):
        mine = {rng.randrange(60) for _ in range(40)}
        theirs = {rng.randrange(60) for _ in range(40)}
        a, b = sorted_set("int", mine, ia, sa), sorted_set("int", theirs, ib, sb)
        for name in ALGEBRA:
            assert list(getattr(a, name)(b)) == sorted(getattr(mine, name)(theirs)), (ia, sa, ib, sb, name)
        assert a.isdisjoint(b) == mine.isdisjoint(theirs)
        assert (a <= b, a == b, b < a) == (mine <= theirs, mine == theirs, theirs < mine)
