"""Store construction: the order of the keyword checks, their exact messages,
and the properties a built store reports."""

import re

import pytest

import vellumkeep as vk

LONG_ISOLATION = (
    "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
    "'strict_serializable', not 'read_committed'; a weaker level such as "
    "'read_committed' is delivered by sharding rather than requested"
)
KEY_REQUIRED = "a key type is required, as key=int, 'uint', str or bytes"
KEY_MUST_BE = "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"


def call(cls, *args, **kwargs):
    return lambda: cls(*args, **kwargs)


# (constructor call, exception, exact message or None for any). Several rows
# carry two faults at once, to pin which check comes first.
REFUSALS = [
    ("positional", call(vk.HashMap, int), TypeError,
     "vellumkeep.HashMap() takes no positional arguments"),
    ("positional before keywords", call(vk.SortedSet, int, key=float), TypeError,
     "vellumkeep.SortedSet() takes no positional arguments"),
    ("no keywords", call(vk.HashMap), TypeError, KEY_REQUIRED),
    ("only value", call(vk.HashMap, value="object"), TypeError, KEY_REQUIRED),
    ("unknown keyword after key", call(vk.HashMap, key=int, colour="red"), TypeError,
     "vellumkeep.HashMap() got an unexpected keyword argument 'colour'"),
    ("unknown keyword before a bad key", call(vk.HashSet, colour="red", key=float), TypeError,
     "vellumkeep.HashSet() got an unexpected keyword argument 'colour'"),
    ("unknown keyword after a bad key", call(vk.HashSet, key=float, colour="red"), TypeError,
     "vellumkeep.HashSet() got an unexpected keyword argument 'colour'"),
    ("keyword names are case-sensitive", call(vk.HashMap, Key=int), TypeError,
     "vellumkeep.HashMap() got an unexpected keyword argument 'Key'"),
    ("value on a set", call(vk.HashSet, key=int, value=None), TypeError,
     "vellumkeep.HashSet() got an unexpected keyword argument 'value'"),
    ("value on a sorted set", call(vk.SortedSet, key=int, value="scalar"), TypeError,
     "vellumkeep.SortedSet() got an unexpected keyword argument 'value'"),
    ("key type bool", call(vk.HashMap, key=bool), TypeError,
     "bool is not a valid key type; store it as a value instead"),
    ("key text bool", call(vk.HashMap, key="bool"), TypeError,
     "bool is not a valid key type; store it as a value instead"),
    ("key type float", call(vk.HashMap, key=float), TypeError,
     "float is not a valid key type; store it as a value instead"),
    ("key text float", call(vk.HashSet, key="float"), TypeError,
     "float is not a valid key type; store it as a value instead"),
    ("key text Int", call(vk.HashMap, key="Int"), ValueError,
     "unknown key type 'Int'; expected 'int', 'uint', 'str' or 'bytes'"),
    ("key text with a NUL", call(vk.HashMap, key="int\0"), ValueError,
     "unknown key type 'int\0'; expected 'int', 'uint', 'str' or 'bytes'"),
    ("key number", call(vk.HashMap, key=3), TypeError, KEY_MUST_BE),
    ("key None", call(vk.HashMap, key=None), TypeError, KEY_MUST_BE),
    ("key other type", call(vk.HashMap, key=bytearray), TypeError, KEY_MUST_BE),
    ("key int subclass type", call(vk.HashMap, key=type("I", (int,), {})), TypeError, KEY_MUST_BE),
    ("key lone surrogate", call(vk.HashMap, key="\udc80"), UnicodeEncodeError, None),
    ("bad key before bad value", call(vk.HashMap, key="Int", value=1), ValueError,
     "unknown key type 'Int'; expected 'int', 'uint', 'str' or 'bytes'"),
    ("bad key before value on a set", call(vk.HashSet, key=float, value=1), TypeError,
     "float is not a valid key type; store it as a value instead"),
    ("value number", call(vk.HashMap, key=int, value=1), TypeError,
     "value must be 'scalar', 'object', or the object type"),
    ("value other type", call(vk.HashMap, key=int, value=str), TypeError,
     "value must be 'scalar', 'object', or the object type"),
    ("value unknown text", call(vk.HashMap, key=int, value="Object"), ValueError,
     "unknown value mode; expected 'scalar' or 'object'"),
    ("bad value before bad isolation", call(vk.HashMap, key=int, value=1, isolation=2), TypeError,
     "value must be 'scalar', 'object', or the object type"),
    ("isolation number", call(vk.HashMap, key=int, isolation=0), TypeError,
     "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
     "'strict_serializable'"),
    ("isolation read_committed", call(vk.HashMap, key=int, isolation="read_committed"),
     ValueError, LONG_ISOLATION),
    ("bad isolation before bad sharing", call(vk.HashSet, key=int, isolation=0, sharing=0),
     TypeError,
     "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
     "'strict_serializable'"),
    ("sharing number", call(vk.HashMap, key=int, sharing=1), TypeError,
     "sharing must be 'locked' or 'partitioned'"),
    ("sharing unknown text", call(vk.HashMap, key=int, sharing="shared"), ValueError,
     "sharing must be 'locked' or 'partitioned', not 'shared'"),
]


@pytest.mark.parametrize("make, exc, message", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_constructor_refusals(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message is not None:
        assert type(info.value) is exc
        assert str(info.value) == message


class Text(str):
    pass


# (type, keywords, key_type, value_mode or None for sets). Default records only.
DEFAULT_RECORD_STORES = [
    (vk.HashMap, dict(key=int), "int", "scalar"),
    (vk.HashMap, dict(key=str, value=None), "str", "scalar"),
    (vk.HashMap, dict(key=bytes, value="scalar"), "bytes", "scalar"),
    (vk.HashMap, dict(key="uint", value=object), "uint", "object"),
    (vk.HashMap, dict(key=Text("uint"), value="object", isolation=None, sharing=None),
     "uint", "object"),
    (vk.HashMap, dict(key="int", isolation="monotonic_atomic_view", sharing="locked"),
     "int", "scalar"),
    (vk.HashSet, dict(key=int), "int", None),
    (vk.HashSet, dict(key="bytes", sharing="locked"), "bytes", None),
]


@pytest.mark.parametrize("cls, kwargs, key_type, value_mode", DEFAULT_RECORD_STORES)
def test_properties_of_default_stores(cls, kwargs, key_type, value_mode):
    store = cls(**kwargs)
    assert store.key_type == key_type
    assert store.isolation == "monotonic_atomic_view"
    assert store.sharing == "locked"
    if value_mode is None:
        assert not hasattr(store, "value_mode")
    else:
        assert store.value_mode == value_mode


def test_properties_are_read_only():
    store = vk.HashMap(key=int)
    for name in ("key_type", "value_mode", "isolation", "sharing"):
        with pytest.raises(AttributeError):
            setattr(store, name, "x")


# Other records: checked only when this build has them.
OTHER_RECORDS = [
    (dict(sharing="partitioned"), "read_committed", "partitioned"),
    (dict(isolation="snapshot", sharing="partitioned"), "snapshot", "partitioned"),
    (dict(isolation="serializable"), "serializable", "locked"),
    (dict(isolation="strict_serializable", sharing="partitioned"),
     "strict_serializable", "partitioned"),
]


@pytest.mark.parametrize("cls", [vk.HashMap, vk.HashSet], ids=lambda c: c.__name__)
@pytest.mark.parametrize("kwargs, isolation, sharing", OTHER_RECORDS)
def test_delivered_isolation_and_asked_sharing(cls, kwargs, isolation, sharing):
    try:
        store = cls(key=int, **kwargs)
    except ValueError as e:
        if re.fullmatch(r".*\(\) cannot be built with this combination in this build", str(e)):
            pytest.skip("record not in this build")
        raise
    assert (store.isolation, store.sharing) == (isolation, sharing)
