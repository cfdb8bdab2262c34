"""Interpreter exit with daemon threads still inside the module.

At exit CPython ends a daemon thread that tries to take the interpreter lock
once finalization has begun (on 3.13 by unwinding its stack). A thread on
its way out of a store or transaction method at that moment must leave
without touching the dying interpreter, so the process exits cleanly. Each
scenario runs in child processes, many times over, since where the threads
are at the exit is a matter of timing.
"""

import os
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import vellumkeep as vk

# Threads keep working until the main thread returns from the script.
EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading, time
    import vellumkeep as vk

    form, kind, mode = sys.argv[1:4]
    KEYS = 8

    class Slow:
        # An 'object' value whose release runs Python code that hands the
        # interpreter lock over.
        def __init__(self, n):
            self.n = n
        def __del__(self):
            time.sleep(0.0002)

    def val(n):
        return Slow(n) if mode == "finalizer" else n

    def num(v):
        return v.n if mode == "finalizer" else v

    def make():
        m = getattr(vk, kind)(key=int, value="scalar" if mode == "scalar" else "object",
                              isolation="snapshot")
        m.update({k: val(100) for k in range(KEYS)})
        return m

    a, b = make(), make()

    def mover(src, dst):
        i = 0
        while True:
            k = i % KEYS
            i += 1
            while True:
                try:
                    with vk.transaction(src, dst) as (ps, pd):
                        ps[k] = val(num(ps[k]) - 1)
                        pd[k] = val(num(pd[k]) + 1)
                    break
                except vk.ConflictError:
                    continue

    def reader():
        t = vk.transaction(a, b)
        pa, pb = t.begin()
        while True:
            t.reset()
            sum(num(pa[k]) + num(pb[k]) for k in range(KEYS))

    def writer(m, step):
        i = 0
        while True:
            k = i % KEYS
            i += step
            m[k] = val(i)
            m.setdefault(k + KEYS, val(i))
            m.pop(k + KEYS, None)
            m.update({k: val(i + 1)})
            while True:
                try:
                    with m.transaction() as (p,):
                        p[k] = val(num(p[k]) + 1)
                    break
                except vk.ConflictError:
                    continue

    def walker(m):
        same_size = dict.fromkeys(range(KEYS), 0)
        while True:
            for _ in m.items():
                pass
            list(m.values())
            m.scan(0, KEYS // 2)
            m == same_size

    def drainer(m):
        # Each round's reader ends over a backlog its own writes left, and
        # leaves most of it to the store's next operations.
        i = 0
        while True:
            t = m.transaction()
            (p,) = t.begin()
            p.get(0)
            for k in range(KEYS, KEYS + 3000):
                m[k] = val(i)
                del m[k]
            i += 1
            del t, p

    def stepper(m):
        # Reads step what the drainers' ends left.
        while True:
            len(m)
            m.get(0)

    if form == "group":
        targets = [(mover, (a, b)), (mover, (b, a)), (reader, ())]
    elif form == "single":
        targets = [(writer, (a, 1)), (writer, (a, 3)), (writer, (b, 1))]
    elif form == "walk":  # a sorted store's iteration beside its writers
        targets = [(walker, (a,)), (walker, (a,)), (writer, (a, 1))]
    else:  # "drain": readers' ends draining old versions
        targets = [(drainer, (a,)), (drainer, (b,)), (stepper, (a,))]
    for target, args in targets:
        threading.Thread(target=target, args=args, daemon=True).start()
    time.sleep(0.25)
    """
)

SCENARIOS = [
    ("group", "HashMap", "scalar"),
    ("group", "HashMap", "object"),
    ("group", "SortedMap", "scalar"),
    ("group", "SortedMap", "object"),
    ("group", "HashMap", "finalizer"),
    ("group", "SortedMap", "finalizer"),
    ("single", "HashMap", "scalar"),
    ("single", "SortedMap", "finalizer"),
    ("walk", "SortedMap", "scalar"),
    ("walk", "SortedMap", "object"),
    ("walk", "SortedMap", "finalizer"),
    ("drain", "HashMap", "scalar"),
    ("drain", "SortedMap", "object"),
    ("drain", "SortedMap", "finalizer"),
]

RUNS = 24
# The CPUs this process may run on (taskset, a container's CPU set), not
# the machine's: children beyond them only wait for one another.
PARALLEL = max(2, min(4, (getattr(os, "process_cpu_count", os.cpu_count)() or 2) // 2))
# A hang at exit fails the run rather than the whole suite.
RUN_TIMEOUT = 60


def run_child(args):
    """(return code, output) of one child: its stdout when it exited with 0,
    else the tail of its stderr; None as the code if it hung."""
    try:
        done = subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True,
                              timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "did not exit"
    return done.returncode, done.stdout if done.returncode == 0 else done.stderr[-1500:]


def describe(code):
    if code is None:
        return "hung"
    if code < 0:
        return signal.Signals(-code).name
    return f"exit {code}"


@pytest.mark.parametrize("form, kind, mode", SCENARIOS)
def test_daemon_threads_inside_the_module_at_exit_leave_a_clean_exit(form, kind, mode):
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(run_child, [(EXIT_SCRIPT, form, kind, mode)] * RUNS))
    failed = [(describe(code), err) for code, err in results if code != 0]
    assert not failed, f"{len(failed)} of {RUNS} runs failed: {[f for f, _ in failed]}; first:\n{failed[0][1]}"


# A daemon thread is held inside a group commit (with the transaction lock
# and both stores' writer locks) while the main thread returns. It goes on
# once finalization has begun and is ended as it takes the interpreter lock
# back after the commit. A finalizer the finalizing thread runs later (a
# cycle's, at the last collection) waits for that, then looks at one store:
# the ended thread ran none of its cleanup, so the transaction it left by
# its with block still holds its readers there and the store refuses to be
# cleared.
PAUSED_SCRIPT = textwrap.dedent(
    """
    import gc, os, sys, threading, time
    import vellumkeep as vk

    at = int(sys.argv[1])

    class Inspect:
        def __init__(self, store):
            self.store, self.refused = store, vk.StateError
            self.write, self.sleep = os.write, time.sleep
        def __del__(self):
            self.sleep(0.6)
            try:
                self.store.clear()
            except self.refused:
                self.write(1, b"readers kept")
            else:
                self.write(1, b"readers gone")

    a = vk.HashMap(key=int, isolation="snapshot")
    b = vk.HashMap(key=int, isolation="snapshot")
    a[0] = b[0] = 0

    def commit():
        with vk.transaction(a, b) as (pa, pb):
            pa[0] = 1
            pb[0] = 1

    vk._pause_group_commits(300_000, at)
    threading.Thread(target=commit, daemon=True).start()
    deadline = time.monotonic() + 10
    while vk._group_commit_pauses() == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert vk._group_commit_pauses() == 1
    gc.disable()  # the cycle is left to the collection at exit
    cycle = Inspect(a)
    cycle.cycle = cycle
    del cycle
    """
)

needs_pause_hook = pytest.mark.skipif(getattr(vk, "_pause_group_commits", None) is None,
                                      reason="needs a build with test hooks")


@needs_pause_hook
@pytest.mark.parametrize("at", [0, 1], ids=["between passes", "after first publication"])
def test_a_daemon_thread_held_in_a_group_commit_at_exit_leaves_without_cleanup(at):
    runs = 4
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(run_child, [(PAUSED_SCRIPT, str(at))] * runs))
    for code, out in results:
        assert code == 0, (describe(code), out)
        assert out == "readers kept"


FORK_SCRIPT = textwrap.dedent(
    """
    import os, threading, time
    import vellumkeep as vk

    m = vk.SortedMap(key=int, value="object", isolation="snapshot")
    n = vk.HashMap(key=int, isolation="snapshot")
    m[0] = [0]
    n[0] = 0
    done = []

    def work():
        for i in range(2000):
            with vk.transaction(m, n) as (pm, pn):
                pm[0] = [i]
                pn[0] = i
        done.append(True)

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    pid = os.fork()
    if pid == 0:
        with vk.transaction(m, n) as (pm, pn):
            pm[1] = [pm[0][0] + 1]
            pn[1] = pn[0] + 1
        ok = list(m.items()) == [(0, [1999]), (1, [2000])] and n[1] == 2000
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert done and 1 not in m
    print("forked")
    """
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_made_by_fork_after_threads_used_the_stores_still_works():
    code, out = run_child((FORK_SCRIPT,))
    assert code == 0, (describe(code), out)
    assert out.strip() == "forked"
