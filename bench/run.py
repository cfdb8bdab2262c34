"""Speed and memory of vellumkeep's hash stores against dict and set.

Every figure comes from one run on one machine, so the ratios compare like
with like. Run with `make bench` (or `python bench/run.py [--quick]`).

Point operations are timed as Python loops over the same keys for both
sides, so a ratio includes the interpreter's own loop cost on both sides.
Keys are random (ints, or strings for the str rows); lookups and deletions
go through a separately shuffled copy, so neither side reads its memory in
insertion order. The two sides of every ratio are timed in one
timing.race (alternating, on CPU time); the thread tables use a wall clock
(timing.alternate), since CPU time of one thread cannot time several.
"""

import argparse
import functools
import random
import sqlite3
import subprocess
import sys
import threading
import time

import vellumkeep
import timing
from timing import alternate, machine_line, race, random_ints, random_strs, shuffled_copy

SIZES = (10**3, 10**5, 10**6)
LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
THREADS = (1, 2, 4, 8)
GIL = getattr(sys, "_is_gil_enabled", lambda: True)()


def make_keys(kind, n):
    return random_ints(n) if kind == "int" else random_strs(n)


def store_over_builtin(store, builtin):
    """Time ratio store / builtin of two bodies (or (body, setup) pairs)
    timed in one race."""
    t = race({"store": store, "builtin": builtin})
    return t["store"] / t["builtin"]


def updated(c, items):
    """c after c.update(items): returning it keeps its freeing out of the timing."""
    c.update(items)
    return c


def point_ops(kind, n, options=None):
    """[(op, time ratio store / builtin)] for n random keys of `kind`."""
    keys = make_keys(kind, n)
    order = shuffled_copy(keys)
    key_type = int if kind == "int" else str
    level = options or {}
    pairs = [(k, i) for i, k in enumerate(keys)]
    new_map = lambda: vellumkeep.HashMap(key=key_type, **level)
    new_set = lambda: vellumkeep.HashSet(key=key_type, **level)

    def fresh_map():
        m = new_map()
        m.update(pairs)
        return m

    def put_all(c):
        for k in keys:
            c[k] = 1
        return c

    def get_all(c):
        for k in order:
            c[k]

    def contains_all(c):
        for k in order:
            k in c

    def del_all(c):
        for k in order:
            del c[k]
        return c

    def add_all(c):
        for k in keys:
            c.add(k)
        return c

    d, m = dict(pairs), fresh_map()
    ps, hs = set(keys), new_set()
    hs.update(keys)
    rows = [
        ("set", store_over_builtin(lambda: put_all(new_map()), lambda: put_all({}))),
        ("get", store_over_builtin(lambda: get_all(m), lambda: get_all(d))),
        ("contains", store_over_builtin(lambda: contains_all(m), lambda: contains_all(d))),
        ("delete", store_over_builtin((del_all, fresh_map), (del_all, lambda: dict(pairs)))),
        ("update", store_over_builtin(lambda: updated(new_map(), pairs), lambda: updated({}, pairs))),
        ("set.add", store_over_builtin(lambda: add_all(new_set()), lambda: add_all(set()))),
        ("set.contains", store_over_builtin(lambda: contains_all(hs), lambda: contains_all(ps))),
        ("set.update", store_over_builtin(lambda: updated(new_set(), keys), lambda: updated(set(), keys))),
    ]
    return rows


def scalar_and_object_get(n):
    """Seconds per get of a scalar map, an 'object' map and a dict, in one
    race. Both maps keep the interpreter lock: the scalar map runs the
    engine's non-blocking read, with no operation guard (it holds no
    objects), and builds a new int from its stored copy; the object map runs
    the blocking read directly, pinning its operation guard, and hands back
    the object it holds (a reference taken for the copy, then released
    through the guard). So the gap is guard and reference traffic against
    building an int."""
    keys = random_ints(n)
    order = shuffled_copy(keys)
    scalar = vellumkeep.HashMap(key=int)
    held = vellumkeep.HashMap(key=int, value="object")
    scalar.update((k, k) for k in keys)
    held.update((k, k) for k in keys)
    d = {k: k for k in keys}

    def loop(c):
        def run():
            for k in order:
                c[k]
        return run

    t = race({"scalar": loop(scalar), "object": loop(held), "dict": loop(d)})
    return t["scalar"] / n, t["object"] / n, t["dict"] / n


MEMORY_CHILD = r"""
import os, random, sys
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
what, n = sys.argv[1], int(sys.argv[2])
import vellumkeep
peers = {'SortedDict': 'sortedcontainers', 'pysorteddict': 'pysorteddict'}
if what in peers:
    SortedDict = __import__(peers[what]).SortedDict
make = {'dict': dict, 'set': set,
        'HashMap': lambda: vellumkeep.HashMap(key=int), 'HashSet': lambda: vellumkeep.HashSet(key=int),
        'SortedMap': lambda: vellumkeep.SortedMap(key=int),
        'SortedSet': lambda: vellumkeep.SortedSet(key=int),
        'SortedDict': lambda: SortedDict(), 'pysorteddict': lambda: SortedDict()}[what]
rng = random.Random(7)
before = rss()
c = make()
if hasattr(c, 'add'):
    for _ in range(n): c.add(rng.getrandbits(62))
else:
    for _ in range(n):
        k = rng.getrandbits(62)
        c[k] = k + 1
print((rss() - before) / len(c))
"""


def bytes_per_entry(what, n):
    """RSS growth per entry of a fresh process filling `what` with n random
    int keys (maps: to a distinct int value each). The key and value objects
    are made inside the measured span, so a container that keeps them pays
    for them, and one that copies them in does not."""
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, what, str(n)],
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


@functools.cache
def thread_keys(span):
    """span random int keys in ascending order, so that a thread's own range
    of them is contiguous in key order."""
    return sorted(random_ints(span, seed=13))


def thread_throughput(threads, ops_per_thread, make=None, disjoint=False, writes_only=False,
                      put_every=4, span=100_000, deadline=120.0):
    """Ops/s, on a wall clock, of `threads` threads on one shared store (a
    scalar HashMap unless `make` builds another) filled with span random
    keys: gets of keys drawn at random, with every `put_every`-th operation
    an assignment (3:1 by default); with `disjoint`, each thread keeps to
    its own contiguous range of the keys in key order; with `writes_only`,
    every operation is an assignment.

    The workers are joined with a deadline: a worker that fails, or a run
    still going after `deadline` seconds, raises RuntimeError rather than
    hanging the benchmark or reporting a rate from fewer threads."""
    pool_keys = thread_keys(span)
    store = make() if make else vellumkeep.HashMap(key=int)
    store.update((k, k) for k in pool_keys)
    every = 1 if writes_only else put_every
    barrier = threading.Barrier(threads + 1, timeout=deadline)
    spans = []
    errors = []

    def work(seed):
        try:
            rnd = random.Random(seed)
            lo, hi = (seed * span // threads, (seed + 1) * span // threads) if disjoint else (0, span)
            keys = [pool_keys[rnd.randrange(lo, hi)] for _ in range(ops_per_thread)]
            get = store.get
            barrier.wait()
            # Each thread times itself: a clock read by the main thread after
            # the barrier can come late, once the workers already hold the
            # interpreter lock.
            t0 = time.perf_counter()
            for i, k in enumerate(keys):
                if i % every:
                    get(k)
                else:
                    store[k] = i
            spans.append((t0, time.perf_counter()))
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)
            barrier.abort()

    pool = [threading.Thread(target=work, args=(s,), daemon=True) for s in range(threads)]
    give_up = time.monotonic() + deadline
    for t in pool:
        t.start()
    try:
        barrier.wait()
    except threading.BrokenBarrierError:
        pass
    for t in pool:
        t.join(max(0.0, give_up - time.monotonic()))
    if errors:
        raise RuntimeError(f"a worker of {threads} failed") from errors[0]
    if any(t.is_alive() for t in pool) or len(spans) != threads:
        raise RuntimeError(f"{threads} threads did not finish within {deadline:.0f} s")
    elapsed = max(end for _, end in spans) - min(start for start, _ in spans)
    return threads * ops_per_thread / elapsed


def disjoint_caption():
    """What the disjoint-key rows show on this build."""
    if GIL:
        return ("with the interpreter lock (this build) one thread runs at a time, so a gain "
                "on disjoint keys comes from cache locality (each thread's core keeps its own "
                "range warm), not from parallelism")
    return "free-threaded build: the threads run in parallel"


def transactions_vs_sqlite(count, options=None):
    """Seconds per transaction of `puts` writes of random int keys over
    `stores` stores, as vellumkeep transactions and as sqlite3 ':memory:'
    transactions (one commit each), timed in one race. Rows: (stores, puts,
    vellumkeep, sqlite3)."""
    level = options or {}
    rows = []
    for n_stores in (1, 2):
        for puts in (1, 10):
            # sqlite's INTEGER PRIMARY KEY is signed 64-bit: random 62-bit keys fit.
            keys = random_ints(count * puts)
            stores = [vellumkeep.HashMap(key=int, **level) for _ in range(n_stores)]

            def run_store():
                for t in range(count):
                    with vellumkeep.transaction(*stores) as views:
                        for i in range(puts):
                            views[i % n_stores][keys[t * puts + i]] = i

            db = sqlite3.connect(":memory:", isolation_level=None)
            tables = [f"t{j}" for j in range(n_stores)]
            for name in tables:
                db.execute(f"CREATE TABLE {name} (k INTEGER PRIMARY KEY, v INTEGER)")
            inserts = [f"INSERT OR REPLACE INTO {name} VALUES (?, ?)" for name in tables]

            def run_sqlite():
                for t in range(count):
                    db.execute("BEGIN")
                    for i in range(puts):
                        db.execute(inserts[i % n_stores], (keys[t * puts + i], i))
                    db.execute("COMMIT")

            t = race({"vellumkeep": run_store, "sqlite3": run_sqlite})
            rows.append((n_stores, puts, t["vellumkeep"] / count, t["sqlite3"] / count))
            db.close()
    return rows


def point_table(sizes):
    print("\nPoint and batch operations, random keys (lookups and deletions in another "
          "shuffled order): time ratio store / builtin (lower is better)")
    print(f"{'op':<14}{'keys':<6}" + "".join(f"{n:>12,}" for n in sizes))
    for kind in ("int", "str"):
        table = {}
        for n in sizes:
            for op, ratio in point_ops(kind, n):
                table.setdefault(op, []).append(ratio)
        for op, ratios in table.items():
            print(f"{op:<14}{kind:<6}" + "".join(f"{r:>12.2f}" for r in ratios))


def level_table(n):
    print(f"\nBy isolation level and sharing, {n:,} random int keys: time ratio store / builtin")
    ops = None
    for sharing in SHARINGS:
        for level in LEVELS:
            label = f"{level}/{sharing}"
            options = {"isolation": level, "sharing": sharing}
            try:
                vellumkeep.HashMap(key=int, **options)
            except ValueError:
                print(f"  {label}: not in this build")
                continue
            rows = point_ops("int", n, options)
            if ops is None:
                ops = [op for op, _ in rows]
                print(f"  {'':<34}" + "".join(f"{op:>13}" for op in ops))
            print(f"  {label:<34}" + "".join(f"{ratio:>13.2f}" for _, ratio in rows))


def get_table(n):
    t_scalar, t_held, t_dict = scalar_and_object_get(n)
    print(f"\nget of {n:,} random int keys, ns per call: both maps keep the interpreter lock, so "
          "the gap is the object map's guard pin and reference traffic against the scalar map "
          "building a new int")
    print(f"  scalar map (non-blocking read, no guard, new int):   {t_scalar * 1e9:8.1f}")
    print(f"  object map (blocking read, guard pinned, held ref):  {t_held * 1e9:8.1f}")
    print(f"  dict:                                                {t_dict * 1e9:8.1f}")


def sqlite_table(count):
    print("\nTransactions against sqlite3 ':memory:' (one commit each), random int keys, "
          "microseconds per transaction")
    print(f"  {'isolation/sharing':<34}{'stores':>7}{'puts':>6}{'vellumkeep':>12}{'sqlite3':>10}   sqlite3/vellumkeep")
    for options in ({"isolation": "snapshot"}, {"isolation": "serializable"},
                    {"isolation": "serializable", "sharing": "partitioned"},
                    {"isolation": "monotonic_atomic_view"}):
        label = f"{options['isolation']}/{options.get('sharing', 'locked')}"
        for stores, puts, t_store, t_sql in transactions_vs_sqlite(count, options):
            print(f"  {label:<34}{stores:>7}{puts:>6}{t_store * 1e6:>12.2f}{t_sql * 1e6:>10.2f}"
                  f"   x{t_sql / t_store:.1f}")


def memory_table(n):
    print(f"\nMemory, bytes per int-to-int entry (RSS growth, {n:,} random keys; dict and set "
          "count the key and value objects they keep)")
    for what in ("dict", "HashMap", "set", "HashSet"):
        print(f"  {what:<8} {bytes_per_entry(what, n):8.1f}")


def throughput_table(ops, repeat):
    print(f"\nThroughput, mixed get/set (3:1), {ops:,} ops per thread: ops/s on a wall clock "
          f"(CPU time of one thread cannot time several), best of {repeat} runs alternated "
          "across thread counts, and ratio to one thread. Disjoint keys: "
          + disjoint_caption())
    rows = (
        ("HashMap, shared keys", None, False),
        ("dict, shared keys", dict, False),
        ("HashMap, disjoint keys", None, True),
        ("dict, disjoint keys", dict, True),
    )
    for label, make, disjoint in rows:
        print(f"  {label}")
        rates = alternate({t: functools.partial(thread_throughput, t, ops, make, disjoint)
                           for t in THREADS}, repeat)
        for threads in THREADS:
            print(f"    {threads} thread(s): {rates[threads]:14,.0f}   x{rates[threads] / rates[1]:.2f}")


def writers_table(ops, repeat):
    for cls in (vellumkeep.HashMap, vellumkeep.SortedMap):
        print(f"\nDisjoint-key writers, partitioned against locked scalar {cls.__name__}: ops/s on "
              f"a wall clock, best of {repeat} runs alternated across sharing and thread count; "
              + disjoint_caption())
        for level in ("monotonic_atomic_view", "snapshot", "strict_serializable"):
            makers = {sharing: functools.partial(cls, key=int, isolation=level, sharing=sharing)
                      for sharing in SHARINGS}
            try:
                for make in makers.values():
                    make()
            except ValueError:
                print(f"  {level}: not in this build")
                continue
            rates = alternate({(sharing, t): functools.partial(thread_throughput, t, ops, make, True, True)
                               for sharing, make in makers.items() for t in THREADS}, repeat)
            print(f"  {level:<34}{'locked':>14}{'partitioned':>14}   partitioned/locked")
            for t in THREADS:
                locked, partitioned = rates[("locked", t)], rates[("partitioned", t)]
                print(f"    {t} thread(s){'':<21}{locked:14,.0f}{partitioned:14,.0f}"
                      f"   x{partitioned / locked:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, one repetition and short timings, for a smoke run")
    args = ap.parse_args()
    sizes = SIZES[:2] if args.quick else SIZES
    if args.quick:
        timing.smoke()
    repeat = timing.REPEAT
    print(machine_line())
    point_table(sizes)
    n = 10**4 if args.quick else 10**5
    level_table(n)
    get_table(n)
    sqlite_table(2_000 if args.quick else 20_000)
    memory_table(10**5 if args.quick else 10**6)
    ops = 50_000 if args.quick else 200_000
    throughput_table(ops, repeat)
    writers_table(ops, repeat)


if __name__ == "__main__":
    main()
