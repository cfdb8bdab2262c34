"""HashMap and HashSet point methods, batch updates and their refusals."""

import contextlib
import importlib.util

import pytest

import vellumkeep as vk


@pytest.fixture
def int_map(variant):
    return vk.HashMap(key=int, **variant)


@pytest.fixture
def int_set(variant):
    return vk.HashSet(key=int, **variant)


def test_map_main_road(variant):
    m = vk.HashMap(key=int, **variant)
    m[1] = "one"
    assert m[1] == "one"
    assert m.get(2, 0) == 0 and m.get(2) is None
    assert m.setdefault(3, 1.5) == 1.5
    assert m.setdefault(3, 2.5) == 1.5  # present: the stored value, unchanged
    assert m.pop(1) == "one"
    del m[3]
    assert len(m) == 0 and 2 not in m
    m.update({4: b"x"})
    m.update([(5, True)])
    m[6] = -7
    assert (m[4], m[5], m[6]) == (b"x", True, -7)
    assert repr(m) == "HashMap(key='int', 3 entries)"
    m[6] = "replaced"
    assert m[6] == "replaced" and len(m) == 3
    assert m.clear() is None
    assert len(m) == 0 and 4 not in m
    assert repr(m) == "HashMap(key='int', 0 entries)"


def test_set_main_road(variant):
    s = vk.HashSet(key=str, **variant)
    assert s.add("a") is None
    s.add("a")
    assert len(s) == 1 and "a" in s
    assert s.discard("b") is None
    assert s.remove("a") is None
    assert "a" not in s
    assert s.update(["c", "d", "c"]) is None
    assert len(s) == 2 and "c" in s and "d" in s
    assert repr(s) == "HashSet(key='str', 2 entries)"
    s.clear()
    assert len(s) == 0


def test_repr_uses_short_type_name_and_layout():
    s = vk.HashSet(key="bytes")
    s.update([b"a", b"b", b"c"])
    assert repr(s) == "HashSet(key='bytes', 3 entries)"
    assert repr(vk.HashMap(key="uint")) == "HashMap(key='uint', 0 entries)"


def test_swallowing_rules():
    m = vk.HashMap(key=int)
    m[1] = 10
    assert ("x" in m) is False
    assert (2**70 in m) is False
    assert (True in m) is False
    assert m.pop("x", 7) == 7
    assert m.pop(2**70, 7) == 7
    assert m.pop(5, None) is None
    with pytest.raises(TypeError, match="^str is not a valid key; this store takes int keys$"):
        m.get("x")
    with pytest.raises(TypeError):
        m.get("x", 0)  # the default covers a missing key, not a bad one
    with pytest.raises(TypeError):
        m.pop("x")
    assert m[1] == 10 and len(m) == 1

    int_set = vk.HashSet(key=int)
    assert int_set.discard("x") is None
    uint_set = vk.HashSet(key="uint")
    with pytest.raises(OverflowError, match="^key does not fit an unsigned 64-bit integer$"):
        uint_set.discard(-1)
    with pytest.raises(UnicodeEncodeError):
        vk.HashSet(key=str).discard("\udc80")
    assert ("x" in int_set) is False


def test_missing_keys_raise_key_error_carrying_the_key(int_map, int_set):
    int_map[1] = 1
    for attempt in (lambda: int_map[2], lambda: int_map.pop(2), lambda: int_map.__delitem__(2),
                    lambda: int_set.remove(2)):
        with pytest.raises(KeyError) as info:
            attempt()
        assert info.value.args == (2,)
    assert len(int_map) == 1


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("get", (), "get() takes one or two arguments"),
        ("get", (1, 2, 3), "get() takes one or two arguments"),
        ("pop", (), "pop() takes one or two arguments"),
        ("pop", (1, 2, 3), "pop() takes one or two arguments"),
        ("setdefault", (), "setdefault() takes one or two arguments"),
        ("setdefault", (1, 2, 3), "setdefault() takes one or two arguments"),
    ],
)
def test_argument_counts(int_map, method, args, message):
    with pytest.raises(TypeError) as info:
        getattr(int_map, method)(*args)
    assert str(info.value) == message


def test_setdefault_without_default_needs_object_mode(int_map):
    with pytest.raises(TypeError) as info:
        int_map.setdefault(1)
    assert str(info.value) == (
        "unsupported value type: NoneType; build the store with value='object' to store it"
    )
    assert 1 not in int_map
    o = vk.HashMap(key=int, value="object")
    assert o.setdefault(1) is None and 1 in o


def test_map_update_forms(variant):
    m = vk.HashMap(key=str, **variant)

    class Mapping:
        def keys(self):
            return ["a", "b"]

        def __getitem__(self, k):
            return k.upper()

        def items(self):
            return [(k, self[k]) for k in self.keys()]

    m.update(Mapping())
    m.update((k, v) for k, v in [("c", 1), ("d", 2)])
    m.update([["e", 3]])
    m.update([])
    m.update({})
    m.update([("f", 1), ("f", 2)])  # the later pair for a key wins
    assert [m[k] for k in "abcdef"] == ["A", "B", 1, 2, 3, 2]


@pytest.mark.parametrize(
    "other, exc, message",
    [
        (5, TypeError, "update() needs a mapping or an iterable of pairs"),
        ([1], TypeError, "update() needs a mapping or an iterable of pairs"),
        ([(1, 2, 3)], ValueError, "update() needs pairs, got a sequence of length 3"),
        ([("a",)], ValueError, "update() needs pairs, got a sequence of length 1"),
        ([(1, "v")], TypeError, "int is not a valid key; this store takes str keys"),
        ([("k", None)], TypeError,
         "unsupported value type: NoneType; build the store with value='object' to store it"),
    ],
)
def test_map_update_refusals_leave_the_map_unchanged(other, exc, message):
    m = vk.HashMap(key=str)
    m["keep"] = 1
    with pytest.raises(exc) as info:
        m.update([("new", 2)] + other if isinstance(other, list) else other)
    assert str(info.value) == message
    assert len(m) == 1 and "new" not in m


def test_map_update_mapping_errors_propagate_as_dict_update_raises_them(int_map):
    class KeysNotCallable:
        keys = None

    class KeysFail:
        def keys(self):
            raise RuntimeError("keys failed")

    class ItemsFail:
        def keys(self):
            return [1]

        def items(self):
            raise RuntimeError("items failed")

    for other in (KeysNotCallable(), KeysFail()):
        with pytest.raises(Exception) as expected:
            {}.update(other)
        with pytest.raises(expected.type, match=str(expected.value)):
            int_map.update(other)
    # A mapping with items() is read through it, as before.
    with pytest.raises(RuntimeError, match="items failed"):
        int_map.update(ItemsFail())
    assert len(int_map) == 0


def test_large_update_with_a_bad_last_pair_changes_nothing(int_map):
    int_map[-1] = "before"
    pairs = [(i, i * 2) for i in range(10_000)] + [(10_000, object())]
    with pytest.raises(TypeError):
        int_map.update(pairs)
    assert len(int_map) == 1 and 0 not in int_map and 9_999 not in int_map
    int_map.update(pairs[:-1])
    assert len(int_map) == 10_001 and int_map[9_999] == 19_998


def test_set_update_refusals_leave_the_set_unchanged(int_set):
    int_set.add(1)
    with pytest.raises(TypeError) as info:
        int_set.update(5)
    assert str(info.value) == "update() needs an iterable of members"
    with pytest.raises(TypeError):
        int_set.update([2, 3, 1.5])
    with pytest.raises(OverflowError):
        int_set.update(list(range(10_000)) + [2**64])
    assert len(int_set) == 1 and 2 not in int_set
    int_set.update([])
    int_set.update(iter(range(100)))
    assert len(int_set) == 100


def test_hash_map_cannot_be_sliced(int_map):
    int_map[1] = 1
    message = "HashMap has no ordering, so it cannot be sliced"
    for attempt in (lambda: int_map.__delitem__(slice(1, 2)),
                    lambda: int_map.__setitem__(slice(1, 2), 3),
                    lambda: int_map.__delitem__(slice(None, None, 2))):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == message
    assert len(int_map) == 1


def test_hash_stores_offer_no_order_or_item_access(int_map, int_set):
    for name in ("keys", "values", "items", "scan", "popmin"):
        assert not hasattr(int_map, name)
    for name in ("popmin", "union", "scan", "isdisjoint"):
        assert not hasattr(int_set, name)
    with pytest.raises(TypeError):
        iter(int_map)
    with pytest.raises(TypeError):
        int_set[1]
    with pytest.raises(TypeError):
        int_set[1] = 1
    # No comparison of their own: identity.
    assert vk.HashMap(key=int) != vk.HashMap(key=int)
    assert int_map == int_map


def test_transaction_argument_checks(int_map, int_set):
    with pytest.raises(ValueError) as info:
        vk.transaction(int_map, int_set, int_map)
    assert str(info.value) == "transaction() cannot take the same container twice"
    with pytest.raises(TypeError) as info:
        vk.transaction(int_map, 5)
    assert str(info.value) == "transaction() takes a VellumKeep container, not int"


def test_store_of_another_module_instance_is_refused():
    spec = importlib.util.find_spec("vellumkeep")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    foreign = other.HashMap(key=int)
    with pytest.raises(TypeError) as info:
        vk.transaction(foreign)
    assert str(info.value) == ("transaction() cannot take this vellumkeep.HashMap: it belongs to "
                               "another interpreter or module instance of vellumkeep")
    with pytest.raises(TypeError):
        other.transaction(vk.HashMap(key=int))


fail_all_allocations = getattr(vk, "_fail_all_allocations", None)
needs_alloc_hook = pytest.mark.skipif(fail_all_allocations is None,
                                      reason="built without the allocation-failure hook")


@contextlib.contextmanager
def engine_out_of_memory():
    fail_all_allocations(True)
    try:
        yield
    finally:
        fail_all_allocations(False)


LONG = "v" * 64  # too long to live inline: every copy of it allocates


@needs_alloc_hook
def test_out_of_memory_never_loses_a_removed_value(variant):
    m = vk.HashMap(key=int, **variant)
    m[1] = LONG
    with engine_out_of_memory():
        for attempt in (lambda: m.pop(1), lambda: m.pop(1, "default"),
                        lambda: m.__delitem__(1), lambda: m[1], lambda: m.get(1, "default")):
            with pytest.raises(MemoryError):
                attempt()
    assert len(m) == 1 and m[1] == LONG
    assert m.pop(1) == LONG and len(m) == 0


@needs_alloc_hook
def test_out_of_memory_in_construction_and_conversion():
    m = vk.HashMap(key=str)
    s = vk.HashSet(key=bytes)
    with engine_out_of_memory():
        with pytest.raises(MemoryError):
            vk.HashMap(key=int)
        with pytest.raises(MemoryError):
            m[LONG] = 1
        with pytest.raises(MemoryError):
            m.update([("k", 1), ("x", LONG)])
        with pytest.raises(MemoryError):
            s.update([b"k", LONG.encode()])
        assert (LONG in m) is False  # membership never raises
    assert len(m) == 0 and len(s) == 0
    assert len(vk.HashMap(key=int)) == 0
