"""Node memory follows the live nodes: a process that builds and drops a
large sorted store, round after round, gets the nodes' memory back each
time instead of growing."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import UNDER_ASAN

MIB = 2**20
CHUNK = 2 * MIB

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")

# Each round builds a SortedMap from a fresh list of random keys, as a
# program loading data would, and drops both. Per round: RSS at the peak
# and after the drop (from the start), and node chunk bytes at both points
# (None where the build has no test hooks).
ROUNDS = textwrap.dedent(
    """
    import gc, json, os, random
    import vellumkeep as vk

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    chunk_bytes = getattr(vk, "_node_chunk_bytes", lambda: None)
    rng = random.Random(7)
    start = rss()
    rounds = []
    for _ in range(3):
        keys = [rng.getrandbits(62) for _ in range(300_000)]
        m = vk.SortedMap(key=int)
        for k in keys:
            m[k] = k
        del keys
        peak, peak_chunks = rss() - start, chunk_bytes()
        del m
        gc.collect()
        rounds.append((peak, rss() - start, peak_chunks, chunk_bytes()))
    print(json.dumps(rounds))
    """
)


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's allocator keeps freed memory resident (its quarantine, "
                                      "and size-class regions it does not give back to the system), "
                                      "so the resident size cannot fall back after a drop")
def test_rounds_of_building_and_dropping_a_sorted_map_do_not_grow():
    # A long-lived process's C library raises its mmap threshold until 2 MiB
    # blocks come from its main heap, which freed chunks would fragment; the
    # child starts there rather than waiting for it.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(32 * MIB))
    out = subprocess.run([sys.executable, "-c", ROUNDS], env=env, check=True,
                         capture_output=True, text=True)
    rounds = json.loads(out.stdout)
    peaks = [r[0] for r in rounds]
    assert rounds[-1][1] <= 16 * MIB, f"{rounds[-1][1] / MIB:.1f} MiB kept after the last drop"
    assert peaks[-1] <= 1.15 * peaks[0], [round(p / MIB, 1) for p in peaks]
    if rounds[0][2] is None:
        return
    for peak_chunks, after_chunks in ((r[2], r[3]) for r in rounds):
        # The same number of keys needs about as many chunks each round (the
        # earlier rounds' spares are reused), and a drop leaves only spares.
        assert abs(peak_chunks - rounds[0][2]) <= CHUNK
        assert after_chunks <= 2 * CHUNK
        assert peak_chunks >= 8 * CHUNK
