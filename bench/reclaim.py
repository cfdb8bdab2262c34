"""What old versions cost the stamped stores ('snapshot' and stricter), in
one run on one machine.

- Queue: a rising key added and the oldest removed (popmin, discard or a
  slice deletion) while short transactions overlap, so some reader is
  always open but each one ends. The cost per step of the fourth round of
  10,000 steps against the first: a store whose cost follows its history
  rather than its live keys grows here.
- Decay: 200,000 keys added and removed while one reader stays open, the
  reader ended, then 200,000 more steps. Then the empty store's walk, and
  what freeing it gives back beside a fresh store given only the later
  steps (engine memory: the C library's own count of its heap, plus the
  node chunks the engine maps itself, which a development build reports).
- Idle: the same under one reader, the reader ended, and nothing written
  after, for every stamped level: the store's resident memory beyond what
  the process held before it was made (after malloc_trim, so that only
  live memory counts), and the emptied store's walk.
- Point writes with no reader registered: overwrite and delete, 'snapshot'
  against the default level, HashMap and SortedMap.
- Commit overhead: a transaction over three stores writing five keys each,
  minus the same writes made directly, against the default level's.

Run with `python bench/reclaim.py [--quick]` (also part of `make bench`).
"""

import argparse
import collections
import ctypes
import ctypes.util
import gc
import os
import sys
import time

import timing
import vellumkeep as vk
from timing import machine_line, race, random_ints, shuffled_copy

STAMPED = ("snapshot", "serializable")
SHARINGS = ("locked", "partitioned")
ROUND_TARGET = 1.5
WALK_TARGET = 0.002
MEMORY_TARGET = 8 * 2**20
POINT_TARGET = 1.5
COMMIT_TARGET = 2.0


# --- queue -----------------------------------------------------------------------------


class Overlap:
    """Short transactions over `store` that overlap: a new one opens every
    `every` steps and the one opened `keep` openings earlier ends."""

    def __init__(self, store, every=50, keep=2):
        self.store, self.every, self.keep = store, every, keep
        self.open = collections.deque()

    def step(self, i):
        if i % self.every:
            return
        t = vk.transaction(self.store)
        (p,) = t.begin()
        p.get(0) if isinstance(self.store, (vk.HashMap, vk.SortedMap)) else 0 in p
        self.open.append((t, p))
        if len(self.open) > self.keep:
            self.open.popleft()

    def end(self):
        self.open.clear()


def removers(kind):
    """How a queue step removes its oldest key: name -> remove(store, oldest)."""
    out = {"discard": lambda s, k: s.discard(k)}
    if kind is vk.SortedSet:
        out["popmin"] = lambda s, k: s.popmin()
        out["slice"] = lambda s, k: s.__delitem__(slice(None, k + 1))
    return out


def queue_rounds(kind, isolation, sharing, remove, rounds, steps, runs):
    best = [float("inf")] * rounds
    for _ in range(runs):
        s = kind(key=int, isolation=isolation, sharing=sharing)
        overlap = Overlap(s)
        depth = 64
        for k in range(depth):
            s.add(k)
        k = depth
        gc.collect()
        for r in range(rounds):
            t0 = time.thread_time()
            for i in range(steps):
                overlap.step(i)
                s.add(k)
                remove(s, k - depth)
                k += 1
            best[r] = min(best[r], time.thread_time() - t0)
        overlap.end()
        del s
    return [b / steps for b in best]


def queue_table(rounds, steps, runs):
    print(f"\nQueue: cost per step, round {rounds} of {steps} steps against round 1 "
          f"(target <= {ROUND_TARGET}x)")
    print(f"{'store':10} {'isolation':13} {'sharing':12} {'removal':8} "
          f"{'round 1 us':>10} {'round %d us' % rounds:>10} {'ratio':>6}")
    results = []
    for kind in (vk.SortedSet, vk.HashSet):
        for isolation in STAMPED:
            for sharing in SHARINGS:
                for name, remove in removers(kind).items():
                    per = queue_rounds(kind, isolation, sharing, remove, rounds, steps, runs)
                    ratio = per[-1] / per[0]
                    results.append(ratio)
                    print(f"{kind.__name__:10} {isolation:13} {sharing:12} {name:8} "
                          f"{per[0] * 1e6:10.2f} {per[-1] * 1e6:10.2f} {ratio:6.2f}")
    return max(results)


# --- decay -----------------------------------------------------------------------------


class HeapCounter:
    """Bytes of engine memory: what the C library's allocator has handed out
    (mallinfo2), plus the node chunks the engine maps itself, which that
    count misses (vellumkeep._node_chunk_bytes, in builds with test hooks).
    None where the library has no mallinfo2."""

    def __init__(self):
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        fn = getattr(libc, "mallinfo2", None)

        class MallInfo2(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                         "fsmblks", "uordblks", "fordblks", "keepcost")]

        if fn is not None:
            fn.restype = MallInfo2
        self.fn = fn
        self.node_chunks = getattr(vk, "_node_chunk_bytes", None)

    def in_use(self):
        if self.fn is None:
            return None
        info = self.fn()
        nodes = self.node_chunks() if self.node_chunks is not None else 0
        return info.uordblks + info.hblkhd + nodes


def churn(s, start, n):
    for k in range(start, start + n):
        s.add(k)
        s.discard(k)


def freed_by_dropping(heap, make):
    """What dropping the store `make()` returns gives back to the heap."""
    s = make()
    gc.collect()
    before = heap.in_use()
    del s
    gc.collect()
    after = heap.in_use()
    return None if before is None else before - after


def decay_table(n):
    heap = HeapCounter()
    print(f"\nDecay: {n} keys added and removed under one open reader, the reader ended, "
          f"{n} more steps")
    if heap.node_chunks is None:
        print("  (no vellumkeep._node_chunk_bytes in this build: node chunks are not counted)")
    print(f"{'store':10} {'isolation':13} {'sharing':12} {'walk ms':>8} "
          f"{'freed MiB':>10} {'fresh MiB':>10} {'excess MiB':>10}")
    walks, excesses = [], []
    for kind in (vk.SortedSet, vk.HashSet):
        for isolation in STAMPED:
            for sharing in SHARINGS:
                def aged():
                    s = kind(key=int, isolation=isolation, sharing=sharing)
                    t = vk.transaction(s)
                    (p,) = t.begin()
                    0 in p
                    churn(s, 0, n)
                    del t, p
                    churn(s, n, n)
                    return s

                def fresh():
                    s = kind(key=int, isolation=isolation, sharing=sharing)
                    churn(s, n, n)
                    return s

                walk = None
                if kind is vk.SortedSet:
                    s = aged()
                    walk = race({"walk": lambda: list(s)})["walk"]
                    walks.append(walk)
                    del s
                freed = freed_by_dropping(heap, aged)
                base = freed_by_dropping(heap, fresh)
                excess = None if freed is None else freed - base
                if excess is not None:
                    excesses.append(excess)
                mib = lambda b: "n/a" if b is None else f"{b / 2**20:.2f}"
                print(f"{kind.__name__:10} {isolation:13} {sharing:12} "
                      f"{'-' if walk is None else f'{walk * 1e3:.3f}':>8} {mib(freed):>10} "
                      f"{mib(base):>10} {mib(excess):>10}")
    return max(walks), (max(excesses) if excesses else None)


# --- idle ------------------------------------------------------------------------------


class ResidentCounter:
    """The process's resident bytes once the C library has given back what
    it keeps free (malloc_trim), so that only live memory counts; None off
    Linux or without malloc_trim."""

    def __init__(self):
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        self.trim = getattr(libc, "malloc_trim", None)
        self.ok = self.trim is not None and os.path.exists("/proc/self/statm")

    def resident(self):
        if not self.ok:
            return None
        gc.collect()
        self.trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def idle_table(n):
    counter = ResidentCounter()
    print(f"\nIdle: {n} keys added and removed under one open reader, the reader ended, "
          f"nothing written after (targets: resident beyond before <= {MEMORY_TARGET >> 20} MiB, "
          f"walk <= {WALK_TARGET * 1e3:.0f} ms)")
    print(f"{'store':10} {'isolation':20} {'sharing':12} {'walk ms':>8} {'resident MiB':>12}")
    walks, excesses = [], []
    for kind in (vk.SortedSet, vk.HashSet):
        for isolation in STAMPED + ("strict_serializable",):
            for sharing in SHARINGS:
                before = counter.resident()
                s = kind(key=int, isolation=isolation, sharing=sharing)
                t = vk.transaction(s)
                (p,) = t.begin()
                0 in p
                churn(s, 0, n)
                del t, p
                after = counter.resident()
                excess = None if before is None else after - before
                if excess is not None:
                    excesses.append(excess)
                walk = None
                if kind is vk.SortedSet:
                    list(s)
                    walk = race({"walk": lambda: list(s)})["walk"]
                    walks.append(walk)
                del s
                print(f"{kind.__name__:10} {isolation:20} {sharing:12} "
                      f"{'-' if walk is None else f'{walk * 1e3:.3f}':>8} "
                      f"{'n/a' if excess is None else f'{excess / 2**20:.2f}':>12}")
    return max(walks), (max(excesses) if excesses else None)


# --- point writes ------------------------------------------------------------------------


def point_table(n):
    keys = random_ints(n)
    order = shuffled_copy(keys)
    print(f"\nPoint writes with no reader registered, {n} random int keys in shuffled order: "
          f"'snapshot' / default (target <= {POINT_TARGET}x)")
    print(f"{'store':10} {'sharing':12} {'overwrite':>10} {'delete':>8}")
    worst = 0.0
    for kind in (vk.HashMap, vk.SortedMap):
        for sharing in SHARINGS:
            def filled(isolation):
                def make():
                    m = kind(key=int, isolation=isolation, sharing=sharing)
                    m.update((k, 0) for k in keys)
                    return m
                return make

            def overwrite(m):
                for k in order:
                    m[k] = 1

            def delete(m):
                for k in order:
                    del m[k]

            stores = {iso: filled(iso)() for iso in ("monotonic_atomic_view", "snapshot")}
            w = race({iso: (lambda m=m: overwrite(m)) for iso, m in stores.items()})
            d = race({iso: (delete, filled(iso)) for iso in stores})
            rw = w["snapshot"] / w["monotonic_atomic_view"]
            rd = d["snapshot"] / d["monotonic_atomic_view"]
            worst = max(worst, rw, rd)
            print(f"{kind.__name__:10} {sharing:12} {rw:10.2f} {rd:8.2f}")
    return worst


# --- commit overhead ---------------------------------------------------------------------


def commit_table():
    keys = list(range(5))
    print("\nCommit overhead: a transaction over HashMap, SortedMap and HashSet writing 5 keys "
          "each, minus the same writes made directly (us)")
    print(f"{'isolation':22} {'sharing':12} {'overhead us':>11} {'/ default':>9}")
    worst = 0.0
    for sharing in SHARINGS:
        base = None
        for isolation in ("monotonic_atomic_view", "snapshot", "serializable",
                          "strict_serializable"):
            a = vk.HashMap(key=int, isolation=isolation, sharing=sharing)
            b = vk.SortedMap(key=int, isolation=isolation, sharing=sharing)
            c = vk.HashSet(key=int, isolation=isolation, sharing=sharing)

            def in_transaction():
                with vk.transaction(a, b, c) as (pa, pb, pc):
                    for k in keys:
                        pa[k] = k
                        pb[k] = k
                        pc.add(k)

            def direct():
                for k in keys:
                    a[k] = k
                    b[k] = k
                    c.add(k)

            t = race({"transaction": in_transaction, "direct": direct})
            overhead = t["transaction"] - t["direct"]
            if base is None:
                base = overhead
                print(f"{isolation:22} {sharing:12} {overhead * 1e6:11.2f} {'':>9}")
            else:
                worst = max(worst, overhead / base)
                print(f"{isolation:22} {sharing:12} {overhead * 1e6:11.2f} {overhead / base:9.2f}")
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="small sizes, one repetition and short timings, for a smoke run")
    args = parser.parse_args()
    if args.quick:
        timing.smoke()
    steps, runs, decay_n, point_n = (1000, 1, 5000, 2000) if args.quick else (10_000, 3, 200_000, 20_000)
    print(machine_line())
    rounds = queue_table(4, steps, runs)
    walk, excess = decay_table(decay_n)
    idle_walk, idle_excess = idle_table(decay_n)
    point = point_table(point_n)
    commit = commit_table()
    print("\nTargets")
    rows = [
        (f"queue: round 4 / round 1 <= {ROUND_TARGET}x (worst)", rounds, rounds <= ROUND_TARGET),
        (f"decay: empty store walk <= {WALK_TARGET * 1e3:.0f} ms (worst, ms)", walk * 1e3,
         walk <= WALK_TARGET),
        (f"decay: freed beyond a fresh store <= {MEMORY_TARGET >> 20} MiB (worst, MiB)",
         None if excess is None else excess / 2**20,
         None if excess is None else excess <= MEMORY_TARGET),
        (f"idle: empty store walk <= {WALK_TARGET * 1e3:.0f} ms (worst, ms)", idle_walk * 1e3,
         idle_walk <= WALK_TARGET),
        (f"idle: resident beyond before the store <= {MEMORY_TARGET >> 20} MiB (worst, MiB)",
         None if idle_excess is None else idle_excess / 2**20,
         None if idle_excess is None else idle_excess <= MEMORY_TARGET),
        (f"point writes, no reader: snapshot / default <= {POINT_TARGET}x (worst)", point,
         point <= POINT_TARGET),
        (f"commit overhead: stamped / default <= {COMMIT_TARGET}x (worst)", commit,
         commit <= COMMIT_TARGET),
    ]
    for text, figure, ok in rows:
        shown = "n/a" if figure is None else f"{figure:.2f}"
        verdict = "n/a" if ok is None else ("met" if ok else "NOT met")
        print(f"  {text:62} {shown:>8}  {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
