"""Speed of SortedMap and SortedSet beside the sorted containers Python
users reach for (sortedcontainers' SortedDict and SortedSet, pysorteddict's
SortedDict) and beside dict and set, in one run on one machine.

- The grid: at 10^3, 10^5 and 10^6 random int keys, insert, lookup,
  delete, iteration (and, for maps, the keys, values and items views), a
  scan of 100 keys and popmin. Lookups and deletions go through a
  separately shuffled copy of the keys, so no dict-backed peer reads its
  memory in insertion order. Each operation is one Python loop, the same for
  every container, and the containers of one row are timed in one
  timing.race, so a ratio includes the interpreter's loop cost on both
  sides.
- Str keys: iteration and views over 10^5 and 10^6 random strings, and
  update() of string pairs into an empty store beside SortedDict.update
  and a loop of m[k] = v.
- Partitioned against locked SortedMap: iteration and the 100-key scan.
- Threads: 1, 2, 4 and 8 threads on one SortedMap at every isolation level
  and sharing mode, beside a sortedcontainers.SortedDict behind one
  threading.Lock (wall clock, timing.alternate).
- Set algebra of two random SortedSets sharing half their members, beside
  set and sortedcontainers.SortedSet.
- Memory per entry against SortedDict, which pays for its key and value
  objects.
- The speed targets, each with its measured ratio. Walks are held to
  theirs at 10^5 keys (the largest size is reported beside them).

Only the threads table starts threads; run.thread_throughput joins them
with a deadline. Run with `make bench` or `python bench/sorted.py [--quick]`.
"""

import argparse
import threading
from functools import partial
from typing import Callable, NamedTuple

import timing
import vellumkeep
from run import (LEVELS, SHARINGS, THREADS, bytes_per_entry, disjoint_caption, thread_throughput,
                 updated)
from timing import alternate, machine_line, race, random_ints, random_strs, shuffled_copy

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
SCAN_WIDTH = 100
SCANS = 2000
ALGEBRA_SIZE = 10**5  # members of each of the two sets
UPDATE_SIZE = 10**5   # str pairs given to update()
VIEWS = ("iteration", "keys", "values", "items")


class Peer(NamedTuple):
    """One container of the grid. `make(key_type)` builds it empty;
    `scan(c)` gives a callable reading the SCAN_WIDTH entries from a start
    key on, `popmin(c)` one removing the least entry, each in the
    container's own idiom; None where the container has no such operation."""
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
    yield Peer("SortedMap", lambda key: vellumkeep.SortedMap(key=key),
               lambda m: partial(m.scan, limit=SCAN_WIDTH), lambda m: m.popmin)
    if sortedcontainers is not None:
        yield Peer("SortedDict", lambda key: sortedcontainers.SortedDict(),
                   lambda d: bisect_slice(d, d.items()), lambda d: partial(d.popitem, 0))
    if pysorteddict is not None:
        # Its views index by position in linear time and it has no bisect,
        # so it has no window read by key: scan100 is n/a.
        yield Peer("pysorteddict", lambda key: pysorteddict.SortedDict(), None, pysorteddict_popmin)
    yield Peer("dict", lambda key: {})


def set_peers():
    yield Peer("SortedSet", lambda key: vellumkeep.SortedSet(key=key),
               lambda s: partial(s.scan, limit=SCAN_WIDTH), lambda s: s.popmin)
    if sortedcontainers is not None:
        yield Peer("sc.SortedSet", lambda key: sortedcontainers.SortedSet(),
                   lambda s: bisect_slice(s, s), lambda s: partial(s.pop, 0))
    yield Peer("set", lambda key: set())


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


def walk(iterable):
    for _ in iterable:
        pass


def view_walks(c):
    """{form: body} walking c and its views, for the forms c has."""
    walks = {"iteration": lambda: walk(c)}
    for view in VIEWS[1:]:
        if hasattr(c, view):
            walks[view] = lambda view=view: walk(getattr(c, view)())
    return walks


def call_each(fn, args):
    for a in args:
        fn(a)


def call_times(fn, count):
    for _ in range(count):
        fn()


class Kind(NamedTuple):
    title: str
    peers: Callable
    ops: tuple
    insert: Callable
    lookup: Callable
    delete: Callable
    items: Callable  # keys -> what update() takes


MAPS = Kind("Maps", map_peers, ("insert", "lookup", "delete") + VIEWS + ("scan100", "popmin"),
            put_all, get_all, del_all, lambda keys: [(k, k) for k in keys])
SETS = Kind("Sets", set_peers, ("insert", "lookup", "delete", "iteration", "scan100", "popmin"),
            add_all, contains_all, remove_all, list)


def peer_bodies(kind, peer, keys, order, starts, c, filled):
    """{op: race contender} of one peer: c is its filled container, filled()
    makes another; an operation the peer lacks is left out."""
    bodies = {
        "insert": lambda: kind.insert(peer.make(int), keys),
        "lookup": lambda: kind.lookup(c, order),
        "delete": (lambda d: kind.delete(d, order), filled),
        **view_walks(c),
    }
    if peer.scan is not None:
        bodies["scan100"] = lambda: call_each(peer.scan(c), starts)
    if peer.popmin is not None:
        bodies["popmin"] = (lambda d: call_times(peer.popmin(d), len(keys)), filled)
    return bodies


def time_grid(kind, peers, keys, starts):
    """{peer: {op: seconds per operation}} (iteration and views: per key;
    scan100: per scan); the peers of one operation race each other."""
    items = kind.items(keys)
    order = shuffled_copy(keys)
    bodies = {}
    for p in peers:
        def filled(p=p):
            c = p.make(int)
            c.update(items)
            return c
        bodies[p.name] = peer_bodies(kind, p, keys, order, starts, filled(), filled)
    per = {"scan100": len(starts)}
    got = {p.name: {} for p in peers}
    for op in kind.ops:
        t = race({name: b[op] for name, b in bodies.items() if op in b})
        for name, seconds in t.items():
            got[name][op] = seconds / per.get(op, len(keys))
    return got


def cell(value, fmt, width):
    return f"{'n/a':>{width}}" if value is None else f"{value:>{width}{fmt}}"


def ratio_table(got, ops, peers, indent="    "):
    """Prints ns per operation of each peer, then the first peer's time
    ratio to each of the others."""
    ours, others = peers[0], peers[1:]
    print(f"{indent}{'op':<10}" + "".join(f"{p:>13}" for p in peers)
          + "".join(f"{'/' + p:>14}" for p in others))
    for op in ops:
        line = f"{indent}{op:<10}"
        line += "".join(cell(None if op not in got[p] else got[p][op] * 1e9, ".1f", 13) for p in peers)
        for p in others:
            both = op in got[ours] and op in got[p]
            line += cell(got[ours][op] / got[p][op] if both else None, ".2f", 14)
        print(line)


def grid(kind, sizes):
    """Prints the kind's table per size; returns {size: {peer: {op: s}}}."""
    peers = list(kind.peers())
    ours = peers[0].name
    print(f"\n{kind.title}, random int keys: ns per operation (iteration and views: per key; "
          f"scan100: per scan of {SCAN_WIDTH} keys), then time ratio {ours} / peer "
          f"(below 1: {ours} is faster)")
    results = {}
    for n in sizes:
        keys = random_ints(n)
        starts = shuffled_copy(keys, seed=3)[:SCANS]
        results[n] = time_grid(kind, peers, keys, starts)
        print(f"  {n:,} keys")
        ratio_table(results[n], kind.ops, [p.name for p in peers])
    return results


def str_table(walk_sizes, n_update):
    """Iteration and views over random str keys, at each of walk_sizes, and
    update() of n_update str pairs into an empty store beside the peers'
    update and a loop of m[k] = v. Returns {size or "update": {peer: {op: s}}}."""
    peers = list(map_peers())
    names = [p.name for p in peers]
    out = {}
    for n_walk in walk_sizes:
        keys = random_strs(n_walk)
        filled = {}
        for p in peers:
            filled[p.name] = p.make(str)
            filled[p.name].update((k, i) for i, k in enumerate(keys))
        got = {p.name: {} for p in peers}
        for form in VIEWS:
            t = race({name: view_walks(c)[form] for name, c in filled.items()})
            for name, seconds in t.items():
                got[name][form] = seconds / n_walk
        del filled
        print(f"\nStr keys (random, 12 characters): ns per key of iteration and views over "
              f"{n_walk:,} keys; then time ratio SortedMap / peer")
        ratio_table(got, VIEWS, names)
        out[n_walk] = got
    pairs = [(k, i) for i, k in enumerate(random_strs(n_update, seed=17))]
    contenders = {p.name: lambda p=p: updated(p.make(str), pairs) for p in peers}
    contenders["SortedMap loop"] = lambda: put_pairs(vellumkeep.SortedMap(key=str), pairs)
    t = race(contenders)
    got = {name: {"update": seconds / n_update} for name, seconds in t.items()}
    print(f"\nStr keys: ns per pair of update() with {n_update:,} pairs into an empty store; then "
          f"time ratio SortedMap / peer")
    ratio_table(got, ("update",), names)
    print(f"    {'SortedMap m[k] = v loop':<23}{got['SortedMap loop']['update'] * 1e9:>13.1f}"
          f"   update() / loop {got['SortedMap']['update'] / got['SortedMap loop']['update']:.2f}")
    out["update"] = got
    return out


def put_pairs(m, pairs):
    for k, v in pairs:
        m[k] = v
    return m


def sharing_table(n):
    """Partitioned / locked SortedMap time ratio of iteration and of the
    100-key scan at n random int keys, per isolation level; returns the
    worst {op: ratio}."""
    keys = random_ints(n)
    starts = shuffled_copy(keys, seed=3)[:SCANS]
    print(f"\nPartitioned against locked SortedMap, {n:,} random int keys: time ratio "
          f"partitioned / locked")
    print(f"    {'isolation':<24}{'iteration':>12}{'scan100':>12}")
    worst = {"iteration": 0.0, "scan100": 0.0}
    for level in LEVELS:
        stores = {}
        for sharing in SHARINGS:
            stores[sharing] = vellumkeep.SortedMap(key=int, isolation=level, sharing=sharing)
            stores[sharing].update((k, k) for k in keys)
        walks = race({sharing: lambda m=m: walk(m) for sharing, m in stores.items()})
        scans = race({sharing: lambda m=m: call_each(partial(m.scan, limit=SCAN_WIDTH), starts)
                      for sharing, m in stores.items()})
        row = {"iteration": walks["partitioned"] / walks["locked"],
               "scan100": scans["partitioned"] / scans["locked"]}
        for op, r in row.items():
            worst[op] = max(worst[op], r)
        print(f"    {level:<24}{row['iteration']:>12.2f}{row['scan100']:>12.2f}")
    return worst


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


WORKLOADS = (
    ("80% get / 20% put, shared keys", {"put_every": 5}),
    ("writes only, disjoint keys per thread", {"disjoint": True, "writes_only": True}),
)


def threads_table(ops, span, repeat):
    stores = [(f"SortedMap {level}/{sharing}",
               partial(vellumkeep.SortedMap, key=int, isolation=level, sharing=sharing))
              for sharing in SHARINGS for level in LEVELS]
    peer = "SortedDict + Lock"
    if sortedcontainers is not None:
        stores.insert(0, (peer, LockedSortedDict))
    print(f"\nThreads on one store ({span:,} random int keys, {ops:,} ops per thread): ops/s on a "
          f"wall clock (CPU time of one thread cannot time several), best of {repeat} runs "
          f"alternated across every store and thread count, and for SortedMap the ratio to "
          f"{peer} at the same thread count (above 1: SortedMap is faster)")
    if sortedcontainers is None:
        print(f"  sortedcontainers is not installed: no {peer} row and no ratios")

    for title, workload in WORKLOADS:
        print(f"  {title}" + (f": {disjoint_caption()}" if workload.get("disjoint") else ""))
        rates = alternate({(name, t): partial(thread_throughput, t, ops, make, span=span, **workload)
                           for name, make in stores for t in THREADS}, repeat)
        print(f"    {'store':<46}" + "".join(f"{f'{t} thread' + 's' * (t > 1):>22}" for t in THREADS))
        for name, _ in stores:
            line = f"    {name:<46}"
            for t in THREADS:
                r = rates[(name, t)]
                if name == peer or sortedcontainers is None:
                    line += f"{r:>22,.0f}"
                else:
                    line += f"{r:>14,.0f}  x{r / rates[(peer, t)]:>5.2f}"
            print(line)


def algebra_table(size):
    """Two random sets of `size` members sharing half of them: time ratio of
    each operation against set; returns {op: SortedSet / sc.SortedSet}."""
    rows = [("SortedSet", lambda: vellumkeep.SortedSet(key=int)), ("set", set)]
    if sortedcontainers is not None:
        rows.append(("sc.SortedSet", sortedcontainers.SortedSet))
    keys = random_ints(size * 3 // 2, seed=5)
    pairs = {}
    for name, make in rows:
        a, b = make(), make()
        a.update(keys[:size])
        b.update(keys[size // 2:])
        pairs[name] = (a, b)
    ops = ("union", "intersection", "difference", "isdisjoint")
    got = {op: race({name: lambda a=a, b=b: getattr(a, op)(b) for name, (a, b) in pairs.items()})
           for op in ops}
    print(f"\nSet algebra of two {size:,}-member random sets sharing half: time ratio against set")
    print(f"    {'op':<14}" + "".join(f"{name:>14}" for name, _ in rows))
    for op in ops:
        print(f"    {op:<14}" + "".join(f"{got[op][name] / got[op]['set']:>14.2f}" for name, _ in rows))
    if sortedcontainers is None:
        return {}
    return {op: got[op]["SortedSet"] / got[op]["sc.SortedSet"] for op in ops[:3]}


def memory_table(n):
    """Bytes per int-to-int entry of SortedMap and its peers; returns {name: bytes}."""
    names = ["SortedMap"] + ["SortedDict"] * (sortedcontainers is not None) \
        + ["pysorteddict"] * (pysorteddict is not None) + ["dict"]
    got = {name: bytes_per_entry(name, n) for name in names}
    print(f"\nMemory, bytes per int-to-int entry ({n:,} random keys, RSS growth of a fresh "
          f"process; the peers count the key and value objects they keep)")
    for name, b in got.items():
        print(f"    {name:<14}{b:>8.1f}")
    return got


def targets(maps, strs, sharing, algebra, memory, top):
    """One line per target: the measured ratio and whether it is met."""
    rows = []  # (label, ratio or None, bound or None, strict)
    sd = sortedcontainers is not None
    # Walks are held to their targets at 10^5 keys, where a peer's list is
    # in cache; the largest size is reported beside.
    walk_sizes = sorted(maps)[-2:]
    for n in walk_sizes:
        for form in VIEWS:
            label = f"{form} int keys at {n:,} vs SortedDict"
            rows.append((label, maps[n]["SortedMap"][form] / maps[n]["SortedDict"][form] if sd else None,
                         2.5 if n == walk_sizes[0] else None, False))
    str_sizes = sorted(k for k in strs if k != "update")
    for n in str_sizes:
        for form in VIEWS:
            label = f"{form} str keys at {n:,} vs SortedDict"
            got = strs[n]
            rows.append((label, got["SortedMap"][form] / got["SortedDict"][form] if sd else None,
                         4.0 if n == str_sizes[0] else None, False))
    for op, r in sharing.items():
        rows.append((f"{op} partitioned / locked (worst level)", r, 1.5, False))
    at_top = top in maps
    for peer, bound, strict, have in (("SortedDict", 2.0, False, sd),
                                      ("pysorteddict", 1.0, True, pysorteddict is not None)):
        got = maps[top] if at_top else None
        rows.append((f"lookup m[k] at {top:,} vs {peer}",
                     got["SortedMap"]["lookup"] / got[peer]["lookup"] if at_top and have else None,
                     bound, strict))
    rows.append((f"insert at {top:,} vs SortedDict",
                 maps[top]["SortedMap"]["insert"] / maps[top]["SortedDict"]["insert"] if at_top and sd
                 else None, 0.5, False))
    up = strs["update"]
    rows.append(("update() of str pairs vs SortedDict.update",
                 up["SortedMap"]["update"] / up["SortedDict"]["update"] if sd else None, 2.5, False))
    rows.append(("update() of str pairs vs m[k] = v loop",
                 up["SortedMap"]["update"] / up["SortedMap loop"]["update"], 1.0, False))
    for op, r in algebra.items():
        rows.append((f"SortedSet.{op} vs sc.SortedSet", r, None, False))
    rows.append(("memory per entry vs SortedDict",
                 memory["SortedMap"] / memory["SortedDict"] if sd else None, 1.0, False))

    print("\nTargets (time or memory ratio SortedMap / peer, from the figures above)")
    for label, ratio, bound, strict in rows:
        if ratio is None:
            print(f"  {label:<48}{'n/a':>6}   (not measured: peer missing or --quick)")
            continue
        if bound is None:
            print(f"  {label:<48}{ratio:>6.2f}   (reported)")
            continue
        met = ratio < bound if strict else ratio <= bound
        print(f"  {label:<48}{ratio:>6.2f}   (target {'<' if strict else '<='} {bound:.2f})  "
              f"{'met' if met else 'NOT met'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true",
                    help="small sizes, one repetition and short timings, for a smoke run")
    args = ap.parse_args()
    if args.quick:
        timing.smoke()
    sizes = QUICK_SIZES if args.quick else SIZES
    print(machine_line())
    for name, module in (("sortedcontainers", sortedcontainers), ("pysorteddict", pysorteddict)):
        if module is None:
            print(f"{name} is not installed: its columns are left out")
    maps = grid(MAPS, sizes)
    grid(SETS, sizes)
    small = 10**4 if args.quick else None
    strs = str_table((small,) if small else (UPDATE_SIZE, SIZES[-1]), small or UPDATE_SIZE)
    sharing = sharing_table(sizes[-1])
    if args.quick:
        threads_table(ops=10_000, span=10_000, repeat=1)
    else:
        threads_table(ops=100_000, span=100_000, repeat=timing.REPEAT)
    algebra = algebra_table(small or ALGEBRA_SIZE)
    memory = memory_table(small or SIZES[-1])
    targets(maps, strs, sharing, algebra, memory, SIZES[-1])


if __name__ == "__main__":
    main()
