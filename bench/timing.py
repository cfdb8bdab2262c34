"""Timing that makes a ratio between contenders honest.

- Contenders alternate within every repetition, in reversed order every
  other one, so a slow phase of the machine (another process, a frequency
  change) falls on all of them alike.
- Each is timed with time.thread_time: CPU time of this thread, which
  another process on the machine does not inflate.
- A body too quick to time is repeated until one timing lasts at least
  MIN_TIME, and the figure is the best per-call time of at least REPEAT
  repetitions. What a body returns is kept until the clock is read, so a
  body that returns the container it built is not timed freeing it.
- smoke() shortens all of that for a --quick run, whose figures only show
  that a script works.
- Figures that only a wall clock can take (threads: thread_time counts one
  thread) go through alternate(), which keeps the alternation.
- Every script prints machine_line() first: other processes' load still
  reaches CPU-time figures through the shared caches.

Keys are the caller's business: draw them at random (random_ints,
random_strs), and look them up in an order other than the one they were
inserted in (shuffled_copy), or a dict-backed peer reads its memory in order
and looks faster than it is.
"""

import gc
import os
import random
import string
import sys
import time

import vellumkeep

REPEAT = 5
MIN_TIME = 0.05


def machine_line():
    """The header of a run: versions, and how busy the machine is."""
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    return (f"vellumkeep {vellumkeep.__version__}, Python {sys.version.split()[0]}, "
            f"free-threaded={not gil}, load average {load:.1f} on {os.cpu_count()} CPUs")


def shuffled_copy(items, seed=11):
    """The items in a fresh random order."""
    out = list(items)
    random.Random(seed).shuffle(out)
    return out


def random_ints(n, seed=7, bits=62):
    """n distinct random non-negative ints."""
    rng = random.Random(seed)
    seen = set()
    while len(seen) < n:
        seen.add(rng.getrandbits(bits))
    return shuffled_copy(seen, seed + 1)


def random_strs(n, seed=7, length=12):
    """n distinct random strings of `length` ASCII letters and digits."""
    rng = random.Random(seed)
    alphabet = string.ascii_letters + string.digits
    seen = set()
    while len(seen) < n:
        seen.add("".join(rng.choices(alphabet, k=length)))
    return shuffled_copy(seen, seed + 1)


def _calls_for(body, setup):
    """How many calls of body make one timing of at least MIN_TIME."""
    calls = 1
    while True:
        args = [setup() if setup is not None else None for _ in range(calls)]
        elapsed = _timed(body, setup, args)
        del args
        if elapsed >= MIN_TIME:
            return calls
        calls = calls * 2 if elapsed <= 0 else max(calls + 1, int(calls * MIN_TIME * 1.2 / elapsed))


def _timed(body, setup, args):
    """CPU seconds of one call of body per entry of args; the results are
    dropped after the clock is read."""
    kept = [None] * len(args)
    t0 = time.thread_time()
    if setup is None:
        for i in range(len(args)):
            kept[i] = body()
    else:
        for i, a in enumerate(args):
            kept[i] = body(a)
    elapsed = time.thread_time() - t0
    del kept
    return elapsed


def smoke():
    """One repetition and 5 ms timings from here on: a smoke run's figures
    are not to be quoted."""
    global REPEAT, MIN_TIME
    REPEAT, MIN_TIME = 1, 0.005


def race(contenders, repeat=None):
    """Best seconds per call of each contender, by name.

    contenders: {name: body} or {name: (body, setup)}; with a setup, each
    call is body(setup()) and the setup is left out of the timing. The
    collector is run before, and kept off during, every timing."""
    entries = []
    for name, c in contenders.items():
        body, setup = c if isinstance(c, tuple) else (c, None)
        entries.append((name, body, setup, _calls_for(body, setup)))
    best = {name: float("inf") for name, *_ in entries}
    enabled = gc.isenabled()
    try:
        for r in range(max(repeat or 0, REPEAT)):
            for name, body, setup, calls in (entries if r % 2 == 0 else entries[::-1]):
                args = [setup() if setup is not None else None for _ in range(calls)]
                gc.collect()
                gc.disable()
                elapsed = _timed(body, setup, args)
                if enabled:
                    gc.enable()
                del args
                best[name] = min(best[name], elapsed / calls)
    finally:
        if enabled:
            gc.enable()
    return best


def alternate(measures, repeat=None):
    """Highest figure of each measure, by name, for figures a wall clock
    takes (a rate of several threads): every repetition calls each measure
    once, in reversed order every other one, so the contenders of one ratio
    share the machine's slow phases. measures: {name: callable returning a
    figure, higher is better}."""
    entries = list(measures.items())
    best = {name: float("-inf") for name, _ in entries}
    for r in range(repeat or REPEAT):
        for name, measure in (entries if r % 2 == 0 else entries[::-1]):
            best[name] = max(best[name], measure())
    return best
