"""A thread that loops over store and transaction calls leaves the other
threads of its interpreter their turns.

Each such call releases the interpreter lock around its engine work and
takes it straight back. CPython lets a waiting thread ask for the lock only
after a whole switch interval in which it never changed hands, so a loop of
calls that each hand it over for an instant, with Python or engine work
between them, would keep a waiter out for ever. The main thread of a child
process sleeps briefly again and again beside such a loop; a child that
does not finish was starved (a watchdog thread could not report it: it
would need the same lock).
"""

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import vellumkeep as vk

    form, kind, mode, sharing = sys.argv[1:5]
    is_map = kind.endswith("Map")
    extra = dict(value=mode) if is_map else {}
    s = getattr(vk, kind)(key=int, isolation="snapshot", sharing=sharing, **extra)
    if is_map:
        s.update({k: k for k in range(8)})
    else:
        s.update(range(8))

    def write_and_erase(k):
        if is_map:
            s[k] = k
            del s[k]
        else:
            s.add(k)
            s.discard(k)

    def loop():
        while True:
            if form == "writes":
                # A reader's transaction, then engine work under the lock.
                t = s.transaction()
                (p,) = t.begin()
                0 in p
                for k in range(8, 3008):
                    write_and_erase(k)
                del t, p
            else:
                # Python work between one transaction's reads.
                (p,) = s.transaction().begin()
                while True:
                    for _ in range(5000):
                        pass
                    0 in p

    threading.Thread(target=loop, daemon=True).start()
    for _ in range(100):
        time.sleep(0.001)
    print("ok")
    """
)

STORES = [
    ("HashMap", "scalar", "locked"),
    ("HashMap", "object", "locked"),
    ("HashMap", "scalar", "partitioned"),
    ("SortedMap", "scalar", "locked"),
    ("SortedMap", "object", "locked"),
    ("SortedMap", "object", "partitioned"),
    ("HashSet", "-", "locked"),
    ("SortedSet", "-", "partitioned"),
]
TIMEOUT = 30


def run_child(args):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, *args], capture_output=True, text=True,
                              timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"{args}: the main thread was starved (no end within {TIMEOUT}s)"
    if done.returncode != 0 or done.stdout.strip() != "ok":
        return f"{args}: exit {done.returncode}\n{done.stderr[-1500:]}"
    return None


@pytest.mark.parametrize("form", ["writes", "python"])
def test_a_loop_of_calls_leaves_a_waiting_thread_its_turn(form):
    cases = [(form, *store) for store in STORES]
    with ThreadPoolExecutor(4) as pool:
        failed = [f for f in pool.map(run_child, cases) if f is not None]
    assert not failed, "\n".join(failed)
