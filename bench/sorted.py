"""Speed of SortedMap and SortedSet beside the sorted containers Python
users reach for (sortedcontainers' SortedDict and SortedSet, pysorteddict's
SortedDict) and beside dict and set, in one run on one machine.

- The grid: at 10^3, 10^5 and 10^6 shuffled distinct int keys, insert,
  lookup, delete, iteration, a scan of 100 keys and popmin. Each figure is
  the best of a few runs of the same Python loop for every container, so a
  ratio includes the interpreter's loop cost on both sides.
- Threads: 1, 2, 4 and 8 threads on one SortedMap at every isolation level
  and sharing mode, beside a sortedcontainers.SortedDict behind one
  threading.Lock.
- Set algebra of two SortedSets beside set and sortedcontainers.SortedSet.
- The speed targets, each with its measured ratio.

Only the threads table starts threads; run.thread_throughput joins them
with a deadline. Run with `make bench` or `python bench/sorted.py [--quick]`.
"""

import argparse
import random
import sys
import threading
from functools import partial
from typing import Callable, NamedTuple

import vellumkeep
from run import LEVELS, SHARINGS, best_of, thread_throughput

try:
    import sortedcontainers
except ImportError:
    sortedcontainers = None
try:
    import pysorteddict
except ImportError:
    pysorteddict = None

SIZES = (10**3, 10**5, 10**6)
QUICK_SIZES = (10**3, 10**4)
OPS = ("insert", "lookup", "delete", "iteration", "scan100", "popmin")
SCAN_WIDTH = 100
SCANS = 2000
INSERT_TARGET = 0.5   # SortedMap / SortedDict at 10^6 keys
LOOKUP_TARGET = 1.25  # SortedMap / pysorteddict


class Peer(NamedTuple):
    """One container of the grid. `make` builds it empty; `scan(c)` gives a
    callable reading the SCAN_WIDTH entries from a start key on, `popmin(c)`
    one removing the least entry, each in the container's own idiom; None
    where the container has no such operation."""
    name: str
    make: Callable
    scan: Callable | None = None
    popmin: Callable | None = None


def bisect_slice(container, seq):
    """The sortedcontainers form of a window read: bisect, then a slice."""
    return lambda k: seq[(i := container.bisect_left(k)):i + SCAN_WIDTH]


def pysorteddict_popmin(d):
    # pysorteddict has no pop: read the first item of its view, then delete.
    items = d.items()

    def pop():
        k, v = items[0]
        del d[k]
        return k, v
    return pop


def map_peers():
    yield Peer("SortedMap", lambda: vellumkeep.SortedMap(key=int),
               lambda m: partial(m.scan, limit=SCAN_WIDTH), lambda m: m.popmin)
    if sortedcontainers is not None:
        yield Peer("SortedDict", sortedcontainers.SortedDict,
                   lambda d: bisect_slice(d, d.items()), lambda d: partial(d.popitem, 0))
    if pysorteddict is not None:
        # Its views index by position in linear time and it has no bisect,
        # so it has no window read by key: scan100 is n/a.
        yield Peer("pysorteddict", pysorteddict.SortedDict, None, pysorteddict_popmin)
    yield Peer("dict", dict)


def set_peers():
    yield Peer("SortedSet", lambda: vellumkeep.SortedSet(key=int),
               lambda s: partial(s.scan, limit=SCAN_WIDTH), lambda s: s.popmin)
    if sortedcontainers is not None:
        yield Peer("sc.SortedSet", sortedcontainers.SortedSet,
                   lambda s: bisect_slice(s, s), lambda s: partial(s.pop, 0))
    yield Peer("set", set)


# The point loops in each form's own syntax; each returns its container so
# that freeing it falls outside the timing.
def put_all(c, keys):
    for k in keys:
        c[k] = k
    return c


def get_all(c, keys):
    for k in keys:
        c[k]


def del_all(c, keys):
    for k in keys:
        del c[k]
    return c


def add_all(c, keys):
    for k in keys:
        c.add(k)
    return c


def contains_all(c, keys):
    for k in keys:
        k in c


def remove_all(c, keys):
    for k in keys:
        c.remove(k)
    return c


def walk(c):
    for _ in c:
        pass


def call_each(fn, args):
    for a in args:
        fn(a)


def call_times(fn, count):
    for _ in range(count):
        fn()


class Kind(NamedTuple):
    title: str
    peers: Callable
    insert: Callable
    lookup: Callable
    delete: Callable
    items: Callable  # keys -> what update() takes


MAPS = Kind("Maps", map_peers, put_all, get_all, del_all, lambda keys: [(k, k) for k in keys])
SETS = Kind("Sets", set_peers, add_all, contains_all, remove_all, list)


def time_ops(kind, peer, keys, starts, repeat):
    """Seconds per operation of each of OPS on `peer` (None: n/a); iteration
    is per key visited, scan100 per scan."""
    items = kind.items(keys)

    def filled():
        c = peer.make()
        c.update(items)
        return c

    n = len(keys)
    c = filled()
    got = {
        "insert": best_of(lambda: kind.insert(peer.make(), keys), repeat) / n,
        "lookup": best_of(lambda: kind.lookup(c, keys), repeat) / n,
        "delete": best_of(lambda d: kind.delete(d, keys), repeat, setup=filled) / n,
        "iteration": best_of(lambda: walk(c), repeat) / n,
        "scan100": None,
        "popmin": None,
    }
    if peer.scan is not None:
        got["scan100"] = best_of(lambda: call_each(peer.scan(c), starts), repeat) / len(starts)
    del c
    if peer.popmin is not None:
        got["popmin"] = best_of(lambda d: call_times(peer.popmin(d), n), repeat, setup=filled) / n
    return got


def cell(value, fmt, width):
    return f"{'n/a':>{width}}" if value is None else f"{value:>{width}{fmt}}"


def grid(kind, sizes, repeat):
    """Prints the kind's table per size; returns {size: {peer: {op: s}}}."""
    peers = list(kind.peers())
    ours, others = peers[0].name, [p.name for p in peers[1:]]
    print(f"\n{kind.title}: ns per operation (iteration: per key; scan100: per scan of "
          f"{SCAN_WIDTH} keys), then time ratio {ours} / peer (below 1: {ours} is faster)")
    results = {}
    for n in sizes:
        keys = list(range(n))
        random.Random(7).shuffle(keys)
        rnd = random.Random(3)
        starts = [rnd.randrange(n) for _ in range(SCANS)]
        got = {p.name: time_ops(kind, p, keys, starts, repeat) for p in peers}
        results[n] = got
        print(f"  {n:,} keys")
        print(f"    {'op':<10}" + "".join(f"{p.name:>13}" for p in peers)
              + "".join(f"{'/' + name:>14}" for name in others))
        for op in OPS:
            line = f"    {op:<10}"
            line += "".join(cell(None if got[p.name][op] is None else got[p.name][op] * 1e9, ".1f", 13)
                            for p in peers)
            for name in others:
                mine, theirs = got[ours][op], got[name][op]
                line += cell(None if mine is None or theirs is None else mine / theirs, ".2f", 14)
            print(line)
    return results


class LockedSortedDict:
    """sortedcontainers.SortedDict behind one threading.Lock: how a program
    shares a pure-Python sorted container between threads."""

    def __init__(self):
        self._d = sortedcontainers.SortedDict()
        self._lock = threading.Lock()

    def get(self, k):
        with self._lock:
            return self._d.get(k)

    def __setitem__(self, k, v):
        with self._lock:
            self._d[k] = v

    def update(self, pairs):
        with self._lock:
            self._d.update(pairs)


THREADS = (1, 2, 4, 8)
WORKLOADS = (
    ("80% get / 20% put, shared keys", {"put_every": 5}),
    ("writes only, disjoint keys per thread", {"disjoint": True, "writes_only": True}),
)


def threads_table(ops, span, repeat):
    stores = [(f"SortedMap {level}/{sharing}",
               partial(vellumkeep.SortedMap, key=int, isolation=level, sharing=sharing))
              for sharing in SHARINGS for level in LEVELS]
    peer = "SortedDict + Lock"
    print(f"\nThreads on one store ({span:,} int keys, {ops:,} ops per thread): ops/s, and for "
          f"SortedMap the ratio to {peer} at the same thread count (above 1: SortedMap is faster)")
    if sortedcontainers is None:
        print(f"  sortedcontainers is not installed: no {peer} row and no ratios")

    def rates(make, workload):
        # Thread scheduling varies a lot from run to run: best of a few.
        return [max(thread_throughput(t, ops, make, span=span, **workload) for _ in range(repeat))
                for t in THREADS]

    for title, workload in WORKLOADS:
        print(f"  {title}")
        print(f"    {'store':<46}" + "".join(f"{f'{t} thread' + 's' * (t > 1):>22}" for t in THREADS))
        base = None
        if sortedcontainers is not None:
            base = rates(LockedSortedDict, workload)
            print(f"    {peer:<46}" + "".join(f"{r:>22,.0f}" for r in base))
        for name, make in stores:
            got = rates(make, workload)
            print(f"    {name:<46}" + "".join(
                f"{r:>14,.0f}" + (f"  x{r / b:>5.2f}" if base else " " * 8)
                for r, b in zip(got, base or got)))


# Two-set algebra: two sets of ALGEBRA_SIZE members overlapping by half.
ALGEBRA_SIZE = 10**5


def algebra_table(size, repeat):
    rows = [("SortedSet", lambda: vellumkeep.SortedSet(key=int)), ("set", set)]
    if sortedcontainers is not None:
        rows.append(("sc.SortedSet", sortedcontainers.SortedSet))
    keys = list(range(size * 3 // 2))
    random.Random(5).shuffle(keys)
    got = {}
    for name, make in rows:
        a, b = make(), make()
        a.update(keys[:size])
        b.update(keys[size // 2:])
        got[name] = {op: best_of(lambda: getattr(a, op)(b), repeat)
                     for op in ("union", "intersection", "difference", "isdisjoint")}
    print(f"\nSet algebra of two {size:,}-member sets (half shared): time ratio against set")
    print(f"    {'op':<14}" + "".join(f"{name:>14}" for name, _ in rows))
    for op in got["set"]:
        print(f"    {op:<14}" + "".join(f"{got[name][op] / got['set'][op]:>14.2f}" for name, _ in rows))


def targets(maps):
    """One line per target: the measured ratio and whether it is met."""
    def verdict(label, ratio, target):
        state = "met" if ratio <= target else "not met"
        print(f"  {label:<44}{ratio:>6.2f}   (target <= {target:.2f})  {state}")

    print("\nTargets (time ratio SortedMap / peer)")
    top = SIZES[-1]
    if sortedcontainers is None:
        print("  insert vs SortedDict: sortedcontainers is not installed")
    elif top not in maps:
        print(f"  insert at {top:,} keys vs SortedDict: not measured (--quick)")
    else:
        got = maps[top]
        verdict(f"insert at {top:,} keys vs SortedDict", got["SortedMap"]["insert"] / got["SortedDict"]["insert"],
                INSERT_TARGET)
    if pysorteddict is None:
        print("  lookup vs pysorteddict: pysorteddict is not installed")
        return
    for n, got in maps.items():
        verdict(f"lookup at {n:,} keys vs pysorteddict",
                got["SortedMap"]["lookup"] / got["pysorteddict"]["lookup"], LOOKUP_TARGET)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small sizes and one run each, for a smoke run")
    args = ap.parse_args()
    sizes = QUICK_SIZES if args.quick else SIZES
    repeat = 1 if args.quick else 3
    print(f"vellumkeep {vellumkeep.__version__}, Python {sys.version.split()[0]}, "
          f"free-threaded={not getattr(sys, '_is_gil_enabled', lambda: True)()}")
    for name, module in (("sortedcontainers", sortedcontainers), ("pysorteddict", pysorteddict)):
        if module is None:
            print(f"{name} is not installed: its columns are left out")
    maps = grid(MAPS, sizes, repeat)
    grid(SETS, sizes, repeat)
    if args.quick:
        threads_table(ops=10_000, span=10_000, repeat=1)
    else:
        threads_table(ops=100_000, span=100_000, repeat=repeat)
    algebra_table(10**4 if args.quick else ALGEBRA_SIZE, repeat)
    targets(maps)


if __name__ == "__main__":
    main()
