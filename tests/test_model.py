"""The stores against a dict and set model: for each record that can be
built (map or set, hash or sorted, isolation, sharing) Hypothesis drives one
store of a random key type and value mode through every store method, with
refused keys and values mixed in; after every step the store and the model
hold the same entries, and a sorted store holds them in key order.

Single-threaded: concurrency is the business of test_histories.py.
"""

import pytest

hypothesis = pytest.importorskip("hypothesis")

from hypothesis import settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)

import vellumkeep as vk

I64 = (-2**63, 2**63 - 1)

KEYS = {
    "int": st.one_of(st.integers(-3, 3), st.integers(*I64)),
    "uint": st.one_of(st.integers(0, 3), st.integers(0, 2**64 - 1)),
    "str": st.text(max_size=4),
    "bytes": st.binary(max_size=4),
}

# Keys each layout refuses, with the error class.
BAD_KEYS = {
    "int": [(2**63, OverflowError), ("1", TypeError), (1.0, TypeError), (True, TypeError)],
    "uint": [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError), (False, TypeError)],
    "str": [(1, TypeError), (b"a", TypeError), ("\udc80", UnicodeEncodeError)],
    "bytes": [("a", TypeError), (bytearray(b"a"), TypeError), (2, TypeError)],
}

SCALARS = st.one_of(st.integers(-2**63, 2**64 - 1), st.floats(allow_nan=False), st.booleans(),
                    st.text(max_size=4), st.binary(max_size=4))
HELD = st.one_of(st.none(), st.lists(st.integers(), max_size=2), st.builds(object))


def same(a, b):
    """Equal with the same type, or the same held object."""
    return a is b or (type(a) is type(b) and a == b)


class StoreAgainstModel(RuleBasedStateMachine):
    def __init__(self, make, variant):
        super().__init__()
        self.make = make
        self.is_map = make in (vk.HashMap, vk.SortedMap)
        self.ordered = make in (vk.SortedMap, vk.SortedSet)
        self.variant = variant

    @initialize(key_type=st.sampled_from(sorted(KEYS)), object_mode=st.booleans())
    def build(self, key_type, object_mode):
        self.key_type = key_type
        self.object_mode = self.is_map and object_mode
        extra = {"value": "object" if self.object_mode else "scalar"} if self.is_map else {}
        self.store = self.make(key=key_type, **self.variant, **extra)
        if self.ordered:
            # Window reads and walks come to some variants later than point
            # operations; the model checks what this build offers.
            try:
                self.store.scan(limit=0)
            except NotImplementedError:
                self.ordered = False
        self.model = {} if self.is_map else set()
        self.seen = set()  # every key ever used, to compare absent ones too

    def key(self, data):
        k = data.draw(KEYS[self.key_type])
        self.seen.add(k)
        return k

    def value(self, data):
        return data.draw(st.one_of(SCALARS, HELD) if self.object_mode else SCALARS)

    def bad_key(self, data):
        return data.draw(st.sampled_from(BAD_KEYS[self.key_type]))

    def bad_value(self, data):
        if self.object_mode:
            return 2**64, OverflowError
        return data.draw(st.sampled_from([(2**64, OverflowError), (None, TypeError), ([], TypeError)]))

    # --- maps --------------------------------------------------------------------------

    @precondition(lambda self: self.is_map)
    @rule(data=st.data())
    def put(self, data):
        k, v = self.key(data), self.value(data)
        self.store[k] = v
        self.model[k] = v

    @precondition(lambda self: self.is_map)
    @rule(data=st.data())
    def read(self, data):
        k = self.key(data)
        if k in self.model:
            assert same(self.store[k], self.model[k])
        else:
            with pytest.raises(KeyError) as info:
                self.store[k]
            assert info.value.args == (k,)
        default = object() if self.object_mode else 7
        assert same(self.store.get(k, default), self.model.get(k, default))

    @precondition(lambda self: self.is_map)
    @rule(data=st.data(), with_default=st.booleans())
    def pop(self, data, with_default):
        k = self.key(data)
        if with_default:
            assert same(self.store.pop(k, "d"), self.model.pop(k, "d"))
        elif k in self.model:
            assert same(self.store.pop(k), self.model.pop(k))
        else:
            with pytest.raises(KeyError):
                self.store.pop(k)

    @precondition(lambda self: self.is_map)
    @rule(data=st.data())
    def delete(self, data):
        k = self.key(data)
        if k in self.model:
            del self.store[k]
            del self.model[k]
        else:
            with pytest.raises(KeyError):
                del self.store[k]

    @precondition(lambda self: self.is_map)
    @rule(data=st.data())
    def setdefault(self, data):
        k, v = self.key(data), self.value(data)
        assert same(self.store.setdefault(k, v), self.model.setdefault(k, v))

    @precondition(lambda self: self.is_map)
    @rule(data=st.data(), as_dict=st.booleans())
    def update(self, data, as_dict):
        pairs = [(self.key(data), self.value(data)) for _ in range(data.draw(st.integers(0, 4)))]
        self.store.update(dict(pairs) if as_dict else pairs)
        self.model.update(pairs)

    @precondition(lambda self: self.is_map)
    @rule(data=st.data())
    def refused_map_calls(self, data):
        # Each refusal raises its own error and changes nothing.
        bad, error = self.bad_key(data)
        k = self.key(data)
        value, value_error = self.bad_value(data)
        calls = [
            (lambda: self.store.__setitem__(bad, 1), error),
            (lambda: self.store[bad], error),
            (lambda: self.store.get(bad, 0), error),
            (lambda: self.store.__delitem__(bad), error),
            (lambda: self.store.setdefault(bad, 1), error),
            (lambda: self.store.__setitem__(k, value), value_error),
            (lambda: self.store.setdefault(k, value), value_error),
            (lambda: self.store.update([(self.key(data), 1), (bad, 1)]), error),
            (lambda: self.store.update([(self.key(data), 1), (k, value)]), value_error),
        ]
        call, expected = data.draw(st.sampled_from(calls))
        with pytest.raises(expected):
            call()
        assert self.store.pop(bad, "d") == "d"

    # --- sets --------------------------------------------------------------------------

    @precondition(lambda self: not self.is_map)
    @rule(data=st.data())
    def add(self, data):
        k = self.key(data)
        assert self.store.add(k) is None
        self.model.add(k)

    @precondition(lambda self: not self.is_map)
    @rule(data=st.data())
    def discard_or_remove(self, data):
        k = self.key(data)
        if data.draw(st.booleans()):
            assert self.store.discard(k) is None
        elif k in self.model:
            self.store.remove(k)
        else:
            with pytest.raises(KeyError) as info:
                self.store.remove(k)
            assert info.value.args == (k,)
        self.model.discard(k)

    @precondition(lambda self: not self.is_map)
    @rule(data=st.data())
    def update_members(self, data):
        members = [self.key(data) for _ in range(data.draw(st.integers(0, 4)))]
        self.store.update(members)
        self.model.update(members)

    @precondition(lambda self: not self.is_map)
    @rule(data=st.data())
    def refused_set_calls(self, data):
        bad, error = self.bad_key(data)
        calls = [lambda: self.store.add(bad), lambda: self.store.remove(bad),
                 lambda: self.store.update([self.key(data), bad])]
        if error is not TypeError:  # discard stays silent only for a key of the wrong type
            calls.append(lambda: self.store.discard(bad))
        with pytest.raises(error):
            data.draw(st.sampled_from(calls))()
        if error is TypeError:
            assert self.store.discard(bad) is None

    # --- sorted stores --------------------------------------------------------------------

    def window(self, lo, hi):
        return sorted(k for k in self.model if (lo is None or k >= lo) and (hi is None or k < hi))

    def entries(self, keys):
        return [(k, self.model[k]) for k in keys] if self.is_map else keys

    @precondition(lambda self: self.ordered)
    @rule(data=st.data(), limit=st.one_of(st.none(), st.integers(0, 3)))
    def scan(self, data, limit):
        lo = data.draw(st.one_of(st.none(), KEYS[self.key_type]))
        hi = data.draw(st.one_of(st.none(), KEYS[self.key_type]))
        want = self.entries(self.window(lo, hi))[:limit]
        got = self.store.scan(lo, hi, limit=limit)
        assert len(got) == len(want) and all(
            (g[0] == w[0] and same(g[1], w[1])) if self.is_map else same(g, w) for g, w in zip(got, want))

    @precondition(lambda self: self.ordered)
    @rule()
    def popmin(self):
        if not self.model:
            with pytest.raises(KeyError):
                self.store.popmin()
            return
        k = min(self.model)
        got = self.store.popmin()
        if self.is_map:
            assert got[0] == k and same(got[1], self.model.pop(k))
        else:
            assert got == k
            self.model.discard(k)

    @precondition(lambda self: self.ordered)
    @rule(data=st.data())
    def delete_slice(self, data):
        lo = data.draw(st.one_of(st.none(), KEYS[self.key_type]))
        hi = data.draw(st.one_of(st.none(), KEYS[self.key_type]))
        del self.store[lo:hi]
        for k in self.window(lo, hi):
            if self.is_map:
                del self.model[k]
            else:
                self.model.discard(k)

    @precondition(lambda self: self.ordered and not self.is_map)
    @rule(data=st.data())
    def set_algebra(self, data):
        # Against another store of the same variant: the walks over both.
        members = {self.key(data) for _ in range(data.draw(st.integers(0, 4)))}
        members |= set(data.draw(st.lists(st.sampled_from(sorted(self.model)), max_size=3))) if self.model else set()
        other = self.make(key=self.key_type, **self.variant)
        other.update(members)
        for name in ("union", "intersection", "difference", "symmetric_difference"):
            got = getattr(self.store, name)(other)
            assert list(got) == sorted(getattr(self.model, name)(members)), name
        assert self.store.isdisjoint(other) == self.model.isdisjoint(members)
        assert (self.store <= other) == (self.model <= members)
        assert (self.store == other) == (self.model == members)

    # --- transactions ----------------------------------------------------------------------

    @rule(data=st.data(), commit=st.booleans())
    def transaction(self, data, commit):
        # A participant reads its own pending writes over the store, which
        # sees none of them until the commit.
        t = self.store.transaction()
        (p,) = t.begin()
        view = dict(self.model) if self.is_map else set(self.model)
        kinds = ["write", "erase", "read"] + (["scan", "erase window"] if self.ordered else [])
        for _ in range(data.draw(st.integers(1, 5))):
            kind = data.draw(st.sampled_from(kinds))
            if kind == "write":
                k = self.key(data)
                if self.is_map:
                    p[k] = view[k] = self.value(data)
                else:
                    p.add(k)
                    view.add(k)
            elif kind == "erase":
                k = self.key(data)
                if not self.is_map:
                    assert p.discard(k) is (k in view)
                    view.discard(k)
                elif k in view:
                    del p[k]
                    del view[k]
                else:
                    with pytest.raises(KeyError):
                        del p[k]
            elif kind == "read":
                k = self.key(data)
                assert (k in p) == (k in view)
                if self.is_map:
                    assert same(p.get(k, "d"), view.get(k, "d"))
            else:
                lo = data.draw(st.one_of(st.none(), KEYS[self.key_type]))
                hi = data.draw(st.one_of(st.none(), KEYS[self.key_type]))
                inside = sorted(k for k in view if (lo is None or k >= lo) and (hi is None or k < hi))
                if kind == "scan":
                    limit = data.draw(st.one_of(st.none(), st.integers(0, 3)))
                    got = p.scan(lo, hi, limit=limit)
                    want = [(k, view[k]) for k in inside] if self.is_map else inside
                    want = want[:limit]
                    assert len(got) == len(want) and all(
                        (g[0] == w[0] and same(g[1], w[1])) if self.is_map else same(g, w)
                        for g, w in zip(got, want))
                else:
                    del p[lo:hi]
                    for k in inside:
                        view.pop(k) if self.is_map else view.discard(k)
        self.same_entries()  # nothing pending shows outside
        if commit:
            with t:
                pass
            self.model = view
        else:
            t.reset()

    # --- both ----------------------------------------------------------------------------

    @rule()
    def clear(self):
        assert self.store.clear() is None
        self.model.clear()

    @rule(data=st.data())
    def membership_of_a_refused_key(self, data):
        assert (self.bad_key(data)[0] in self.store) is False

    @invariant()
    def same_entries(self):
        if not hasattr(self, "store"):
            return
        assert len(self.store) == len(self.model)
        for k in self.seen:
            assert (k in self.store) == (k in self.model), k
            if self.is_map and k in self.model:
                assert same(self.store[k], self.model[k]), k
        if self.ordered:
            assert list(self.store) == sorted(self.model)
            if self.is_map:
                assert list(self.store.keys()) == sorted(self.model)
                items = list(self.store.items())
                assert [k for k, _ in items] == sorted(self.model)
                assert all(same(v, self.model[k]) for k, v in items)
                assert all(same(v, self.model[k]) for v, k in zip(self.store.values(), sorted(self.model)))


@pytest.mark.parametrize("kind", ["HashMap", "HashSet", "SortedMap", "SortedSet"])
def test_store_against_model(variant, kind):
    make = getattr(vk, kind)
    try:
        make(key=int, **variant)
    except ValueError as e:
        if "cannot be built with this combination" not in str(e):
            raise
        pytest.skip(f"{kind} with {variant} is not in this build")
    run_state_machine_as_test(lambda: StoreAgainstModel(make, variant),
                              settings=settings(max_examples=40, stateful_step_count=30))
