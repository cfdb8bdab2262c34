"""Memory that must stay proportional to what a store holds: a queue-like
workload with a fixed number of live keys, clear() of a large store, and
batches that repeat one key."""

import subprocess
import sys
import textwrap

import pytest

import vellumkeep as vk
from conftest import UNDER_ASAN

PAGE = 4096


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's quarantine keeps freed blocks resident, so the "
                                      "resident size grows with the churn however little is live")
@pytest.mark.parametrize("make", [lambda: vk.HashMap(key=int), lambda: vk.HashSet(key=int)])
def test_queue_workload_keeps_memory_flat(make):
    store = make()
    write = (lambda k: store.__setitem__(k, k)) if isinstance(store, vk.HashMap) else store.add
    erase = store.__delitem__ if isinstance(store, vk.HashMap) else store.remove
    live = 100
    for k in range(live):
        write(k)
    # Warm up past the first rebuilds, then measure a long run.
    for k in range(live, 200_000):
        write(k)
        erase(k - live)
    before = rss_bytes()
    for k in range(200_000, 2_000_000):
        write(k)
        erase(k - live)
    assert len(store) == live
    assert rss_bytes() - before < 8 * 2**20


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's quarantine holds the freed table, so whether the "
                                      "resident size falls depends on what else was freed since")
def test_clear_gives_the_storage_back():
    m = vk.HashMap(key=int)
    m.update((k, k) for k in range(1_000_000))
    full = rss_bytes()
    m.clear()
    assert len(m) == 0
    assert full - rss_bytes() > 32 * 2**20
    m[1] = 1
    assert m[1] == 1


# Under an address-space limit a batch that repeats one key must not ask for
# room for every element. The child raises its own limit a little above what
# it already uses, so only the batch's own reservations can exceed it.
REPEATED_KEY_BATCH = textwrap.dedent(
    """
    import resource
    import vellumkeep as vk

    pairs = [(7, 8)] * 2_000_000
    members = [7] * 2_000_000
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    # Room for the converted elements (32 bytes a pair), not for a table
    # with a slot per element.
    limit = vm + 160 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    m = vk.HashMap(key=int)
    m.update(pairs)
    s = vk.HashSet(key=int)
    s.update(members)
    assert len(m) == 1 and m[7] == 8 and len(s) == 1 and 7 in s
    print("ok")
    """
)


def test_batch_repeating_one_key_reserves_for_distinct_keys():
    done = subprocess.run(
        [sys.executable, "-c", REPEATED_KEY_BATCH], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
