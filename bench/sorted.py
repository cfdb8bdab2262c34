"""Speed of SortedMap and SortedSet beside dict and set, and beside the
sorted containers Python users reach for (sortedcontainers' SortedDict and
SortedSet, pysorteddict's SortedDict), in one run on one machine.

Each figure is the best of a few runs of a Python loop over the same keys
for every container, so a ratio includes the interpreter's loop cost on
both sides. Run with `make bench` or `python bench/sorted.py [--quick]`.
"""

import argparse
import random
import sys

import vellumkeep
from run import best_of

try:
    import sortedcontainers
except ImportError:
    sortedcontainers = None
try:
    import pysorteddict
except ImportError:
    pysorteddict = None

SIZES = (10**3, 10**5, 10**6)


def maps():
    yield "SortedMap", lambda: vellumkeep.SortedMap(key=int)
    yield "dict", dict
    if sortedcontainers is not None:
        yield "sortedcontainers.SortedDict", sortedcontainers.SortedDict
    if pysorteddict is not None:
        yield "pysorteddict.SortedDict", pysorteddict.SortedDict


def sets():
    yield "SortedSet", lambda: vellumkeep.SortedSet(key=int)
    yield "set", set
    if sortedcontainers is not None:
        yield "sortedcontainers.SortedSet", sortedcontainers.SortedSet


def map_ops(make, keys, repeat):
    def put():
        m = make()
        for k in keys:
            m[k] = k

    m = make()
    for k in keys:
        m[k] = k

    def get():
        for k in keys:
            m[k]

    def contains():
        for k in keys:
            k in m

    def iterate():
        for _ in m:
            pass

    def delete():
        d = make()
        for k in keys:
            d[k] = k
        for k in keys:
            del d[k]

    return {"set": best_of(put, repeat), "get": best_of(get, repeat),
            "contains": best_of(contains, repeat), "iterate": best_of(iterate, repeat),
            "set+delete": best_of(delete, repeat)}


def set_ops(make, keys, repeat):
    def add():
        s = make()
        for k in keys:
            s.add(k)

    s = make()
    for k in keys:
        s.add(k)

    def contains():
        for k in keys:
            k in s

    def iterate():
        for _ in s:
            pass

    return {"add": best_of(add, repeat), "contains": best_of(contains, repeat),
            "iterate": best_of(iterate, repeat)}


# Window reads, pops and whole-batch updates: dict and set have no window
# reads or pops, so the base is sortedcontainers, read in its fastest form
# (bisect, then a slice). popmin empties a filled store; the fill is not
# timed.
SCAN_WIDTH = 100
SCANS = 2000


def range_ops(make, keys, repeat, is_map, peer):
    store = make()
    if is_map:
        store.update((k, k) for k in keys)
    else:
        store.update(keys)
    starts = [random.Random(3).randrange(len(keys)) for _ in range(SCANS)]
    if not peer:
        def scan():
            for k in starts:
                store.scan(k, k + SCAN_WIDTH)
    elif is_map:
        def scan():
            items = store.items()
            for k in starts:
                i = store.bisect_left(k)
                items[i:i + SCAN_WIDTH]
    else:
        def scan():
            for k in starts:
                i = store.bisect_left(k)
                store[i:i + SCAN_WIDTH]

    def fill():
        d = make()
        if is_map:
            d.update((k, k) for k in keys)
        else:
            d.update(keys)
        return d

    def popmin(d):
        if not peer:
            pop = d.popmin
        elif is_map:
            pop = lambda: d.popitem(0)  # noqa: E731
        else:
            pop = lambda: d.pop(0)  # noqa: E731
        for _ in keys:
            pop()

    return {f"scan {SCAN_WIDTH}": best_of(scan, repeat), "popmin": best_of(popmin, repeat, setup=fill),
            "update": best_of(fill, repeat)}


def range_table(sizes, repeat):
    if sortedcontainers is None:
        print("\nscan and popmin: sortedcontainers is not installed")
        return
    rows = [("SortedMap", lambda: vellumkeep.SortedMap(key=int), True, False),
            ("sortedcontainers.SortedDict", sortedcontainers.SortedDict, True, True),
            ("SortedSet", lambda: vellumkeep.SortedSet(key=int), False, False),
            ("sortedcontainers.SortedSet", sortedcontainers.SortedSet, False, True)]
    print(f"\nscan of {SCAN_WIDTH} keys ({SCANS} scans), popmin and update: time ratio against sortedcontainers")
    for n in sizes:
        keys = list(range(n))
        random.Random(7).shuffle(keys)
        got = {name: range_ops(make, keys, repeat, is_map, peer) for name, make, is_map, peer in rows}
        print(f"  {n:,} keys" + "".join(f"{name:>30}" for name, *_ in rows))
        for op in got["SortedMap"]:
            line = f"    {op:<12}"
            for name, _, is_map, _ in rows:
                base = got["sortedcontainers.SortedDict" if is_map else "sortedcontainers.SortedSet"][op]
                line += f"{got[name][op] / base:>30.2f}"
            print(line)


# Two-set algebra: two sets of ALGEBRA_SIZE members overlapping by half.
ALGEBRA_SIZE = 10**5


def algebra_table(repeat):
    rows = [("SortedSet", lambda: vellumkeep.SortedSet(key=int)), ("set", set)]
    if sortedcontainers is not None:
        rows.append(("sortedcontainers.SortedSet", sortedcontainers.SortedSet))
    keys = list(range(ALGEBRA_SIZE * 3 // 2))
    random.Random(5).shuffle(keys)
    got = {}
    for name, make in rows:
        a, b = make(), make()
        a.update(keys[:ALGEBRA_SIZE])
        b.update(keys[ALGEBRA_SIZE // 2:])
        got[name] = {op: best_of(lambda: getattr(a, op)(b), repeat)
                     for op in ("union", "intersection", "difference", "isdisjoint")}
    print(f"\nset algebra of two {ALGEBRA_SIZE:,}-member sets (half shared): time ratio against set")
    print("    " + " " * 12 + "".join(f"{name:>30}" for name, _ in rows))
    for op in got["set"]:
        print(f"    {op:<12}" + "".join(f"{got[name][op] / got['set'][op]:>30.2f}" for name, _ in rows))


def table(title, containers, ops, sizes, repeat):
    print(f"\n{title}: time ratio against {containers[1][0]} (lower is better)")
    for n in sizes:
        keys = list(range(n))
        random.Random(7).shuffle(keys)
        results = {name: ops(make, keys, repeat) for name, make in containers}
        base = results[containers[1][0]]
        names = [name for name, _ in containers]
        print(f"  {n:,} keys" + "".join(f"{name:>30}" for name in names))
        for op in base:
            print(f"    {op:<10}" + "".join(f"{results[name][op] / base[op]:>30.2f}" for name in names))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, one repeat")
    args = ap.parse_args()
    sizes = SIZES[:2] if args.quick else SIZES
    repeat = 1 if args.quick else 3
    try:
        vellumkeep.SortedMap(key=int)
    except ValueError:
        print("SortedMap is not in this build")
        return
    print(f"vellumkeep {vellumkeep.__version__}, Python {sys.version.split()[0]}")
    table("SortedMap", list(maps()), map_ops, sizes, repeat)
    table("SortedSet", list(sets()), set_ops, sizes, repeat)
    range_table(sizes, repeat)
    algebra_table(repeat)


if __name__ == "__main__":
    main()
