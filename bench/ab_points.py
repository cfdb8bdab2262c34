"""Point operations of this build against a baseline build, both loaded in
one process: the A/B a change to a hot path is checked with.

Per store family (type, level, sharing, value mode) and operation, the two
builds' stores hold the same random keys, and each timing runs one call per
key in an order other than insertion's. The contenders alternate within
every repetition (timing.race, thread CPU time, best of REPEAT timings of
at least 50 ms), and the ratio is current / baseline.

--beside runs the timings beside other threads, as users do: per build one
thread that keeps writing its own store of the family, and two threads that
run pure Python. Thread CPU time leaves out the time the timed thread
waits for the interpreter lock, so the figure is the calls' own work in
that company.

    .venv-release/bin/python bench/ab_points.py --baseline DIR [--beside]

--baseline takes the .so, the directory holding it, or a worktree whose
.venv holds it (snapshot_cut.py says how to make one). --quick is a smoke
run whose figures are not to be quoted.
"""

import argparse
import threading

import timing
import vellumkeep
from snapshot_cut import load_baseline

N = 20_000
FAMILIES = [
    ("HashMap", "monotonic_atomic_view", "locked", "scalar"),
    ("HashMap", "snapshot", "locked", "scalar"),
    ("HashMap", "snapshot", "partitioned", "object"),
    ("HashSet", "snapshot", "locked", None),
    ("SortedMap", "monotonic_atomic_view", "locked", "scalar"),
    ("SortedMap", "snapshot", "locked", "object"),
    ("SortedMap", "monotonic_atomic_view", "partitioned", "scalar"),
    ("SortedSet", "monotonic_atomic_view", "locked", None),
    ("SortedSet", "snapshot", "partitioned", None),
]


def make(vk, kind, level, sharing, mode):
    kw = dict(key=int, isolation=level, sharing=sharing)
    if mode is not None:
        kw["value"] = mode
    return getattr(vk, kind)(**kw)


def operations(vk, family, keys, order):
    """{operation: body} over a filled store of the family in build vk."""
    kind, *_ = family
    s = make(vk, *family)
    is_map = kind.endswith("Map")
    if is_map:
        s.update({k: k for k in keys})
    else:
        s.update(keys)
    ops = {}
    if is_map:
        def get():
            g = s.get
            for k in order:
                g(k)

        def put():
            for k in order:
                s[k] = 1

        ops["get"], ops["m[k] = v"] = get, put
    else:
        def add():
            a = s.add
            for k in order:
                a(k)

        ops["add present"] = add

    def contains():
        for k in order:
            k in s

    def erase_insert():
        if is_map:
            p = s.pop
            for k in order[:2000]:
                s[k] = p(k)
        else:
            d, a = s.discard, s.add
            for k in order[:2000]:
                d(k)
                a(k)

    ops["in"], ops["pop + put"] = contains, erase_insert
    if kind.startswith("Sorted"):
        ops["iterate"] = lambda: sum(1 for _ in s)

    def txn_get():
        t = vk.transaction(s)
        (p,) = t.begin()
        for k in order[:2000]:
            k in p
        del t, p

    ops["txn reads"] = txn_get
    return s, ops


def start_company(vk, family, keys, stop):
    """A writer of its own store of the family in build vk, and two pure
    Python threads."""
    kind = family[0]
    s = make(vk, *family)

    def writer():
        i = 0
        while not stop.is_set():
            k = keys[i % len(keys)]
            if kind.endswith("Map"):
                s[k] = i
            elif i & 1:
                s.discard(k)
            else:
                s.add(k)
            i += 1

    def python():
        x = 0
        while not stop.is_set():
            x = (x * 31 + 7) % 1000003

    threads = [threading.Thread(target=writer, daemon=True)]
    threads += [threading.Thread(target=python, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    return threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True, help="the baseline build's .so, its directory or worktree")
    ap.add_argument("--beside", action="store_true", help="beside a writer and two pure Python threads per build")
    ap.add_argument("--quick", action="store_true", help="a smoke run; figures not to be quoted")
    args = ap.parse_args()
    print(timing.machine_line())
    base = load_baseline(args.baseline)
    n = N
    if args.quick:
        timing.smoke()
        n = 2_000
    keys = timing.random_ints(n)
    order = timing.shuffled_copy(keys, 5)
    builds = {"current": vellumkeep, "baseline": base}
    print(f"{n} keys{', beside writers and pure Python threads' if args.beside else ''}; "
          f"ns per call, ratio current / baseline")
    print(f"{'family':48} {'operation':12} {'current':>9} {'baseline':>9} {'ratio':>6}")
    worst = 0.0
    for family in FAMILIES:
        stop = threading.Event()
        company = []
        made = {}
        for name, vk in builds.items():
            made[name] = operations(vk, family, keys, order)
            if args.beside:
                company += start_company(vk, family, keys, stop)
        try:
            for op in made["current"][1]:
                best = timing.race({name: made[name][1][op] for name in builds})
                # Per key: an iteration is timed whole and counted per key.
                calls = 2000 if op in ("pop + put", "txn reads") else len(keys)
                cur, bas = best["current"] / calls * 1e9, best["baseline"] / calls * 1e9
                worst = max(worst, cur / bas)
                label = "/".join(str(f) for f in family if f is not None)
                print(f"{label:48} {op:12} {cur:9.1f} {bas:9.1f} {cur / bas:6.2f}")
        finally:
            stop.set()
            for t in company:
                t.join()
    print(f"worst ratio {worst:.2f}")


if __name__ == "__main__":
    main()
