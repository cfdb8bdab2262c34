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
--quick span) says so and counts in no figure. Goals: reset() and
commit() medians <= 1.5x, a close's p99 <= 3x the baseline's or 1 ms,
writes/s >= 0.95x.

Two more tables, each cell in a child of its own, for every store type,
value mode and sharing, on a 'snapshot' store:
- busy close: a transaction whose reader kept a backlog of BACKLOG versions
  (fresh keys written and erased under it) is dropped while two threads run
  pure Python, never touching the store: the close's wall-clock time, and
  in a second child how long after a SIGINT sent during such a close the
  KeyboardInterrupt arrives. Goals: close <= 20 ms, Ctrl-C <= 50 ms.
- stranded: the same backlog left by such a close, then the busy threads
  stop and nothing writes again; what is left of it after READS store-level
  reads (len(), `in`, get()): for 'object' maps the versions still kept
  (each holds a reference to its value), for every store the memory above
  its live keys, resident and C heap in use (after malloc_trim, read after
  the same backlog came and went once on a scratch store, so that what the
  allocators keep for reuse is in the base). Goal: <= 1%, judged on the
  versions where they are counted, else on the memory where the store
  keeps it (the C heap for hash stores, the resident size for the trees,
  whose nodes live in chunks mapped apart from it).

Making a baseline, a release build of an earlier commit (from the
checkout's root):

    git worktree add ../wt-baseline <commit> --detach
    python -m pip install --target build/baseline ../wt-baseline

then:

    .venv-release/bin/python bench/idle_drain.py --baseline build/baseline

--baseline takes a directory holding the baseline's vellumkeep module; it
may be given more than once, each baseline's ratios printed in turn.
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
CLOSE_P99_TIMES = 3.0
CLOSE_P99_FLOOR = 0.001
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


# --- the child: a backlog's close beside busy threads, and what reads leave ----------

FORMS = (("HashMap", "scalar"), ("HashMap", "object"), ("SortedMap", "scalar"),
         ("SortedMap", "object"), ("HashSet", None), ("SortedSet", None))
SHARINGS = ("locked", "partitioned")
LIVE_KEYS = 1000
CLOSE_BOUND_MS = 20.0
CTRL_C_BOUND_MS = 50.0
LEFT_BOUND = 0.01


def make_form(vk, store, value, sharing):
    kw = dict(key=int, isolation="snapshot", sharing=sharing)
    if value:
        kw["value"] = value
    return getattr(vk, store)(**kw)


def fill_live(m, keys):
    if hasattr(m, "add"):
        m.update(keys)
    else:
        m.update({k: k for k in keys})


def open_backlog(vk, m, keys, marker):
    """A reader that keeps every version of `keys`, written and erased
    under it: two versions a key."""
    t = vk.transaction(m)
    (p,) = t.begin()
    _ = -1 in p
    if hasattr(m, "add"):
        for k in keys:
            m.add(k)
            m.discard(k)
    else:
        for k in keys:
            m[k] = marker
            del m[k]
    return t, p


class BusyThreads:
    """Two threads that run pure Python until stopped."""

    def __init__(self):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.spin, daemon=True) for _ in range(2)]
        for t in self.threads:
            t.start()
        time.sleep(0.02)

    def spin(self):
        n = 0
        while not self.stop.is_set():
            n += 1

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()


def memory_bytes():
    """(resident bytes, C heap bytes in use), after malloc_trim. The hash
    stores live in the C heap; the trees' nodes in chunks mapped apart from
    it, which only the resident size sees."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL("libc.so.6")
    libc.malloc_trim(0)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return resident, info.uordblks + info.hblkhd


def busy_close_cell(vk, store, value, sharing, n):
    rng = random.Random(11)
    m = make_form(vk, store, value, sharing)
    fill_live(m, rng.sample(range(1 << 40), LIVE_KEYS))
    t, p = open_backlog(vk, m, rng.sample(range(1 << 40), n), object() if value == "object" else 1)
    busy = BusyThreads()
    t0 = time.perf_counter()
    del t, p
    close = time.perf_counter() - t0
    busy.end()
    return {"close": close}


def ctrl_c_cell(vk, store, value, sharing, n):
    """A signal timed to fall inside the close. Python runs a signal's
    handler (Ctrl-C's raises KeyboardInterrupt) in the main thread once that
    thread is back in Python code holding the interpreter lock; this one
    notes the time instead of raising, which times the same wait (a handler
    that raises out of a busy loop was seen to escape its try on 3.13)."""
    import signal

    rng = random.Random(11)
    m = make_form(vk, store, value, sharing)
    fill_live(m, rng.sample(range(1 << 40), LIVE_KEYS))
    t, p = open_backlog(vk, m, rng.sample(range(1 << 40), n), object() if value == "object" else 1)
    delay = 0.0001
    arrived = []

    def interrupt(signum, frame):
        arrived.append(time.perf_counter())

    signal.signal(signal.SIGALRM, interrupt)
    busy = BusyThreads()
    sent = time.perf_counter() + delay
    signal.setitimer(signal.ITIMER_REAL, delay)
    del t, p
    deadline = time.perf_counter() + 60
    while not arrived and time.perf_counter() < deadline:
        pass
    busy.end()
    return {"ctrl_c": max(0.0, arrived[0] - sent) if arrived else None}


def stranded_cell(vk, store, value, sharing, n, reads):
    rng = random.Random(11)
    m = make_form(vk, store, value, sharing)
    live = rng.sample(range(1 << 40), LIVE_KEYS)
    fill_live(m, live)
    marker = object() if value == "object" else 1
    # Made before the first reading and kept past the last, so the
    # interpreter's own memory for them is in neither difference.
    churned = rng.sample(range(1 << 40), n)
    order = live[:]
    rng.shuffle(order)
    getter = getattr(m, "get", None)
    # The same backlog once on a scratch store, drained whole by its close
    # (no other thread yet): what the allocators keep for reuse afterwards
    # (the node slab keeps a chunk per block size) is in the base reading.
    scratch = make_form(vk, store, value, sharing)
    t, p = open_backlog(vk, scratch, churned, marker)
    del t, p, scratch
    base_refs = sys.getrefcount(marker)
    base = memory_bytes()

    def reading():
        now = memory_bytes()
        return {"refs": sys.getrefcount(marker) - base_refs, "resident": now[0] - base[0], "heap": now[1] - base[1]}

    t, p = open_backlog(vk, m, churned, marker)
    busy = BusyThreads()
    del t, p
    busy.end()
    kept = reading()
    for i in range(reads):
        k = order[i % LIVE_KEYS]
        form = i % 3
        if form == 0:
            len(m)
        elif form == 1 or getter is None:
            _ = k in m
        else:
            getter(k)
    return {"kept": kept, "left": reading()}


def child(args):
    if args.module_dir:
        sys.path.insert(0, os.path.abspath(args.module_dir))
    import vellumkeep as vk

    if args.method in METHODS:
        result = run_cell(vk, args.store, args.method, args.keys, args.seconds)
    else:
        store, value, sharing = args.store.split(":")
        value = value or None
        if args.method == "busy_close":
            result = busy_close_cell(vk, store, value, sharing, args.keys)
        elif args.method == "ctrl_c":
            result = ctrl_c_cell(vk, store, value, sharing, args.keys)
        else:
            result = stranded_cell(vk, store, value, sharing, args.keys, args.reads)
    print(json.dumps(result))


# --- the parent ----------------------------------------------------------------------


def run_child(module_dir, store, method, n, seconds, reads=0):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--store", store, "--method", method,
           "--keys", str(n), "--seconds", str(seconds), "--reads", str(reads)]
    if module_dir:
        cmd += ["--module-dir", module_dir]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        sys.exit(f"error: the {store} {method} cell failed (exit status {out.returncode})")
    return json.loads(out.stdout.strip().splitlines()[-1])


def ms(x):
    return "-" if x is None else f"{x * 1e3:.2f}"


def writers_table(builds, n, seconds, rounds):
    """The three-writer workload; ratios against each baseline."""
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
    baselines = [b for b in builds if b != "current"]
    head = (f"{'store':10} {'method':7} {'median ms':>10} {'p99 ms':>8} {'writes/s':>10} "
            f"{'calls':>6} {'refused':>7}")
    for b in baselines:
        head += f" | vs {b}: {'median x':>8} {'p99 x':>6} {'writes x':>8} met"
    print(head)
    empty = []
    unmet = []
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
            for bi, b in enumerate(baselines):
                base = results[(store, method, b)]
                if any(not x["calls"] for x in base):
                    empty.append(f"{store} {method} ({b}, {sum(not x['calls'] for x in base)} of {len(base)} rounds)")
                pairs = [(c, x) for c, x in zip(cur, base) if c["calls"] and x["calls"]]
                ratio = {"writes": statistics.median(c["writes"] / x["writes"] for c, x in zip(cur, base))}
                if not pairs:
                    line += f" | {'':>{len(b) + 4}} {'n/a':>8} {'n/a':>6} {ratio['writes']:8.2f}  -"
                    continue
                for f in ("median", "p99"):
                    ratio[f] = statistics.median(c[f] / x[f] for c, x in pairs)
                if method == "close":
                    # The close's bound: 3x the baseline's p99, or 1 ms.
                    p99_cur = statistics.median(c["p99"] for c, _ in pairs)
                    p99_base = statistics.median(x["p99"] for _, x in pairs)
                    p99_ok = p99_cur <= max(CLOSE_P99_TIMES * p99_base, CLOSE_P99_FLOOR)
                    median_ok = True
                else:
                    p99_ok = True
                    median_ok = ratio["median"] <= MEDIAN_BOUND
                met = median_ok and p99_ok and ratio["writes"] >= WRITES_BOUND
                if not met and bi == 0:
                    unmet.append(f"{store} {method}")
                line += (f" | {'':>{len(b) + 4}} {ratio['median']:8.2f} {ratio['p99']:6.2f} "
                         f"{ratio['writes']:8.2f} {'yes' if met else 'no'}")
            print(line)
    print("calls: the fewest timed calls of a round; refused: refused stage() and commit() "
          "calls, median of the rounds; met: the goals against that baseline (reset and commit "
          f"median <= {MEDIAN_BOUND}x; close p99 <= max({CLOSE_P99_TIMES:.0f}x, "
          f"{CLOSE_P99_FLOOR * 1e3:.0f} ms); writes/s >= {WRITES_BOUND}x); 'goals not met' "
          "names the cells that miss them against the first baseline")
    if empty:
        print("no timed calls in: " + "; ".join(empty))
    if baselines:
        print("goals not met: " + (", ".join(unmet) if unmet else "none"))


def form_name(store, value):
    return f"{store} {value}" if value else store


def busy_table(builds, backlog, rounds):
    cells = [(store, value, sharing) for store, value in FORMS for sharing in SHARINGS]
    print()
    print(f"close over a {2 * backlog}-version backlog beside two threads running pure Python "
          f"(median of {rounds} round(s)), ms; Ctrl-C: ms from the signal to KeyboardInterrupt; "
          f"goals close <= {CLOSE_BOUND_MS:.0f} ms, Ctrl-C <= {CTRL_C_BOUND_MS:.0f} ms")
    head = f"{'store':17} {'sharing':11}"
    for b in builds:
        head += f" | {b + ' close':>16} {'Ctrl-C':>8}"
    print(head)
    worst = {"close": 0.0, "ctrl_c": 0.0}
    for store, value, sharing in cells:
        spec = f"{store}:{value or ''}:{sharing}"
        line = f"{form_name(store, value):17} {sharing:11}"
        for name, where in builds.items():
            closes = [run_child(where, spec, "busy_close", backlog, 0)["close"] for _ in range(rounds)]
            stops = [run_child(where, spec, "ctrl_c", backlog, 0)["ctrl_c"] for _ in range(rounds)]
            close = statistics.median(closes)
            stop = None if None in stops else statistics.median(stops)
            if name == "current":
                worst["close"] = max(worst["close"], close)
                worst["ctrl_c"] = max(worst["ctrl_c"], float("inf") if stop is None else stop)
            line += f" | {ms(close):>16} {ms(stop):>8}"
        print(line, flush=True)
    print(f"worst of this build: close {worst['close'] * 1e3:.2f} ms "
          f"({'met' if worst['close'] * 1e3 <= CLOSE_BOUND_MS else 'NOT met'}), Ctrl-C "
          f"{worst['ctrl_c'] * 1e3:.2f} ms ({'met' if worst['ctrl_c'] * 1e3 <= CTRL_C_BOUND_MS else 'NOT met'})")



def stranded_table(builds, backlog, reads):
    cells = [(store, value, sharing) for store, value in FORMS for sharing in SHARINGS]
    print()
    print(f"stranded: a {2 * backlog}-version backlog left by a close beside busy threads, then "
          f"{reads} store-level reads and no write; what is left after the reads, as a share of "
          "what the close left: versions ('object' maps), resident bytes and C heap bytes in use "
          "above the live keys; the goal is judged on versions where they are counted, else on "
          "the heap for hash stores and the resident size for sorted ones")
    head = f"{'store':17} {'sharing':11}"
    for b in builds:
        head += f" | {b + ' kept MiB':>18} {'versions':>8} {'resident':>8} {'heap':>6}"
    print(head)
    worst_left = 0.0
    for store, value, sharing in cells:
        spec = f"{store}:{value or ''}:{sharing}"
        line = f"{form_name(store, value):17} {sharing:11}"
        for name, where in builds.items():
            r = run_child(where, spec, "stranded", backlog, 0, reads)
            kept, left = r["kept"], r["left"]
            share = {f: max(0, left[f]) / kept[f] if kept[f] > 0 else 0.0 for f in ("resident", "heap")}
            versions = left["refs"] / kept["refs"] if value == "object" and kept["refs"] else None
            if name == "current":
                judged = versions if versions is not None else share["heap" if store.startswith("Hash") else "resident"]
                worst_left = max(worst_left, judged)
            vtext = "-" if versions is None else f"{versions:.1%}"
            line += (f" | {kept['resident'] / 2**20:18.1f} {vtext:>8} {share['resident']:8.1%} "
                     f"{share['heap']:6.1%}")
        print(line, flush=True)
    print(f"worst of this build: {worst_left:.1%} left "
          f"({'met' if worst_left <= LEFT_BOUND else 'NOT met'}, goal <= {LEFT_BOUND:.0%})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", action="append", default=[],
                    help="directory holding a baseline build's vellumkeep module (may be repeated)")
    ap.add_argument("--quick", action="store_true", help="a smoke run; figures not to be quoted")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tables", default="writers,busy,stranded",
                    help="which tables to run, of writers, busy and stranded (comma-separated)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--store", help=argparse.SUPPRESS)
    ap.add_argument("--method", help=argparse.SUPPRESS)
    ap.add_argument("--keys", type=int, default=200_000, help=argparse.SUPPRESS)
    ap.add_argument("--seconds", type=float, default=2.0, help=argparse.SUPPRESS)
    ap.add_argument("--reads", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--module-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    from timing import machine_line

    print(machine_line())
    n, seconds, rounds = (20_000, 0.3, 1) if args.quick else (200_000, 2.0, args.rounds)
    backlog, reads = (15_000, 10_000) if args.quick else (150_000, 100_000)
    builds = {"current": None}
    for where in args.baseline:
        name = os.path.basename(os.path.normpath(where))
        builds[name if name not in builds else where] = os.path.abspath(where)
    print(f"{n} keys, {seconds} s per cell, {rounds} round(s); wall-clock ms per call")
    if "writers" in args.tables:
        writers_table(builds, n, seconds, rounds)
    if "busy" in args.tables:
        busy_table(builds, backlog, rounds)
    if "stranded" in args.tables:
        stranded_table(builds, backlog, reads)


if __name__ == "__main__":
    main()
