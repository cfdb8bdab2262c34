"""Old versions of a stamped store go once no reader needs them, without a
write to drain them: the store is written under a long reader, the reader
ends, and nothing is written again.

The versions are counted through an 'object' map's references: each
committed version holds one on its value, so the value's reference count
tells how many versions the store still keeps.
"""

import sys

import pytest

import vellumkeep as vk

STAMPED = ("snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
KINDS = (vk.HashMap, vk.SortedMap)
# More keys than the writes drain on their own, so a version left behind
# shows.
KEYS = 3000


def churn(m, value, keys):
    for k in keys:
        m[k] = value
        del m[k]


def make(kind, isolation, sharing):
    return kind(key=int, value="object", isolation=isolation, sharing=sharing)


def end_by_del(m, body):
    t = vk.transaction(m)
    (p,) = t.begin()
    assert p.get(-1) is None
    body()
    del t, p


def end_by_with(m, body):
    with vk.transaction(m) as (p,):
        assert p.get(-1) is None
        body()


def end_by_reset(m, body):
    t = vk.transaction(m)
    (p,) = t.begin()
    assert p.get(-1) is None
    body()
    # The transaction goes on at a new snapshot, which every churned
    # version lies below.
    t.reset()
    assert p.get(-1) is None
    return t


ENDINGS = {"del": end_by_del, "with": end_by_with, "reset": end_by_reset}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_versions_go_when_the_reader_ends_with_no_write_after(kind, isolation, sharing, ending):
    m = make(kind, isolation, sharing)
    value = object()
    base = sys.getrefcount(value)
    kept = []

    def body():
        churn(m, value, range(KEYS))
        kept.append(sys.getrefcount(value) - base)

    still_open = ENDINGS[ending](m, body)
    assert kept[0] >= KEYS, "the reader keeps every version it might read"
    assert sys.getrefcount(value) - base == 0, "no reader needs a churned version any more"
    assert len(m) == 0
    del still_open


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_the_older_reader_ending_frees_only_what_the_younger_cannot_see(kind, isolation, sharing):
    m = make(kind, isolation, sharing)
    early, late, shown = object(), object(), object()
    bases = {}

    def extra(o):
        return sys.getrefcount(o) - bases.setdefault(id(o), sys.getrefcount(o))

    extra(early), extra(late), extra(shown)

    old = vk.transaction(m)
    (po,) = old.begin()
    assert po.get(-1) is None
    churn(m, early, range(KEYS))
    m[-1] = shown
    young = vk.transaction(m)
    (py,) = young.begin()
    assert py.get(-1) is shown
    churn(m, late, range(KEYS, 2 * KEYS))
    del m[-1]
    assert extra(early) >= KEYS and extra(late) >= KEYS

    del old, po
    # Below the young reader's snapshot only its own view is kept: the key
    # it sees, and everything written after it opened.
    assert extra(early) == 0
    assert extra(late) >= KEYS
    assert py.get(-1) is shown
    assert py.get(KEYS) is None
    assert -1 not in m

    del young, py
    assert extra(late) == 0 and extra(shown) == 0
    assert len(m) == 0
