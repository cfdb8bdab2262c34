"""'object' maps: reference counts of held values, re-entry from __del__
while the store is mid-operation, and collection of reference cycles."""

import gc
import subprocess
import sys
import textwrap

import pytest

import vellumkeep as vk


@pytest.fixture
def new_map(variant):
    return lambda: vk.HashMap(key=int, value="object", **variant)


def test_reference_counts_return_to_baseline(new_map):
    held = object()
    base = sys.getrefcount(held)
    m = new_map()

    m[1] = held
    assert sys.getrefcount(held) == base + 1
    assert m[1] is held and m.get(1) is held
    assert sys.getrefcount(held) == base + 1

    m[1] = "overwritten"
    assert sys.getrefcount(held) == base

    m[2] = held
    del m[2]
    assert sys.getrefcount(held) == base

    m[3] = held
    got = m.pop(3)
    assert got is held
    del got
    assert sys.getrefcount(held) == base

    assert m.setdefault(4, held) is held
    assert m.setdefault(4, "ignored") is held
    assert sys.getrefcount(held) == base + 1
    m.update({5: held, 6: held})
    assert sys.getrefcount(held) == base + 3
    m.clear()
    assert sys.getrefcount(held) == base

    m[7] = held
    m[8] = held
    del m
    gc.collect()
    assert sys.getrefcount(held) == base


def test_refused_operations_leak_no_reference(new_map):
    held = object()
    base = sys.getrefcount(held)
    m = new_map()
    with pytest.raises(OverflowError):
        m.update([(1, held), (2, held), (3, 2**64)])
    with pytest.raises(TypeError):
        m.update([(1, held), ("bad", held)])
    with pytest.raises(TypeError):
        m.setdefault("bad", held)
    with pytest.raises(TypeError):
        m["bad"] = held
    assert m.pop(9, held) is held
    assert len(m) == 0
    assert sys.getrefcount(held) == base


# Runs in a child process: a deadlock here would be one that keeps the
# interpreter lock, which no thread-join timeout in this process could
# interrupt. The parent's timeout is the watchdog.
REENTRY_SCRIPT = textwrap.dedent(
    """
    import vellumkeep
    m = vellumkeep.HashMap(key=int, value="object")
    seen = []

    class Reenter:
        def __init__(self, tag):
            self.tag = tag

        def __del__(self):
            seen.append((self.tag, m.get(0)))
            m[100 + len(seen)] = self.tag

    m[0] = "zero"
    m[1] = Reenter("overwrite")
    m[1] = "plain"                     # drops the held value inside put
    m[2] = Reenter("del")
    del m[2]                           # inside erase
    m[3] = Reenter("batch")
    m.update({3: "plain", 4: "x"})     # inside put_batch
    m[5] = Reenter("clear")
    m.clear()                          # inside clear
    tags = [t for t, _ in seen]
    assert tags == ["overwrite", "del", "batch", "clear"], seen
    assert [v for _, v in seen] == ["zero", "zero", "zero", None], seen
    assert m[104] == "clear" and len(m) == 1, (dict((k, m.get(k)) for k in range(110)))
    print("done")
    """
)


def test_del_that_reenters_the_same_map_does_not_deadlock():
    try:
        result = subprocess.run([sys.executable, "-c", REENTRY_SCRIPT], capture_output=True,
                                text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a __del__ re-entering the map deadlocked")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


def test_traverse_reports_held_objects(new_map):
    m = new_map()
    held = [1]
    m[1] = held
    m[2] = "scalar copy"
    assert any(r is held for r in gc.get_referents(m))


class Sentinel:
    def __init__(self, log):
        self.log = log

    def __del__(self):
        self.log.append("freed")


@pytest.mark.parametrize("shape", ["self", "via list"])
def test_store_holding_itself_is_collected(shape, new_map):
    log = []
    m = new_map()
    m[0] = m if shape == "self" else [m]
    m[1] = Sentinel(log)
    del m
    gc.collect()
    assert log == ["freed"]


# A walk fetches values ahead of handing them out, each fetched value with a
# reference of its own; the collector must be shown those, or a cycle
# through such a value and its iterator outlives every name.
@pytest.mark.parametrize("view", ["values", "items"])
def test_cycle_through_value_fetched_ahead_is_collected(view, variant):
    class Box:
        pass

    log = []
    m = vk.SortedMap(key=int, value="object", **variant)
    boxes = [Box() for _ in range(40)]
    for k, box in enumerate(boxes):
        m[k] = box
    it = iter(getattr(m, view)())
    next(it)
    for box in boxes:
        box.it = it
    boxes[5].sentinel = Sentinel(log)
    del m, it, boxes, box
    gc.collect()
    assert log == ["freed"]


# A value written in a transaction but not committed is owned by the
# transaction, so a cycle back to it through that value must be one the
# collector can see: while pending, and once staged into the store. The
# store stays alive and clears afterwards, so the collected transaction's
# reader registration is gone too.
@pytest.mark.parametrize("state", ["pending", "staged"])
@pytest.mark.parametrize("through", ["transaction", "participant", "closure"])
@pytest.mark.parametrize("kind", ["HashMap", "SortedMap"])
def test_cycle_through_uncommitted_value_is_collected(kind, through, state, variant):
    m = getattr(vk, kind)(key=int, value="object", **variant)
    m[0] = "committed"
    log = []
    t = vk.transaction(m)
    (p,) = t.begin()
    back = {"transaction": t, "participant": p, "closure": lambda: t}[through]
    value = (back, Sentinel(log))
    p[1] = value
    p[2] = "scalar copy"
    if state == "staged":
        t.stage()
    assert any(r is value for r in gc.get_referents(t))
    del t, p, back, value
    gc.collect()
    assert log == ["freed"]
    m.clear()
    assert len(m) == 0 and 1 not in m
