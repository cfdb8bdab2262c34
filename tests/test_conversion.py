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
