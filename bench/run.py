"""Speed and memory of vellumkeep's hash stores against dict and set.

Every figure comes from one run on one machine, so the ratios compare like
with like. Run with `make bench` (or `python bench/run.py [--quick]`).

Point operations are timed as Python loops over the same keys for both
sides, so a ratio includes the interpreter's own loop cost on both sides.
"""

import argparse
import gc
import os
import random
import sqlite3
import subprocess
import sys
import threading
import time

import vellumkeep

SIZES = (10**3, 10**5, 10**6)
LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")


def best_of(fn, repeat, setup=None):
    """Best time of `repeat` calls of fn, or of fn(setup()) with the setup
    left out of the timing. What fn returns is dropped after the clock is
    read, so a function that returns the container it built is not timed
    freeing it."""
    best = float("inf")
    for _ in range(repeat):
        arg = setup() if setup is not None else None
        gc.collect()
        t0 = time.perf_counter()
        result = fn() if setup is None else fn(arg)
        best = min(best, time.perf_counter() - t0)
        del result, arg
    return best


def make_keys(kind, n):
    ints = list(range(n))
    random.Random(7).shuffle(ints)
    if kind == "int":
        return ints
    return ["k%08d" % i for i in ints]


def point_ops(kind, n, repeat, options=None):
    keys = make_keys(kind, n)
    key_type = int if kind == "int" else str
    level = options or {}
    pairs = [(k, i) for i, k in enumerate(keys)]
    rows = []

    def fresh_map():
        m = vellumkeep.HashMap(key=key_type, **level)
        m.update(pairs)
        return m

    # set: assignment into an empty container
    def set_dict():
        d = {}
        for k in keys:
            d[k] = 1

    def set_map():
        m = vellumkeep.HashMap(key=key_type, **level)
        for k in keys:
            m[k] = 1

    rows.append(("set", best_of(set_map, repeat), best_of(set_dict, repeat)))

    d = dict(pairs)
    m = fresh_map()

    def get_dict():
        for k in keys:
            d[k]

    def get_map():
        for k in keys:
            m[k]

    rows.append(("get", best_of(get_map, repeat), best_of(get_dict, repeat)))

    def contains_dict():
        for k in keys:
            k in d

    def contains_map():
        for k in keys:
            k in m

    rows.append(("contains", best_of(contains_map, repeat), best_of(contains_dict, repeat)))

    def timed_delete(make):
        best = float("inf")
        for _ in range(repeat):
            c = make()
            gc.collect()
            t0 = time.perf_counter()
            for k in keys:
                del c[k]
            best = min(best, time.perf_counter() - t0)
        return best

    rows.append(("delete", timed_delete(fresh_map), timed_delete(lambda: dict(pairs))))

    def update_dict():
        {}.update(pairs)

    def update_map():
        vellumkeep.HashMap(key=key_type, **level).update(pairs)

    rows.append(("update", best_of(update_map, repeat), best_of(update_dict, repeat)))

    # sets
    def add_set():
        s = set()
        for k in keys:
            s.add(k)

    def add_hset():
        s = vellumkeep.HashSet(key=key_type, **level)
        for k in keys:
            s.add(k)

    rows.append(("set.add", best_of(add_hset, repeat), best_of(add_set, repeat)))
    ps = set(keys)
    hs = vellumkeep.HashSet(key=key_type, **level)
    hs.update(keys)

    def in_set():
        for k in keys:
            k in ps

    def in_hset():
        for k in keys:
            k in hs

    rows.append(("set.contains", best_of(in_hset, repeat), best_of(in_set, repeat)))

    def set_update():
        set().update(keys)

    def hset_update():
        vellumkeep.HashSet(key=key_type, **level).update(keys)

    rows.append(("set.update", best_of(hset_update, repeat), best_of(set_update, repeat)))
    return rows


def scalar_and_object_get(n, repeat):
    """get on a scalar map (interpreter lock released around the engine call)
    against the same get on an 'object' map (lock kept): the difference is
    what releasing and re-taking the lock costs per call."""
    keys = list(range(n))
    scalar = vellumkeep.HashMap(key=int)
    held = vellumkeep.HashMap(key=int, value="object")
    scalar.update((k, k) for k in keys)
    held.update((k, k) for k in keys)
    d = {k: k for k in keys}

    def loop(c):
        def run():
            for k in keys:
                c[k]
        return run

    t_scalar = best_of(loop(scalar), repeat)
    t_held = best_of(loop(held), repeat)
    t_dict = best_of(loop(d), repeat)
    return t_scalar, t_held, t_dict


MEMORY_CHILD = r"""
import os, sys
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
n = int(sys.argv[2]); what = sys.argv[1]
import vellumkeep
before = rss()
if what == 'dict':
    c = {}
    for i in range(n): c[i + 1000] = i + 1000
elif what == 'set':
    c = set()
    for i in range(n): c.add(i + 1000)
elif what == 'HashMap':
    c = vellumkeep.HashMap(key=int)
    for i in range(n): c[i + 1000] = i + 1000
else:
    c = vellumkeep.HashSet(key=int)
    for i in range(n): c.add(i + 1000)
print((rss() - before) / n)
"""


def bytes_per_entry(what, n):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, what, str(n)],
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


def thread_throughput(threads, ops_per_thread, make=None, disjoint=False, writes_only=False,
                      put_every=4, span=100_000, deadline=120.0):
    """Ops/s of `threads` threads on one shared store (a scalar HashMap
    unless `make` builds another) filled with keys 0..span-1: gets, with
    every `put_every`-th operation an assignment (3:1 by default); with
    `disjoint`, each thread keeps to its own range of keys; with
    `writes_only`, every operation is an assignment.

    The workers are joined with a deadline: a worker that fails, or a run
    still going after `deadline` seconds, raises RuntimeError rather than
    hanging the benchmark or reporting a rate from fewer threads."""
    store = make() if make else vellumkeep.HashMap(key=int)
    store.update((k, k) for k in range(span))
    every = 1 if writes_only else put_every
    barrier = threading.Barrier(threads + 1, timeout=deadline)
    spans = []
    errors = []

    def work(seed):
        try:
            rnd = random.Random(seed)
            if disjoint:
                lo = seed * span // threads
                hi = (seed + 1) * span // threads
                keys = [rnd.randrange(lo, hi) for _ in range(ops_per_thread)]
            else:
                keys = [rnd.randrange(span) for _ in range(ops_per_thread)]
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


def transactions_vs_sqlite(count, repeat, options=None):
    """Seconds per transaction of `puts` writes over `stores` stores, as
    vellumkeep transactions and as sqlite3 ':memory:' transactions (one
    commit each). Rows: (stores, puts, vellumkeep, sqlite3)."""
    level = options or {}
    rows = []
    for n_stores in (1, 2):
        for puts in (1, 10):
            stores = [vellumkeep.HashMap(key=int, **level) for _ in range(n_stores)]

            def run_store():
                for t in range(count):
                    with vellumkeep.transaction(*stores) as views:
                        for i in range(puts):
                            views[i % n_stores][t * puts + i] = i

            db = sqlite3.connect(":memory:", isolation_level=None)
            tables = [f"t{j}" for j in range(n_stores)]
            for name in tables:
                db.execute(f"CREATE TABLE {name} (k INTEGER PRIMARY KEY, v INTEGER)")
            inserts = [f"INSERT OR REPLACE INTO {name} VALUES (?, ?)" for name in tables]

            def run_sqlite():
                for t in range(count):
                    db.execute("BEGIN")
                    for i in range(puts):
                        db.execute(inserts[i % n_stores], (t * puts + i, i))
                    db.execute("COMMIT")

            rows.append((n_stores, puts, best_of(run_store, repeat) / count,
                         best_of(run_sqlite, repeat) / count))
            db.close()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, one repeat")
    args = ap.parse_args()
    sizes = SIZES[:2] if args.quick else SIZES
    repeat = 1 if args.quick else 3

    print(f"vellumkeep {vellumkeep.__version__}, Python {sys.version.split()[0]}, "
          f"free-threaded={not getattr(sys, '_is_gil_enabled', lambda: True)()}")
    print("\nPoint and batch operations: time ratio store / builtin (lower is better)")
    print(f"{'op':<14}{'keys':<6}" + "".join(f"{n:>12,}" for n in sizes))
    for kind in ("int", "str"):
        table = {}
        for n in sizes:
            for op, t_store, t_builtin in point_ops(kind, n, repeat):
                table.setdefault(op, []).append(t_store / t_builtin)
        for op, ratios in table.items():
            print(f"{op:<14}{kind:<6}" + "".join(f"{r:>12.2f}" for r in ratios))

    n = 10**5
    print(f"\nBy isolation level and sharing, {n:,} int keys: time ratio store / builtin")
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
            rows = point_ops("int", n, repeat, options)
            if ops is None:
                ops = [op for op, _, _ in rows]
                print(f"  {'':<34}" + "".join(f"{op:>13}" for op in ops))
            print(f"  {label:<34}" + "".join(f"{t_store / t_builtin:>13.2f}" for _, t_store, t_builtin in rows))

    t_scalar, t_held, t_dict = scalar_and_object_get(n, repeat)
    print("\nget of 10^5 int keys (ns per call)")
    print(f"  scalar map (try path, lock kept unless busy): {t_scalar / n * 1e9:8.1f}")
    print(f"  object map (lock kept):                       {t_held / n * 1e9:8.1f}")
    print(f"  dict:                                         {t_dict / n * 1e9:8.1f}")

    count = 2_000 if args.quick else 20_000
    print("\nTransactions against sqlite3 ':memory:' (one commit each), microseconds per transaction")
    print(f"  {'isolation/sharing':<34}{'stores':>7}{'puts':>6}{'vellumkeep':>12}{'sqlite3':>10}   sqlite3/vellumkeep")
    for options in ({"isolation": "snapshot"}, {"isolation": "serializable"},
                    {"isolation": "serializable", "sharing": "partitioned"},
                    {"isolation": "monotonic_atomic_view"}):
        label = f"{options['isolation']}/{options.get('sharing', 'locked')}"
        for stores, puts, t_store, t_sql in transactions_vs_sqlite(count, repeat, options):
            print(f"  {label:<34}{stores:>7}{puts:>6}{t_store * 1e6:>12.2f}{t_sql * 1e6:>10.2f}"
                  f"   x{t_sql / t_store:.1f}")

    print("\nMemory, bytes per int-to-int entry (RSS growth, 10^6 entries)")
    m = 10**6
    for what in ("dict", "HashMap", "set", "HashSet"):
        print(f"  {what:<8} {bytes_per_entry(what, m):8.1f}")

    print("\nThroughput, mixed get/set (3:1), ops/s and ratio to one thread")
    ops = 50_000 if args.quick else 200_000
    rows = (
        ("HashMap, shared keys", None, False),
        ("dict, shared keys", dict, False),
        ("HashMap, disjoint keys", None, True),
        ("dict, disjoint keys", dict, True),
    )
    for label, make, disjoint in rows:
        print(f"  {label}")
        base = None
        for threads in (1, 2, 4, 8):
            # Thread scheduling varies a lot from run to run: best of three.
            rate = max(thread_throughput(threads, ops, make, disjoint) for _ in range(repeat))
            base = base or rate
            print(f"    {threads} thread(s): {rate:14,.0f}   x{rate / base:.2f}")

    for cls in (vellumkeep.HashMap, vellumkeep.SortedMap):
        print(f"\nDisjoint-key writers, partitioned against locked scalar {cls.__name__} (ops/s)")
        for level in ("monotonic_atomic_view", "snapshot", "strict_serializable"):
            makers = {sharing: (lambda sharing=sharing: cls(key=int, isolation=level, sharing=sharing))
                      for sharing in SHARINGS}
            try:
                for make in makers.values():
                    make()
            except ValueError:
                print(f"  {level}: not in this build")
                continue
            print(f"  {level:<34}{'locked':>14}{'partitioned':>14}   partitioned/locked")
            for threads in (1, 2, 4, 8):
                rates = {sharing: max(thread_throughput(threads, ops, make, True, True)
                                      for _ in range(repeat)) for sharing, make in makers.items()}
                print(f"    {threads} thread(s){'':<21}{rates['locked']:14,.0f}"
                      f"{rates['partitioned']:14,.0f}   x{rates['partitioned'] / rates['locked']:.2f}")


if __name__ == "__main__":
    main()
