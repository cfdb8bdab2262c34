"""Key and value conversion at their boundaries, through HashMap item access."""

import pytest

import vellumkeep as vk

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
U64_MAX = 2**64 - 1


@pytest.fixture
def int_map():
    return vk.HashMap(key=int)


@pytest.mark.parametrize(
    "key_type, key, accepted",
    [
        ("int", I64_MIN, True),
        ("int", I64_MAX, True),
        ("int", 2**63, False),
        ("int", I64_MIN - 1, False),
        ("uint", 0, True),
        ("uint", 2**63, True),
        ("uint", U64_MAX, True),
        ("uint", 2**64, False),
        ("uint", -1, False),
    ],
)
def test_integer_key_boundaries(key_type, key, accepted):
    m = vk.HashMap(key=key_type)
    if accepted:
        m[key] = "v"
        assert m[key] == "v" and key in m
        return
    signed = "a signed" if key_type == "int" else "an unsigned"
    with pytest.raises(OverflowError) as info:
        m[key] = "v"
    assert str(info.value) == f"key does not fit {signed} 64-bit integer"
    assert len(m) == 0


def test_integer_keys_that_collide_only_in_width_are_distinct():
    m = vk.HashMap(key="uint")
    m[2**63] = "high"
    m[0] = "zero"
    assert m[2**63] == "high" and m[0] == "zero"
    s = vk.HashMap(key=int)
    s[-1] = "minus one"
    s[1] = "one"
    assert s[-1] == "minus one"


@pytest.mark.parametrize("value", [I64_MIN, -1, 0, I64_MAX, 2**63, U64_MAX])
@pytest.mark.parametrize("mode", ["scalar", "object"])
def test_integer_value_boundaries_round_trip(value, mode):
    m = vk.HashMap(key=int, value=mode)
    m[1] = value
    got = m[1]
    assert got == value and type(got) is int


@pytest.mark.parametrize("value", [2**64, I64_MIN - 1, 10**40])
@pytest.mark.parametrize("mode", ["scalar", "object"])
def test_integer_values_outside_64_bits_are_refused_in_both_modes(value, mode):
    m = vk.HashMap(key=int, value=mode)
    with pytest.raises(OverflowError) as info:
        m[1] = value
    assert str(info.value) == "integers outside the 64-bit range are not supported"
    assert 1 not in m


@pytest.mark.parametrize(
    "key_type, key, message",
    [
        ("int", True, "bool is not a valid key; this store takes int keys, and bool may only be a value"),
        ("uint", False, "bool is not a valid key; this store takes uint keys, and bool may only be a value"),
        ("str", 2.5, "float is not a valid key; this store takes str keys, and float may only be a value"),
        ("int", 1.0, "float is not a valid key; this store takes int keys, and float may only be a value"),
        ("int", "1", "str is not a valid key; this store takes int keys"),
        ("str", b"a", "bytes is not a valid key; this store takes str keys"),
        ("bytes", bytearray(b"a"), "bytearray is not a valid key; this store takes bytes keys"),
        ("bytes", "a", "str is not a valid key; this store takes bytes keys"),
        ("int", None, "NoneType is not a valid key; this store takes int keys"),
    ],
)
def test_keys_of_the_wrong_class(key_type, key, message):
    m = vk.HashMap(key=key_type)
    for attempt in (lambda: m.__setitem__(key, 1), lambda: m[key], lambda: m.get(key)):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == message
    assert key not in m


def test_subclass_instances_are_accepted_and_read_back_as_base_types():
    class I(int):
        pass

    class S(str):
        pass

    m = vk.HashMap(key=int)
    m[I(5)] = I(7)
    assert 5 in m and type(m[5]) is int and m[5] == 7
    t = vk.HashMap(key=str)
    t[S("k")] = S("v")
    assert type(t["k"]) is str and t["k"] == "v"


@pytest.mark.parametrize(
    "value",
    [True, False, 0, 1, 1.5, -0.0, float("inf"), "", "text", "x" * 100, "é€😀", b"", b"\x00\xff" * 40],
    ids=repr,
)
def test_scalar_values_round_trip_with_their_type(int_map, value):
    int_map[1] = value
    got = int_map[1]
    assert type(got) is type(value) and got == value
    if isinstance(value, bool):
        assert got is value


def test_nan_value_round_trips():
    m = vk.HashMap(key=int)
    m[1] = float("nan")
    assert m[1] != m[1]


@pytest.mark.parametrize(
    "key_type, keys",
    [
        ("str", ["", "a", "a\0", "\0a", "a\0b", "é", "€uro", "😀" * 3, "x" * 8, "x" * 9, "x" * 1000]),
        ("bytes", [b"", b"\x00", b"\x00\x00", b"\xff", b"\xc3\xa9", b"y" * 8, b"y" * 9, b"\x80" * 300]),
    ],
)
def test_string_keys_keep_every_byte(key_type, keys):
    m = vk.HashMap(key=key_type)
    for i, k in enumerate(keys):
        m[k] = i
    assert len(m) == len(keys)
    for i, k in enumerate(keys):
        assert m[k] == i


def test_lone_surrogate_key_propagates_the_encoding_error():
    m = vk.HashMap(key=str)
    with pytest.raises(UnicodeEncodeError):
        m["\udc80"] = 1
    with pytest.raises(UnicodeEncodeError):
        m.get("\udc80")
    assert "\udc80" not in m  # membership never raises
    assert len(m) == 0


def test_lone_surrogate_value_propagates_the_encoding_error(int_map):
    with pytest.raises(UnicodeEncodeError):
        int_map[1] = "\ud800"
    assert 1 not in int_map


def test_non_scalar_values_need_object_mode(int_map):
    for value, name in [(None, "NoneType"), ([], "list"), (bytearray(), "bytearray")]:
        with pytest.raises(TypeError) as info:
            int_map[1] = value
        assert str(info.value) == (
            f"unsupported value type: {name}; build the store with value='object' to store it"
        )
    assert len(int_map) == 0


def test_object_mode_holds_objects_by_identity_and_scalars_by_copy():
    m = vk.HashMap(key=int, value="object")
    held = [1, 2]
    m[1] = held
    m[2] = None
    m[3] = "copied"
    assert m[1] is held and m[2] is None
    assert m[3] == "copied"
    held.append(3)
    assert m[1] == [1, 2, 3]


# Lengths around the 8-byte inline boundary, counted in UTF-8 bytes for str,
# with non-ASCII and NUL content on both sides of it.
STRING_KEYS = [
    "", "a", "abcdefg", "abcdefgh", "abcdefghi", "k" * 64,
    "\0", "a\0", "\0" * 8, "\0" * 9, "é", "éééé", "ééééa", "€uro", "😀😀", "😀😀x", "é\0" * 16,
]
BYTES_KEYS = [
    b"", b"a", b"abcdefg", b"abcdefgh", b"abcdefghi", b"k" * 64,
    b"\0", b"a\0", b"\0" * 8, b"\0" * 9, b"\xff", b"\xc3\xa9" * 4, b"\x80" * 9, b"\xff\0" * 32,
]


def fresh_copy(key):
    """An equal object that is not the one written, so a lookup cannot lean
    on anything the write left behind in the object."""
    return "".join(list(key)) if isinstance(key, str) else bytes(bytearray(key))


def neighbours(key):
    """Keys that share all but one byte or the length with `key`."""
    near = [key + ("\0" if isinstance(key, str) else b"\0")]
    if key:
        near.append(key[:-1])
        last = key[-1]
        flipped = chr(ord(last) ^ 1) if isinstance(key, str) else bytes([last ^ 1])
        near.append(key[:-1] + flipped)
    return near


@pytest.mark.parametrize("key", STRING_KEYS + BYTES_KEYS, ids=repr)
def test_written_string_keys_are_found_by_every_map_read(key):
    m = vk.HashMap(key=type(key))
    others = neighbours(key)
    m.update((o, "neighbour") for o in others)
    m[key] = "v"
    k = fresh_copy(key)
    assert k in m and m[k] == "v" and m.get(k) == "v" and m.get(k, "d") == "v"
    assert m.setdefault(k, "other") == "v"
    assert m.pop(k) == "v"
    assert k not in m and m.get(k) is None and m.pop(k, "gone") == "gone"
    with pytest.raises(KeyError):
        m[k]
    assert m.setdefault(k, "again") == "again"  # inserted under its own copy of the bytes
    del m[fresh_copy(key)]
    with pytest.raises(KeyError):
        del m[k]
    assert len(m) == len(others) and all(m[o] == "neighbour" for o in others)


@pytest.mark.parametrize("key", STRING_KEYS + BYTES_KEYS, ids=repr)
def test_written_string_keys_are_found_by_every_set_read(key):
    s = vk.HashSet(key=type(key))
    others = neighbours(key)
    s.update(others)
    s.add(key)
    k = fresh_copy(key)
    assert k in s
    s.discard(k)
    assert k not in s
    s.add(key)
    s.remove(k)
    with pytest.raises(KeyError):
        s.remove(k)
    assert s.discard(k) is None
    assert len(s) == len(others) and all(o in s for o in others)


class EqualsEverything(str):
    """Python-level equality, hashing and str() that the store must ignore."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__

    def __str__(self):
        return "something else"


class BytesEqualsEverything(bytes):
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__

    def __bytes__(self):
        return b"something else"


class Integer(int):
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__

    def __index__(self):
        return 0


@pytest.mark.parametrize(
    "key_type, sub, stored, absent",
    [
        (str, EqualsEverything, "short", "shorts"),
        (str, EqualsEverything, "longer than eight", "longer than eighty"),
        (str, EqualsEverything, "ééééé", "éééé"),
        (bytes, BytesEqualsEverything, b"short", b"shorts"),
        (bytes, BytesEqualsEverything, b"longer than eight", b"longer than eighty"),
        (int, Integer, 5, 6),
        (int, Integer, -(2**40), 2**40),
        ("uint", Integer, 2**63, 2**63 + 1),
    ],
)
def test_subclass_keys_are_converted_by_their_own_data(key_type, sub, stored, absent):
    m = vk.HashMap(key=key_type)
    m[stored] = "v"
    k = sub(stored)
    assert k in m and m[k] == "v" and m.get(k) == "v" and m.setdefault(k, "x") == "v"
    assert sub(absent) not in m and m.get(sub(absent)) is None
    assert m.pop(k) == "v" and stored not in m
    m[k] = "w"
    assert m[stored] == "w"
    del m[k]
    assert len(m) == 0
    s = vk.HashSet(key=key_type)
    s.add(k)
    assert stored in s and k in s and sub(absent) not in s
    s.discard(sub(absent))
    s.remove(k)
    assert len(s) == 0


class Real(float):
    pass


@pytest.mark.parametrize(
    "key_type, present, bad, message",
    [
        (int, 1, True, "bool is not a valid key; this store takes int keys, and bool {}"),
        (int, 0, False, "bool is not a valid key; this store takes int keys, and bool {}"),
        ("uint", 1, True, "bool is not a valid key; this store takes uint keys, and bool {}"),
        (int, 1, 1.0, "float is not a valid key; this store takes int keys, and float {}"),
        (int, 1, Real(1.0), "Real is not a valid key; this store takes int keys, and Real {}"),
        (str, "1.5", 1.5, "float is not a valid key; this store takes str keys, and float {}"),
        (str, "abcdefghij", b"abcdefghij", "bytes is not a valid key; this store takes str keys"),
        (bytes, b"abcdefghij", "abcdefghij", "str is not a valid key; this store takes bytes keys"),
        (bytes, b"abcdefghij", bytearray(b"abcdefghij"),
         "bytearray is not a valid key; this store takes bytes keys"),
        (int, 1, "1", "str is not a valid key; this store takes int keys"),
    ],
)
def test_refused_keys_are_refused_by_every_read_and_change_nothing(key_type, present, bad, message):
    message = message.format("may only be a value")
    m = vk.HashMap(key=key_type)
    m[present] = "v"
    s = vk.HashSet(key=key_type)
    s.add(present)
    raising = [lambda: m[bad], lambda: m.get(bad), lambda: m.get(bad, "d"), lambda: m.pop(bad),
               lambda: m.__delitem__(bad), lambda: m.setdefault(bad, "d"), lambda: s.remove(bad)]
    for attempt in raising:
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == message
    assert (bad in m) is False and (bad in s) is False
    assert m.pop(bad, "d") == "d" and s.discard(bad) is None
    assert len(m) == 1 and m[present] == "v" and len(s) == 1 and present in s


# Around the interpreter's one-digit integers (below 2**30 in magnitude),
# which take a shorter road than wider ones.
COMPACT_EDGE = [0, 1, -1, 2**30 - 1, 2**30, -(2**30 - 1), -(2**30), -(2**30) - 1, 2**31, -(2**31)]


@pytest.mark.parametrize("key_type", [int, "uint"])
def test_integer_keys_around_the_one_digit_edge(key_type):
    keys = [k for k in COMPACT_EDGE if key_type is int or k >= 0]
    m = vk.HashMap(key=key_type)
    for i, k in enumerate(keys):
        m[k] = i
    assert len(m) == len(keys)
    assert [m[k] for k in keys] == list(range(len(keys)))
    if key_type == "uint":
        for k in (-1, -(2**30), -(2**30) - 1):
            with pytest.raises(OverflowError) as info:
                m[k] = 0
            assert str(info.value) == "key does not fit an unsigned 64-bit integer"
            assert k not in m
        assert len(m) == len(keys)


@pytest.mark.parametrize("value", COMPACT_EDGE, ids=repr)
def test_integer_values_around_the_one_digit_edge(int_map, value):
    int_map[1] = value
    got = int_map[1]
    assert got == value and type(got) is int


fail_all_allocations = getattr(vk, "_fail_all_allocations", None)


@pytest.mark.skipif(fail_all_allocations is None, reason="built without the allocation-failure hook")
def test_reads_of_long_keys_need_no_engine_memory():
    long_key = "k" * 64
    m = vk.HashMap(key=str)
    m[long_key] = 1
    m["other key over 8"] = 2
    s = vk.HashSet(key=bytes)
    s.add(long_key.encode())
    fail_all_allocations(True)
    try:
        assert long_key in m and m[long_key] == 1 and m.get(long_key) == 1
        assert m.setdefault(long_key, 3) == 1
        assert m.pop(long_key) == 1
        del m["other key over 8"]
        assert long_key.encode() in s
        s.remove(long_key.encode())
    finally:
        fail_all_allocations(False)
    assert len(m) == 0 and len(s) == 0
