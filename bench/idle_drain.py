"""What a transaction's methods cost beside threads that keep writing, while
readers come and go: this build against a baseline build, in one run.

The workload of one cell, on a 'snapshot' store of N random keys:
- three threads write random keys at store level;
- one thread opens a transaction, reads a key, sleeps 20 ms and drops it,
  in a loop: a reader that holds old versions, then ends;
- one thread makes one call of the cell's method at most every millisecond
  and times it:
  reset    reset() of a kept transaction that read a key;
  commit   commit() of a kept transaction that wrote a key and staged;
           a stage() or commit() that a writer's key refuses resets the
           transaction and the loop goes on (a refused commit is timed,
           the reset after it is not);
  close    dropping a transaction that read a key.
Stores: HashMap ('scalar' values), SortedMap ('object'), SortedSet.

With the interpreter lock (the usual build) the timed thread gets far
fewer calls than one a millisecond: the three writers hardly ever give the
lock up of their own accord, so each time the timed thread hands it over
(in its sleep, or in a method that releases it) it waits a switch interval
(5 ms) or more to run again. Tens of calls a second are what such a thread
gets, and the per-call figures include those waits: they are part of the
cost looked for. The table prints each cell's timed calls; below 100 a p99
is the slowest call.

The figures are wall-clock ones (time.perf_counter): the cost looked for
is waiting, for engine locks and for the interpreter lock, which CPU time
does not count. Each build runs in its own child process, the two taking
turns cell by cell in each of ROUNDS rounds, so a slow phase of the machine
falls on both. Per cell: the median and p99 of the timed calls, the
writers' writes per second, the fewest timed calls of a round and, for
commit, the refused stage() and commit() calls (median of the rounds); the
ratios current / baseline are the medians of the rounds' own ratios. A
round in which a cell made no timed call (a machine too busy for the short
--quick span) says so and counts in no figure. Goals: median <= 1.5x,
p99 <= 1.25x, writes/s >= 0.95x.

Making a baseline, a release build of an earlier commit (from the
checkout's root):

    git worktree add ../wt-baseline <commit> --detach
    python -m pip install --target build/baseline ../wt-baseline

then:

    .venv-release/bin/python bench/idle_drain.py --baseline build/baseline

--baseline takes a directory holding the baseline's vellumkeep module.
Without it only this build's figures are printed (as in `make bench`);
--quick is a smoke run whose figures are not to be quoted.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

STORES = ("HashMap", "SortedMap", "SortedSet")
METHODS = ("reset", "commit", "close")
MEDIAN_BOUND = 1.5
P99_BOUND = 1.25
WRITES_BOUND = 0.95


# --- the child: one cell on one build -------------------------------------------------


def make_store(vk, store):
    if store == "HashMap":
        return vk.HashMap(key=int, isolation="snapshot")
    if store == "SortedMap":
        return vk.SortedMap(key=int, value="object", isolation="snapshot")
    return vk.SortedSet(key=int, isolation="snapshot")


def run_cell(vk, store, method, n, seconds):
    m = make_store(vk, store)
    is_set = store == "SortedSet"
    keys = random.sample(range(1 << 40), n)
    if is_set:
        m.update(keys)
    else:
        m.update({k: k for k in keys})
    stop = threading.Event()
    writes = [0, 0, 0]
    errors = []

    def guarded(body):
        # A thread that fails ends the cell, and the child with its error:
        # figures from fewer threads than the workload names are not the cell's.
        def run(*args):
            try:
                body(*args)
            except BaseException as exc:
                errors.append(exc)
                stop.set()
        return run

    def writer(i):
        rng = random.Random(i)
        order = keys[:]
        rng.shuffle(order)
        j = 0
        while not stop.is_set():
            k = order[j % n]
            if is_set:
                if j & 1:
                    m.discard(k)
                else:
                    m.add(k)
            else:
                m[k] = j
            j += 1
        writes[i] = j

    def long_reader():
        while not stop.is_set():
            t = vk.transaction(m)
            (p,) = t.begin()
            _ = keys[0] in p
            time.sleep(0.02)
            del t, p

    times = []
    refused = [0]

    def timed():
        rng = random.Random(7)
        if method != "close":
            kept = vk.transaction(m)
            (p,) = kept.begin()
        while not stop.is_set():
            began = time.perf_counter()
            k = keys[rng.randrange(n)]
            if method == "reset":
                _ = k in p
                t0 = time.perf_counter()
                kept.reset()
                times.append(time.perf_counter() - t0)
            elif method == "commit":
                if is_set:
                    p.add(k)
                else:
                    p[k] = 1
                # A writer may publish over the key at any time before the
                # commit validates: stage() and commit() both refuse then.
                try:
                    kept.stage()
                except vk.ConflictError:
                    refused[0] += 1
                    kept.reset()
                else:
                    t0 = time.perf_counter()
                    try:
                        kept.commit()
                        t1 = time.perf_counter()
                    except vk.ConflictError:
                        t1 = time.perf_counter()
                        refused[0] += 1
                        kept.reset()
                    times.append(t1 - t0)
            else:
                t = vk.transaction(m)
                (q,) = t.begin()
                _ = k in q
                t0 = time.perf_counter()
                del t, q
                times.append(time.perf_counter() - t0)
            # What the call waited for already counts toward the millisecond:
            # a further sleep would only add one more wait for the
            # interpreter lock.
            rest = 0.001 - (time.perf_counter() - began)
            if rest > 0:
                time.sleep(rest)

    threads = [threading.Thread(target=guarded(writer), args=(i,)) for i in range(3)]
    threads += [threading.Thread(target=guarded(long_reader)), threading.Thread(target=guarded(timed))]
    start = time.perf_counter()
    for t in threads:
        t.start()
    stop.wait(seconds)
    # Writes are counted over the timed span: what the joins then take (the
    # kept transaction's end drains what it held) is not the writers'.
    elapsed = time.perf_counter() - start
    stop.set()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    times.sort()
    return {
        "median": statistics.median(times) if times else None,
        "p99": times[min(len(times) - 1, int(len(times) * 0.99))] if times else None,
        "writes": sum(writes) / elapsed,
        "calls": len(times),
        "refused": refused[0],
    }


def child(args):
    if args.module_dir:
        sys.path.insert(0, os.path.abspath(args.module_dir))
    import vellumkeep as vk

    print(json.dumps(run_cell(vk, args.store, args.method, args.keys, args.seconds)))


# --- the parent ----------------------------------------------------------------------


def run_child(module_dir, store, method, n, seconds):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--store", store, "--method", method,
           "--keys", str(n), "--seconds", str(seconds)]
    if module_dir:
        cmd += ["--module-dir", module_dir]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        sys.exit(f"error: the {store} {method} cell failed (exit status {out.returncode})")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", help="directory holding the baseline build's vellumkeep module")
    ap.add_argument("--quick", action="store_true", help="a smoke run; figures not to be quoted")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--store", help=argparse.SUPPRESS)
    ap.add_argument("--method", help=argparse.SUPPRESS)
    ap.add_argument("--keys", type=int, default=200_000, help=argparse.SUPPRESS)
    ap.add_argument("--seconds", type=float, default=2.0, help=argparse.SUPPRESS)
    ap.add_argument("--module-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    from timing import machine_line

    print(machine_line())
    n, seconds, rounds = (20_000, 0.3, 1) if args.quick else (200_000, 2.0, args.rounds)
    builds = {"current": None}
    if args.baseline:
        builds["baseline"] = os.path.abspath(args.baseline)
    print(f"{n} keys, {seconds} s per cell, {rounds} round(s); wall-clock ms per call")
    results = {}
    for r in range(rounds):
        for store in STORES:
            for method in METHODS:
                order = list(builds.items())
                if r % 2:
                    order.reverse()
                for name, where in order:
                    results.setdefault((store, method, name), []).append(
                        run_child(where, store, method, n, seconds))
    head = (f"{'store':10} {'method':7} {'median ms':>10} {'p99 ms':>8} {'writes/s':>10} "
            f"{'calls':>6} {'refused':>7}")
    if args.baseline:
        head += f" {'median x':>9} {'p99 x':>6} {'writes x':>9}  goals met"
    print(head)
    worst = {"median": 0.0, "p99": 0.0, "writes": float("inf")}
    empty = []
    for store in STORES:
        for method in METHODS:
            cur = results[(store, method, "current")]
            timed = [c for c in cur if c["calls"]]
            refused = f"{statistics.median(c['refused'] for c in cur):.0f}" if method == "commit" else "-"
            if timed:
                figures = (f"{statistics.median(c['median'] for c in timed) * 1e3:10.3f} "
                           f"{statistics.median(c['p99'] for c in timed) * 1e3:8.2f}")
            else:
                figures = f"{'no timed calls':>19}"
            line = (f"{store:10} {method:7} {figures} {statistics.median(c['writes'] for c in cur):10.0f} "
                    f"{min(c['calls'] for c in cur):6d} {refused:>7}")
            if len(timed) < len(cur):
                empty.append(f"{store} {method} (current, {len(cur) - len(timed)} of {len(cur)} rounds)")
            if args.baseline:
                base = results[(store, method, "baseline")]
                if any(not b["calls"] for b in base):
                    empty.append(f"{store} {method} (baseline, "
                                 f"{sum(not b['calls'] for b in base)} of {len(base)} rounds)")
                pairs = [(c, b) for c, b in zip(cur, base) if c["calls"] and b["calls"]]
                ratio = {"writes": statistics.median(c["writes"] / b["writes"] for c, b in zip(cur, base))}
                worst["writes"] = min(worst["writes"], ratio["writes"])
                if pairs:
                    for f in ("median", "p99"):
                        ratio[f] = statistics.median(c[f] / b[f] for c, b in pairs)
                        worst[f] = max(worst[f], ratio[f])
                    met = (ratio["median"] <= MEDIAN_BOUND, ratio["p99"] <= P99_BOUND,
                           ratio["writes"] >= WRITES_BOUND)
                    line += (f" {ratio['median']:9.2f} {ratio['p99']:6.2f} {ratio['writes']:9.2f}  "
                             + " ".join("yes" if m else "no" for m in met))
                else:
                    line += (f" {'n/a':>9} {'n/a':>6} {ratio['writes']:9.2f}  n/a n/a "
                             + ("yes" if ratio["writes"] >= WRITES_BOUND else "no"))
            print(line)
    print("calls: the fewest timed calls of a round; refused: refused stage() and commit() "
          "calls, median of the rounds")
    if empty:
        print("no timed calls in: " + "; ".join(empty))
    if args.baseline:
        print(f"worst: median {worst['median']:.2f}x (goal <= {MEDIAN_BOUND}), "
              f"p99 {worst['p99']:.2f}x (goal <= {P99_BOUND}), "
              f"writes/s {worst['writes']:.2f}x (goal >= {WRITES_BOUND})"
              + ("; cells with no timed calls left out" if empty else ""))


if __name__ == "__main__":
    main()
