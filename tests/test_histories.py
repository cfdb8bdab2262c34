"""Isolation levels under real concurrency: threads run random short
transactions over a few keys of three maps, and the history checker looks
for what each level forbids; hand-made histories show the checker can fail.
A second workload of group commits over 'locked' stores checks that every
new snapshot (a new transaction, reset(), a read-only commit) sees each
group whole.

Each run is seeded (the seed fixes every thread's programs, not the
interleaving) and bounded by a transaction count and a time budget; every
thread is joined against a deadline. `--histories-large` runs longer and
over more seeds.
"""

import random
import sys
import threading
import time

import pytest

import vellumkeep as vk

from history_checker import INITIAL, PRESENT, STAMPED, Op, Txn, check, token
from test_threads import run_threads

STORES = 3
KEYS = ("a", "b", "c")
THREADS = 8

# (transactions per thread, time budget per run in seconds, seeds)
CI_SIZE = (1000, 3.0, (1,))
LARGE_SIZE = (3000, 30.0, (1, 2, 3))
# What every thread does whatever the budget, so that a loaded machine
# that lets a thread run late still gives it a share of the history.
MIN_PROGRAMS = 25


def run_history(variant, seed, per_thread, budget):
    """Runs one history; returns (transactions, final values, delivered level)."""
    stores = [vk.HashMap(key=str, **variant) for _ in range(STORES)]
    level = stores[0].isolation
    for m in stores:
        for k in KEYS:
            m[k] = INITIAL
    # Reads are not validated at the monotonic levels, so every
    # read-modify-write watches its key or its version could be lost.
    always_watch = level not in STAMPED

    def one(rng, thread, txn_id):
        chosen = rng.sample(range(STORES), rng.choice((1, 2, 2, 3)))
        txn = Txn(txn_id, thread=thread, start=time.perf_counter_ns())
        t = vk.transaction(*(stores[s] for s in chosen))
        views = dict(zip(chosen, t.begin()))
        writes = 0
        try:
            for _ in range(rng.randint(1, 4)):
                s, k = rng.choice(chosen), rng.choice(KEYS)
                p = views[s]
                if rng.random() < 0.5:
                    txn.ops.append(Op("read", s, k, p[k]))
                    continue
                if always_watch or rng.random() < 0.3:
                    p.watch(k)
                    txn.ops.append(Op("watch", s, k))
                seen = p[k]
                txn.ops.append(Op("read", s, k, seen))
                new = f"{seen} {token(txn_id, writes)}"
                writes += 1
                p[k] = new
                txn.ops.append(Op("write", s, k, new))
        except vk.ConflictError as e:
            txn.error = type(e).__name__
            txn.outcome = "aborted"
            t.reset()
        else:
            finish(t, txn)
        txn.end = time.perf_counter_ns()
        return txn

    txns = run_programs(one, seed, per_thread, budget)
    finals = {(s, k): stores[s][k] for s in range(STORES) for k in KEYS}
    return txns, finals, level


def finish(t, txn):
    """Stages and commits the open transaction `t`; records in `txn` when
    committing began, the outcome and the class of a refusal."""
    txn.commit_start = time.perf_counter_ns()
    try:
        t.stage()
    except vk.ConflictError as e:
        txn.error = type(e).__name__
        txn.outcome = "aborted"
        t.reset()
        return
    try:
        t.commit()
    except vk.ConflictError as e:
        txn.error = type(e).__name__
        # A refusal before anything published leaves the group staged;
        # after a partial publication it is open again.
        try:
            t.rollback()
            txn.outcome = "aborted"
        except vk.StateError:
            txn.outcome = "partial"
        t.reset()


def run_programs(one, seed, per_thread, budget):
    """Runs THREADS threads, each calling one(rng, thread, txn_id) up to
    `per_thread` times with its own seeded generator until the budget is
    spent (MIN_PROGRAMS times at the least); returns every `Txn` they
    made."""
    stop_at = time.monotonic() + budget

    def body(thread):
        rng = random.Random(f"{seed}-{thread}")
        done = []
        for n in range(per_thread):
            if n >= MIN_PROGRAMS and time.monotonic() > stop_at:
                break
            done.append(one(rng, thread, thread * per_thread + n + 1))
        return done

    # A short switch interval interleaves the threads' Python code too, not
    # only the engine calls that release the interpreter lock.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(2e-5)
    try:
        return [t for batch in run_threads(body, count=THREADS) for t in batch]
    finally:
        sys.setswitchinterval(interval)


def sizes(request):
    return LARGE_SIZE if request.config.getoption("--histories-large") else CI_SIZE


def test_live_histories_keep_the_level(variant, request):
    per_thread, budget, seeds = sizes(request)
    for seed in seeds:
        txns, finals, level = run_history(variant, seed, per_thread, budget)
        assert any(t.outcome == "committed" and any(op.kind == "write" for op in t.ops) for t in txns)
        findings = check(txns, finals, level, variant["sharing"])
        assert not findings, (f"{level}/{variant['sharing']} seed {seed}, {len(txns)} transactions:\n"
                              + "\n".join(map(str, findings[:5])))


# --- consistent cuts over 'locked' stores -----------------------------------------
#
# Groups insert one new key into the first and the last of three stores
# while a batch writer keeps the map between them busy, so that a snapshot
# that met its stores at different moments would show it. Readers over all
# three read the newest keys of the outer two after each new snapshot: a
# new transaction, the kept one after reset(), or the kept one after its
# own read-only stage() and commit(). Each key is inserted once, so its
# absence names one version. A read-only audit reads one snapshot whether
# or not a later commit of it is refused, so every audit counts as committed.

CUT_WRITERS = 3
CUT_WAYS = ("fresh", "reset", "commit")
CUT_WINDOW = 6  # the newest keys each audit reads
BUSY_BATCH = [(f"b{i:03d}", i) for i in range(200)]

# (groups per writer, time budget per run in seconds)
CUT_SIZE = (5000, 0.5)
CUT_LARGE_SIZE = (50000, 10.0)


def run_cut_history(make, isolation, per_writer, budget, scan=False):
    """Runs one consistent-cut history over stores made by `make`, whose
    audits read their window by point reads or, with `scan`, by one scan of
    each store; returns (transactions, finals)."""
    first = make(key=str, isolation=isolation)
    busy = vk.HashMap(key=str, isolation=isolation)
    last = make(key=str, isolation=isolation)
    is_map = make in (vk.HashMap, vk.SortedMap)
    keys = [f"k{n:06d}" for n in range(CUT_WRITERS * per_writer)]
    taken = [0]  # keys handed to groups so far
    take = threading.Lock()
    stop_at = time.monotonic() + budget
    # Past the budget the groups make MIN_PROGRAMS each and the audits go on
    # until MIN_PROGRAMS of them began after a group had committed, so that
    # a loaded machine still gives audits something to see; the batch
    # writer keeps the middle store busy until all of them are done.
    committed = threading.Event()
    groups_left, threads_left = [CUT_WRITERS], [CUT_WRITERS + len(CUT_WAYS)]
    groups_done, all_done = threading.Event(), threading.Event()
    count = threading.Lock()

    def leave(left, done):
        with count:
            left[0] -= 1
            if left[0] == 0:
                done.set()

    def read(p, k):
        if is_map:
            return p.get(k)
        return PRESENT if k in p else None

    def group(txn_id, thread):
        with take:
            k = keys[taken[0]]
            taken[0] += 1
        txn = Txn(txn_id, thread=thread, start=time.perf_counter_ns())
        t = vk.transaction(first, last)
        for s, p in enumerate(t.begin()):
            txn.ops.append(Op("read", s, k, read(p, k)))
            new = f"{INITIAL} {token(txn_id, s)}"
            if is_map:
                p[k] = new
            else:
                p.add(k)
            txn.ops.append(Op("write", s, k, new))
        finish(t, txn)
        txn.end = time.perf_counter_ns()
        if txn.outcome == "committed":
            committed.set()
        return txn

    def audit(t, way, txn_id, thread):
        txn = Txn(txn_id, thread=thread, start=time.perf_counter_ns())
        if t is None or way == "fresh":
            t = vk.transaction(first, busy, last)
        elif way == "reset":
            t.reset()
        else:
            try:
                t.stage()
                t.commit()
            except vk.ConflictError:  # what it read was published over
                t.reset()
        views = t.begin()
        hi = taken[0]
        window = keys[max(0, hi - CUT_WINDOW):hi]
        for s, p in ((0, views[0]), (1, views[2])):
            if scan and window:
                stop = keys[hi] if hi < len(keys) else None
                got = p.scan(window[0], stop)
                seen = got if is_map else [(k, PRESENT) for k in got]
                txn.ops.append(Op("scan", s, None, window=(window[0], stop, None), seen=seen))
                continue
            for k in window:
                txn.ops.append(Op("read", s, k, read(p, k)))
        txn.end = time.perf_counter_ns()
        return t, txn

    def groups(i, base):
        done = []
        try:
            for n in range(per_writer):
                if n >= MIN_PROGRAMS and time.monotonic() > stop_at:
                    break
                done.append(group(base + n, i))
        finally:
            leave(groups_left, groups_done)
        return done

    def audits(i, base):
        way, t, done, seeing = CUT_WAYS[i - 1 - CUT_WRITERS], None, [], 0
        while len(done) < 10 * per_writer:
            if time.monotonic() > stop_at and (
                    seeing >= MIN_PROGRAMS or (groups_done.is_set() and not committed.is_set())):
                break
            after_a_commit = committed.is_set()
            t, txn = audit(t, way, base + len(done), i)
            done.append(txn)
            seeing += after_a_commit
        return done

    def body(i):
        if i == 0:
            while not all_done.is_set():
                busy.update(BUSY_BATCH)
            return []
        base = i * 10 * per_writer
        try:
            return groups(i, base) if i <= CUT_WRITERS else audits(i, base)
        finally:
            leave(threads_left, all_done)

    txns = [t for batch in run_threads(body, count=1 + CUT_WRITERS + len(CUT_WAYS)) for t in batch]
    finals = {(s, k): read(store, k) for s, store in ((0, first), (1, last)) for k in keys[:taken[0]]}
    return txns, finals


def buildable(make, isolation):
    try:
        make(key=str, isolation=isolation)
    except ValueError as e:
        if "cannot be built with this combination" in str(e):
            return False
        raise
    return True


def check_cut_history(make, isolation, request, scan=False):
    if not buildable(make, isolation):
        pytest.skip(f"{make.__name__} at {isolation} is not in this build")
    large = request.config.getoption("--histories-large")
    txns, finals = run_cut_history(make, isolation, *(CUT_LARGE_SIZE if large else CUT_SIZE), scan=scan)
    audits = [t for t in txns if t.thread > CUT_WRITERS]
    assert any(t.outcome == "committed" for t in txns if t.thread <= CUT_WRITERS)
    assert any(op.value is not None if op.kind == "read" else op.seen for t in audits for op in t.ops), (
        "no audit saw a key a group inserted")
    findings = check(txns, finals, isolation, "locked", fresh=set(finals))
    assert not findings, (f"{make.__name__} {isolation}, {len(txns)} transactions (threads "
                          f"{CUT_WRITERS + 1}.. read {', '.join(CUT_WAYS)}):\n"
                          + "\n".join(map(str, findings[:5])))


@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("make", [vk.HashMap, vk.HashSet], ids=lambda m: m.__name__)
def test_readers_see_each_group_commit_whole(make, isolation, request):
    check_cut_history(make, isolation, request)


# --- the checker on hand-made histories -------------------------------------------
#
# x is key "x" of store 0, y key "y" of store 1. Every history starts from
# "init" and gives each transaction's ops; finals follow from what committed.


def w(txn_id, store, key, seen, n=0):
    """A read of `seen` followed by the write that appends the next token."""
    new = f"{seen} {token(txn_id, n)}"
    return [Op("watch", store, key), Op("read", store, key, seen), Op("write", store, key, new)]


def r(store, key, seen):
    return [Op("read", store, key, seen)]


def txn(txn_id, *ops, outcome="committed", start=0, end=0):
    return Txn(txn_id, [op for group in ops for op in group], outcome, start=start,
               commit_start=start, end=end)


X1 = "init t1.0"
Y1 = "init t1.1"

# name: (transactions, finals, levels that must report it, levels that must not)
HISTORIES = {
    "write skew": (
        [txn(1, r(0, "x", INITIAL), w(1, 1, "y", INITIAL)),
         txn(2, r(1, "y", INITIAL), w(2, 0, "x", INITIAL))],
        {(0, "x"): "init t2.0", (1, "y"): "init t1.0"},
        ("serializable", "strict_serializable"), ("snapshot", "monotonic_atomic_view", "read_committed")),
    "lost update": (
        [txn(1, w(1, 0, "x", INITIAL)), txn(2, w(2, 0, "x", INITIAL))],
        {(0, "x"): "init t1.0", (1, "y"): INITIAL},
        STAMPED + ("monotonic_atomic_view", "read_committed"), ()),
    "fractured read": (
        [txn(1, w(1, 0, "x", INITIAL), w(1, 1, "y", INITIAL, 1), end=10),
         txn(3, r(0, "x", X1), r(1, "y", INITIAL), start=20, end=30)],
        {(0, "x"): X1, (1, "y"): Y1},
        STAMPED + ("monotonic_atomic_view",), ("read_committed",)),
    "read before the write, then after it: allowed": (
        [txn(1, w(1, 0, "x", INITIAL), w(1, 1, "y", INITIAL, 1)),
         txn(3, r(1, "y", INITIAL), r(0, "x", X1))],
        {(0, "x"): X1, (1, "y"): Y1},
        ("serializable",), ("monotonic_atomic_view", "read_committed")),
    "aborted read": (
        [txn(1, w(1, 0, "x", INITIAL), outcome="aborted"), txn(2, r(0, "x", X1))],
        {(0, "x"): INITIAL, (1, "y"): INITIAL},
        STAMPED + ("monotonic_atomic_view", "read_committed"), ()),
    "intermediate read": (
        [txn(1, w(1, 0, "x", INITIAL), w(1, 0, "x", X1, 1)), txn(2, r(0, "x", X1))],
        {(0, "x"): "init t1.0 t1.1", (1, "y"): INITIAL},
        STAMPED + ("monotonic_atomic_view", "read_committed"), ()),
    "stale read after the writer returned": (
        [txn(1, w(1, 0, "x", INITIAL), start=0, end=10), txn(2, r(0, "x", INITIAL), start=20, end=30)],
        {(0, "x"): X1, (1, "y"): INITIAL},
        ("strict_serializable",), ("serializable", "snapshot")),
    "serial increments": (
        [txn(1, w(1, 0, "x", INITIAL), r(1, "y", INITIAL)), txn(2, w(2, 0, "x", X1), w(2, 1, "y", INITIAL, 1))],
        {(0, "x"): "init t1.0 t2.0", (1, "y"): "init t2.1"},
        (), STAMPED + ("monotonic_atomic_view", "read_committed")),
}


@pytest.mark.parametrize("name", list(HISTORIES))
def test_checker_verdicts_on_hand_made_histories(name):
    txns, finals, reported, allowed = HISTORIES[name]
    for level in reported + allowed:
        sharing = "partitioned" if level == "read_committed" else "locked"
        findings = check(txns, finals, level, sharing)
        assert bool(findings) == (level in reported), (level, [str(f) for f in findings])


def test_checker_models_partial_publication():
    # The group published store 0 and was refused at store 1: under
    # 'partitioned' sharing the landed write is a committed version a
    # later read may see; under 'locked' sharing nothing may have landed.
    txns = [txn(1, w(1, 0, "x", INITIAL), w(1, 1, "y", INITIAL, 1), outcome="partial"),
            txn(2, r(0, "x", X1))]
    finals = {(0, "x"): X1, (1, "y"): INITIAL}
    assert check(txns, finals, "serializable", "partitioned") == []
    assert [f.kind for f in check(txns, finals, "serializable", "locked")] == ["aborted write published"]
    # A later participant published while an earlier one did not.
    finals = {(0, "x"): INITIAL, (1, "y"): Y1}
    assert "partial commit out of order" in [f.kind for f in check(txns[:1], finals, "serializable",
                                                                     "partitioned")]


def test_checker_refuses_unwatched_writes_where_reads_are_not_validated():
    history = [Txn(1, [Op("read", 0, "x", INITIAL), Op("write", 0, "x", X1)])]
    with pytest.raises(ValueError, match="unwatched"):
        check(history, {(0, "x"): X1}, "monotonic_atomic_view", "locked")
