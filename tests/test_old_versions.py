"""Readers registered at an old stamp keep their snapshot while store-level
writes, pops and window erases go on beside them. The stamped stores
reclaim what no registered reader can see and write in place when none is
registered; either shortcut taken too eagerly shows here as a reader whose
second look differs from its first.

Every thread is joined against a deadline (tests/test_threads.py).
"""

import random
import threading

import pytest

import vellumkeep as vk
from test_threads import run_threads

STAMPED = ("snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
KEYS = 48
STEPS = 3000
READERS = 3


def writer_steps(kind, store, seed):
    """One writer's mix of one-key writes, erases, pops and window erases
    over a small key range, so readers keep meeting fresh versions."""
    rng = random.Random(seed)
    is_map = kind in (vk.HashMap, vk.SortedMap)
    ordered = kind in (vk.SortedMap, vk.SortedSet)
    for step in range(STEPS):
        k = rng.randrange(KEYS)
        roll = rng.random()
        if roll < 0.45:
            if is_map:
                store[k] = step
            else:
                store.add(k)
        elif roll < 0.8:
            store.discard(k) if not is_map else store.pop(k, None)
        elif ordered and roll < 0.9:
            store.popmin() if len(store) else None
        elif ordered:
            del store[k:k + rng.randrange(1, 6)]
        elif is_map:
            store.setdefault(k, -step)


def snapshot_of(kind, p):
    if kind in (vk.SortedMap, vk.SortedSet):
        return p.scan(0, KEYS)
    if kind is vk.HashMap:
        return [(k, p.get(k)) for k in range(KEYS)]
    return [k in p for k in range(KEYS)]


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("kind", [vk.SortedMap, vk.SortedSet, vk.HashMap, vk.HashSet],
                         ids=lambda k: k.__name__)
def test_registered_readers_keep_their_snapshot_beside_store_writers(kind, isolation, sharing):
    store = kind(key=int, isolation=isolation, sharing=sharing)
    done = threading.Event()
    looks = [0] * READERS

    def body(i):
        if i == 0:
            try:
                writer_steps(kind, store, seed=i)
            finally:
                done.set()
            return
        # Readers come and go, so the store keeps passing between having
        # none registered (the in-place path) and having some (the old one).
        while True:
            finished = done.is_set()
            t = vk.transaction(store)
            (p,) = t.begin()
            first = snapshot_of(kind, p)
            for _ in range(3):
                assert snapshot_of(kind, p) == first
            looks[i - 1] += 1
            del t, p
            if finished:
                return

    run_threads(body, count=1 + READERS)
    assert all(looks), looks
    # Nothing is left registered: the store clears.
    store.clear()
    assert len(store) == 0
