"""A successful commit ends a round: what it validated (reads, watches,
scanned windows) is not validated again, and the next round of the same
transaction is validated on what it reads, watches and writes itself.

Over every store type, isolation level and sharing mode: a with block that
commits explicitly as its last step leaves quietly even though another
writer then changed what it read; a later round with one write and no reads
commits; a later round that reads again does conflict, so the rule is not
"never validate".
"""

import pytest

import vellumkeep as vk

from conftest import VARIANTS

KINDS = (vk.HashMap, vk.HashSet, vk.SortedMap, vk.SortedSet)


def is_set(kind):
    return kind in (vk.HashSet, vk.SortedSet)


def make(kind, variant):
    s = kind(key=int, **variant)
    if is_set(kind):
        s.update([1, 2])
    else:
        s.update({1: 10, 2: 20})
    return s


def read(p, kind, k):
    """Reads k through the participant, watching it too (a watched key is
    validated at every level); a sorted store also scans the window just
    above k, validated from 'serializable' on."""
    p.watch(k)
    if kind in (vk.SortedMap, vk.SortedSet):
        p.scan(k + 1000, k + 1010)
    return (k in p) if is_set(kind) else p[k]


def write(p, kind, k):
    if is_set(kind):
        p.add(k)
    else:
        p[k] = k * 100


def change(s, kind, k):
    """Another writer changes k in the store itself, and a key inside the
    window read() scans."""
    if is_set(kind):
        s.discard(k)
        s.add(k + 1005)
    else:
        s[k] = -k
        s[k + 1005] = 0


CASES = [(kind, v) for kind in KINDS for v in VARIANTS]
IDS = [f"{kind.__name__}-{v['isolation']}-{v['sharing']}" for kind, v in CASES]


@pytest.mark.parametrize("kind, variant", CASES, ids=IDS)
def test_a_successful_commit_ends_its_round(kind, variant):
    s = make(kind, variant)

    # The retry loop of the README runs its block once.
    runs = 0
    while True:
        t = vk.transaction(s)
        try:
            with t as (p,):
                runs += 1
                read(p, kind, 1)
                write(p, kind, 5)
                t.stage()
                t.commit()
                change(s, kind, 1)  # after the commit: nothing of this round is open
            break
        except vk.ConflictError:
            assert runs < 3
    assert runs == 1
    assert 5 in s

    # Without the with block: the next round writes only, and commits.
    t = vk.transaction(s)
    (p,) = t.begin()
    read(p, kind, 2)
    write(p, kind, 6)
    t.stage()
    t.commit()
    change(s, kind, 2)
    write(p, kind, 7)
    t.stage()
    t.commit()
    assert 7 in s

    # A round that reads again is validated on that read.
    read(p, kind, 6)
    write(p, kind, 8)
    change(s, kind, 6)
    with pytest.raises(vk.ConflictError):
        t.stage()
        t.commit()
    t.reset()
    assert 8 not in s
