"""What a reader's end drains of its backlog beside other threads, and who
takes the rest.

A long reader keeps every version it might read; when it ends beside a
thread that wants the interpreter lock (here one that runs pure Python and
never touches the store), the end pays for one slice of that backlog at
most and hands nothing over. What it leaves goes with the store's later
reads, each a small step: the store comes back to its live keys with no
write at all.
"""

import faulthandler
import sys
import threading

import pytest

import vellumkeep as vk

STAMPED = ("snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
FORMS = [(vk.HashMap, "scalar"), (vk.HashMap, "object"), (vk.SortedMap, "scalar"),
         (vk.SortedMap, "object"), (vk.HashSet, None), (vk.SortedSet, None)]
FAMILIES = [(kind, value, isolation, sharing)
            for kind, value in FORMS for isolation in STAMPED for sharing in SHARINGS]
# Many slices of backlog: 2 versions per churned key.
CHURNED = 10_000
# Reads enough to step the whole backlog many times over, however long the
# store must first stay unwritten before a read's step drains.
READS = 300_000
WATCHDOG = 120

slices_run = getattr(vk, "_idle_drain_slices", None)
drain_left = getattr(vk, "_drain_left", None)
pytestmark = pytest.mark.skipif(drain_left is None, reason="needs a build with test hooks")


def family_id(f):
    kind, value, isolation, sharing = f
    return "-".join(x for x in (kind.__name__, value, isolation, sharing) if x)


def make(kind, value, isolation, sharing):
    kw = dict(key=int, isolation=isolation, sharing=sharing)
    if value is not None:
        kw["value"] = value
    return kind(**kw)


def is_map(m):
    return isinstance(m, (vk.HashMap, vk.SortedMap))


def churn(m, marker):
    if is_map(m):
        for k in range(CHURNED):
            m[k] = marker
            del m[k]
    else:
        for k in range(CHURNED):
            m.add(k)
            m.discard(k)


def read_once(m, i):
    """One store-level read, of a kind that turns with i."""
    form = i % 4
    if form == 0:
        return len(m)
    if form == 1:
        return i in m
    if form == 2 and is_map(m):
        return m.get(i)
    if isinstance(m, (vk.SortedMap, vk.SortedSet)):
        return next(iter(m), None)
    return len(m)


def open_reader(m):
    t = vk.transaction(m)
    (p,) = t.begin()
    assert (p.get(-1) if is_map(m) else (-1 in p)) in (None, False)
    return t, p


def ending(end, m, t, p):
    """The calls that end the reader, one at a time."""
    if end == "del":
        yield lambda: None
    elif end == "reset":
        # It goes on at a new snapshot, above every churned version.
        yield t.reset
    else:
        if is_map(m):
            p[-2] = 0
        else:
            p.add(-2)
        yield t.stage
        yield t.commit


ENDS = ("del", "reset", "commit")


@pytest.fixture
def busy_thread():
    """A thread that runs pure Python, wanting the interpreter lock, until
    the test ends; a hang fails the run instead of stalling it."""
    stop = threading.Event()

    def spin():
        n = 0
        while not stop.is_set():
            n += 1

    # To the process's own stderr: pytest may have replaced sys.stderr with
    # an object that has no file descriptor.
    faulthandler.dump_traceback_later(WATCHDOG, exit=True, file=sys.__stderr__)
    spinner = threading.Thread(target=spin, daemon=True)
    spinner.start()
    try:
        yield
    finally:
        stop.set()
        spinner.join(WATCHDOG)
        faulthandler.cancel_dump_traceback_later()
    assert not spinner.is_alive()


@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("family", FAMILIES, ids=family_id)
def test_an_end_beside_a_busy_thread_drains_a_slice_and_reads_take_the_rest(family, end, busy_thread):
    m = make(*family)
    marker = object()
    base = sys.getrefcount(marker)
    t, p = open_reader(m)
    churn(m, marker if family[1] == "object" else 1)
    if family[1] == "object":
        assert sys.getrefcount(marker) - base >= CHURNED, "the reader keeps what it might read"

    for call in ending(end, m, t, p):
        before = slices_run()
        call()
        assert slices_run() - before <= 1, "a call beside a busy thread ran more than one slice"
    still_open = t if end == "reset" else None
    before = slices_run()
    del t, p
    assert slices_run() - before <= 1, "a close beside a busy thread ran more than one slice"
    assert drain_left(m), "an end beside a busy thread left its backlog for later"

    for i in range(READS):
        read_once(m, i)
        if not drain_left(m):
            break
    assert not drain_left(m), f"{READS} reads did not take the backlog"
    if family[1] == "object":
        assert sys.getrefcount(marker) == base, "every churned version went with the reads"
    assert len(m) == (1 if end == "commit" else 0)
    del still_open
