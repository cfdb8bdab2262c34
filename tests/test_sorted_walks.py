"""Walks of every sorted family (SortedMap and SortedSet, four isolation
levels, locked and partitioned; keys, values and items) stepped between
writes, against a model of what each walk may see: produced keys ascend
(so none twice), every key present from the walk's start to its end is
produced, and whatever a walk produces was in the store at some moment
while it ran, with a value the key held then. Several walks run at once,
each over more keys than one fetch of the store holds, so writes land both
inside what a walk has fetched and beyond it."""

import random
import zlib

import pytest

import vellumkeep as vk

LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
KEYS = 600

FAMILIES = [(kind, level, sharing, view, values)
            for kind, views in (("SortedMap", ("keys", "values", "items")), ("SortedSet", ("iter",)))
            for level in LEVELS for sharing in SHARINGS for view in views
            for values in ((None, "object") if kind == "SortedMap" and view != "keys" else (None,))]


def family_id(f):
    kind, level, sharing, view, values = f
    return f"{kind}-{level}-{sharing}-{view}" + ("-object" if values else "")


class Walk:
    """One open walk and what the model allows it."""

    def __init__(self, store, view, model):
        self.it = iter(getattr(store, view)() if view in ("keys", "values", "items") else store)
        self.view = view
        self.produced = []
        self.absent_sometime = set()          # keys missing at some moment of the walk
        self.present_at_start = set(model)
        self.held = {k: {v} for k, v in model.items()}  # every value a key held during it
        self.done = False

    def note_write(self, k, v):
        self.held.setdefault(k, set()).add(v)

    def note_erase(self, k):
        self.absent_sometime.add(k)

    def step(self):
        try:
            self.produced.append(next(self.it))
        except StopIteration:
            self.done = True

    def check(self, has_values):
        keys = []
        for item in self.produced:
            if self.view == "items":
                k, v = item
            elif self.view == "values":
                k, v = None, item
            else:
                k, v = item, None
            if k is not None:
                keys.append(k)
                assert k in self.held, f"{k} was never in the store during the walk"
                if v is not None:
                    assert v in self.held[k], f"{k} produced with {v}, which it never held"
            elif has_values:
                assert any(v in vals for vals in self.held.values())
        if self.view == "values":
            return
        assert keys == sorted(set(keys)), "keys not strictly ascending"
        stayed = self.present_at_start - self.absent_sometime
        missing = stayed - set(keys)
        assert not missing, f"keys present throughout were not produced: {sorted(missing)[:5]}"


@pytest.mark.parametrize("family", FAMILIES, ids=family_id)
def test_walks_between_writes_keep_their_promise(family):
    kind, level, sharing, view, values = family
    extra = {"value": values} if values else {}
    store = getattr(vk, kind)(key=int, isolation=level, sharing=sharing, **extra)
    is_map = kind == "SortedMap"
    rng = random.Random(zlib.crc32(family_id(family).encode()))
    model = {}
    serial = 0

    def write(k):
        nonlocal serial
        serial += 1
        v = f"v{serial}" if values else serial
        if is_map:
            store[k] = v
        else:
            store.add(k)
            v = None
        model[k] = v
        for w in walks:
            w.note_write(k, v)

    def erase(k):
        if k in model:
            del model[k]
            if is_map:
                del store[k]
            else:
                store.discard(k)
        for w in walks:
            w.note_erase(k)

    walks = []
    for k in rng.sample(range(3 * KEYS), KEYS):
        write(k)
    finished = []
    for _ in range(5000):
        r = rng.random()
        if r < 0.01 or not walks:
            walks.append(Walk(store, view, model))
        elif r < 0.8:
            w = rng.choice(walks)
            for _ in range(rng.randrange(1, 40)):
                w.step()
                if w.done:
                    walks.remove(w)
                    finished.append(w)
                    break
        elif r < 0.9:
            write(rng.randrange(3 * KEYS))
        else:
            erase(rng.randrange(3 * KEYS))
    for w in walks:
        while not w.done:
            w.step()
        finished.append(w)
    assert len(finished) > 5
    for w in finished:
        w.check(is_map)
