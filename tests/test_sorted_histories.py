"""Isolation levels of the sorted stores under real concurrency: threads run
random short transactions that scan windows of keys and insert, update and
delete inside them, and the history checker looks for what each level
forbids, phantoms included; hand-made histories show the new checks can
fail.

Each key has a one-way life so that its absence names one version: the
first half of every window is fresh (absent, inserted at most once by a
committed transaction, then updated) and the second half doomed (present,
updated, then deleted at most once). Runs are seeded and bounded as in
test_histories.py; every thread is joined against a deadline.
"""

import time

import pytest

import vellumkeep as vk

from history_checker import INITIAL, PRESENT, STAMPED, Op, Txn, check, token
from test_histories import check_cut_history, finish, run_programs

STORES = 2
WINDOWS = 6
FRESH = DOOMED = 16  # keys per window of each half

# (transactions per thread, time budget per run in seconds, seeds)
CI_SIZE = (120, 0.5, (1, 2))
LARGE_SIZE = (200, 5.0, tuple(range(1, 31)))  # many short lives of the key pool


def key(w, i):
    return f"w{w}k{i:02d}"


def window(w):
    return f"w{w}k", f"w{w}l"


KEYS = [key(w, i) for w in range(WINDOWS) for i in range(FRESH + DOOMED)]


def is_fresh(k):
    return int(k[-2:]) < FRESH


def run_history(make, variant, seed, per_thread, budget):
    """Runs one history; returns (transactions, finals, fresh keys, delivered level)."""
    is_map = make is vk.SortedMap
    stores = [make(key=str, **variant) for _ in range(STORES)]
    level = stores[0].isolation
    doomed = [k for k in KEYS if not is_fresh(k)]
    for s in stores:
        s.update([(k, INITIAL) for k in doomed] if is_map else doomed)
    always_watch = level not in STAMPED

    def read(p, k):
        if is_map:
            return p.get(k)
        return PRESENT if k in p else None

    def scan(txn, s, p, start, stop, limit=None):
        got = p.scan(start, stop, limit=limit)
        seen = got if is_map else [(k, PRESENT) for k in got]
        txn.ops.append(Op("scan", s, None, window=(start, stop, limit), seen=seen))
        return seen

    def random_window(rng):
        w = rng.randrange(WINDOWS)
        roll = rng.random()
        if roll < 0.6:
            return window(w)
        if roll < 0.65:  # open at one end, over several windows
            return (None, window(w)[1]) if w < WINDOWS // 2 else (window(w)[0], None)
        i, j = sorted(rng.sample(range(FRESH + DOOMED + 1), 2))
        return key(w, i), key(w, j)

    def one(rng, thread, txn_id):
        chosen = rng.sample(range(STORES), rng.choice((1, 1, 2)))
        txn = Txn(txn_id, thread=thread, start=time.perf_counter_ns())
        t = vk.transaction(*(stores[s] for s in chosen))
        views = dict(zip(chosen, t.begin()))
        written = set()
        n = 0
        try:
            for _ in range(rng.randint(1, 2)):
                s = rng.choice(chosen)
                scan(txn, s, views[s], *random_window(rng), limit=rng.choice((None, None, None, 1, 3)))
            for _ in range(rng.randint(1, 3)):
                s = rng.choice(chosen)
                p = views[s]
                if rng.random() < 0.15:
                    # Deletes a run of doomed keys as one slice.
                    w = rng.randrange(WINDOWS)
                    i = rng.randrange(FRESH, FRESH + DOOMED)
                    run = [key(w, j) for j in range(i, min(i + rng.randint(1, 4), FRESH + DOOMED))]
                    if written & {(s, k) for k in run}:
                        continue
                    if always_watch or rng.random() < 0.3:
                        for k in run:
                            p.watch(k)
                            txn.ops.append(Op("watch", s, k))
                    stop = key(w, int(run[-1][-2:]) + 1)
                    seen = scan(txn, s, p, run[0], stop)
                    del p[run[0]:stop]
                    for k, v in seen:
                        txn.ops.append(Op("delete", s, k, f"{INITIAL if v == PRESENT else v} {token(txn_id, n)}"))
                        written.add((s, k))
                        n += 1
                    continue
                k = rng.choice(KEYS)
                if (s, k) in written:
                    continue
                if always_watch or rng.random() < 0.3:
                    p.watch(k)
                    txn.ops.append(Op("watch", s, k))
                seen = read(p, k)
                txn.ops.append(Op("read", s, k, seen))
                if seen is None and not is_fresh(k) or seen is not None and not is_map and is_fresh(k):
                    continue  # deleted for good, or a member already in
                new = f"{INITIAL if seen is None or seen == PRESENT else seen} {token(txn_id, n)}"
                n += 1
                written.add((s, k))
                if is_fresh(k) or (is_map and rng.random() < 0.6):
                    if is_map:
                        p[k] = new
                    else:
                        p.add(k)
                    txn.ops.append(Op("write", s, k, new))
                else:
                    try:
                        if is_map:
                            del p[k]
                        else:
                            p.discard(k)
                    except KeyError:
                        # A monotonic view shows the newest commit, which
                        # deleted the key since the read; the watch refuses.
                        continue
                    txn.ops.append(Op("delete", s, k, new))
            if rng.random() < 0.25:  # a last look, which must show the transaction's own writes
                s = rng.choice(chosen)
                scan(txn, s, views[s], *random_window(rng))
        except vk.ConflictError as e:
            txn.error = type(e).__name__
            txn.outcome = "aborted"
            t.reset()
        else:
            finish(t, txn)
        txn.end = time.perf_counter_ns()
        return txn

    txns = run_programs(one, seed, per_thread, budget)
    finals = {(s, k): read(stores[s], k) for s in range(STORES) for k in KEYS}
    fresh = {(s, k) for s in range(STORES) for k in KEYS if is_fresh(k)}
    return txns, finals, fresh, level


@pytest.mark.parametrize("make", [vk.SortedMap, vk.SortedSet], ids=lambda m: m.__name__)
def test_live_sorted_histories_keep_the_level(make, variant, request):
    per_thread, budget, seeds = LARGE_SIZE if request.config.getoption("--histories-large") else CI_SIZE
    for seed in seeds:
        txns, finals, fresh, level = run_history(make, variant, seed, per_thread, budget)
        changed = {(op.store, op.key) for t in txns if t.outcome == "committed" for op in t.ops
                   if op.kind in ("write", "delete")}
        assert changed & fresh and changed - fresh, "the run inserted or deleted nothing"
        findings = check(txns, finals, level, variant["sharing"], fresh=fresh)
        assert not findings, (f"{make.__name__} {level}/{variant['sharing']} seed {seed}, "
                              f"{len(txns)} transactions:\n" + "\n".join(map(str, findings[:5])))


@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("make", [vk.SortedMap, vk.SortedSet], ids=lambda m: m.__name__)
def test_readers_scanning_see_each_group_commit_whole(make, isolation, request):
    # The consistent-cut workload of test_histories.py, its audits reading
    # each store's newest keys by one scan.
    check_cut_history(make, isolation, request, scan=True)


# --- the checker on hand-made histories -------------------------------------------
#
# Store 0 holds window A = [a, b) with the fresh keys a1 and a2 and the
# doomed key a9, and window B = [b, c) with the fresh key b1; every key not
# in `finals` below keeps its initial state.

A, B = ("a", "b"), ("b", "c")
FRESH_KEYS = {(0, "a1"), (0, "a2"), (0, "b1")}
UNTOUCHED = {(0, "a1"): None, (0, "a2"): None, (0, "a9"): INITIAL, (0, "b1"): None}


def scan(bounds, *seen, limit=None):
    """A scan of store 0 that returned `seen` ((key, value) pairs)."""
    return [Op("scan", 0, None, window=(*bounds, limit), seen=list(seen))]


def insert(txn_id, key, n=0):
    return [Op("watch", 0, key), Op("read", 0, key, None), Op("write", 0, key, f"{INITIAL} {token(txn_id, n)}")]


def update(txn_id, key, seen, n=0):
    return [Op("watch", 0, key), Op("read", 0, key, seen), Op("write", 0, key, f"{seen} {token(txn_id, n)}")]


def delete(txn_id, key, seen=INITIAL, n=0):
    """Deletes a key seen as `seen`, PRESENT for a set member."""
    chain = INITIAL if seen == PRESENT else seen
    return [Op("watch", 0, key), Op("read", 0, key, seen), Op("delete", 0, key, f"{chain} {token(txn_id, n)}")]


def txn(txn_id, *ops, outcome="committed", start=0, end=0):
    return Txn(txn_id, [op for group in ops for op in group], outcome, start=start,
               commit_start=start, end=end)


def finals(**changed):
    return {**UNTOUCHED, **{(0, k): v for k, v in changed.items()}}


MONOTONIC = ("monotonic_atomic_view", "read_committed")
ALL = STAMPED + MONOTONIC
A9 = ("a9", INITIAL)

# name: (transactions, finals, levels that must report it, levels that must not)
HISTORIES = {
    # Each scans one window, finds no fresh member and inserts into the other.
    "phantom write skew through scan": (
        [txn(1, scan(A, A9), insert(1, "b1")), txn(2, scan(B), insert(2, "a1"))],
        finals(a1="init t2.0", b1="init t1.0"),
        ("serializable", "strict_serializable"), ("snapshot",) + MONOTONIC),
    "phantom write skew of a set, through a deleted member": (
        [txn(1, scan(A, ("a9", PRESENT)), insert(1, "b1")), txn(2, scan(B), delete(2, "a9", PRESENT))],
        {**UNTOUCHED, (0, "a9"): None, (0, "b1"): PRESENT},
        ("serializable", "strict_serializable"), ("snapshot",) + MONOTONIC),
    "scan missed a member committed before it began": (
        [txn(1, insert(1, "a1"), start=0, end=10), txn(2, scan(A, A9), start=20, end=30)],
        finals(a1="init t1.0"),
        ("strict_serializable",), ("serializable", "snapshot") + MONOTONIC),
    "scan still saw a member deleted before it began": (
        [txn(1, delete(1, "a9"), start=0, end=10), txn(2, scan(A, A9), start=20, end=30)],
        finals(a9=None),
        ("strict_serializable",), ("serializable", "snapshot") + MONOTONIC),
    "scan cut short by its limit read nothing past its last key: allowed": (
        [txn(3, insert(3, "a1"), start=0, end=5), txn(1, insert(1, "a2"), start=0, end=10),
         txn(2, scan(A, ("a1", "init t3.0"), limit=1), start=20, end=30)],
        finals(a1="init t3.0", a2="init t1.0"),
        (), ALL),
    "scan short of its limit read the whole window": (
        [txn(3, insert(3, "a1"), start=0, end=5), txn(1, insert(1, "a2"), start=0, end=10),
         txn(2, scan(A, ("a1", "init t3.0"), A9, limit=3), start=20, end=30)],
        finals(a1="init t3.0", a2="init t1.0"),
        ("strict_serializable",), ("serializable", "snapshot") + MONOTONIC),
    # T3 saw T1's second insert but not its first, which comes first in key
    # order: the keys of one scan are read in one state.
    "fractured scan": (
        [txn(1, insert(1, "a1"), insert(1, "a2", 1), end=10),
         txn(3, scan(A, ("a2", "init t1.1"), A9), start=20, end=30)],
        finals(a1="init t1.0", a2="init t1.1"),
        STAMPED + ("monotonic_atomic_view",), ("read_committed",)),
    "lost delete": (
        [txn(1, delete(1, "a9")), txn(2, delete(2, "a9"))],
        finals(a9=None),
        ALL, ()),
    "lost insert of a set member": (
        [txn(1, insert(1, "a1")), txn(2, insert(2, "a1"))],
        {**UNTOUCHED, (0, "a1"): PRESENT},
        ALL, ()),
    "scan saw an aborted delete": (
        [txn(1, delete(1, "a9"), outcome="aborted"), txn(2, scan(A))],
        finals(),
        ALL, ()),
    "scan missed its own insert": (
        [txn(1, insert(1, "a1"), scan(A, A9))],
        finals(a1="init t1.0"),
        ALL, ()),
    "insert, update and delete in turn, each seen by the next": (
        [txn(1, scan(A, A9), insert(1, "a1"), delete(1, "a9", n=1), scan(A, ("a1", "init t1.0"))),
         txn(2, scan(A, ("a1", "init t1.0")), update(2, "a1", "init t1.0")),
         txn(3, scan(A, ("a1", "init t1.0 t2.0")))],
        finals(a1="init t1.0 t2.0", a9=None),
        (), ALL),
}


@pytest.mark.parametrize("name", list(HISTORIES))
def test_checker_verdicts_on_hand_made_sorted_histories(name):
    txns, final, reported, allowed = HISTORIES[name]
    for level in reported + allowed:
        sharing = "partitioned" if level == "read_committed" else "locked"
        findings = check(txns, final, level, sharing, fresh=FRESH_KEYS)
        assert bool(findings) == (level in reported), (level, [str(f) for f in findings])


def test_checker_names_lost_deletes_and_refuses_what_it_cannot_place():
    txns, final, *_ = HISTORIES["lost delete"]
    kinds = {f.kind for f in check(txns, final, "serializable", "locked", fresh=FRESH_KEYS)}
    assert kinds == {"lost write"}
    # A fresh key deleted would have two absent versions.
    with pytest.raises(ValueError, match="fresh key"):
        check([txn(1, insert(1, "a1"), delete(1, "a1", "init t1.0", 1))], finals(), "snapshot", "locked",
              fresh=FRESH_KEYS)
    unwatched = [Txn(1, [Op("read", 0, "a9", INITIAL), Op("delete", 0, "a9", "init t1.0")])]
    with pytest.raises(ValueError, match="unwatched"):
        check(unwatched, finals(a9=None), "monotonic_atomic_view", "locked", fresh=FRESH_KEYS)
