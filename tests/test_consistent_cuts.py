"""A transaction over several 'locked' stores reads one cut of them: at a
stamped level it sees every group commit over those stores whole or not at
all, whether it was just opened, reset() or registered again by its own
commit; at 'monotonic_atomic_view', once it has seen a group's write in one
store, its later reads of the group's other stores see that write too.

Writers move value between the stores inside one group commit, so every
commit keeps a total, while a batch writer keeps the stores' locks busy;
readers audit the total. Each such case runs VELLUMKEEP_CUT_SECONDS (0.4 s
unless set; 10 for a long run by hand), and on until every reader has made
MIN_AUDITS audits. In test builds a group commit can be paused, which
places a reader inside a group's publication, or a reset() between its
stores while another group commits. Every thread is joined against a
deadline.
"""

import os
import random
import threading
import time

import pytest

import vellumkeep as vk

from history_checker import STAMPED
from test_histories import buildable
from test_threads import DEADLINE, run_threads

SECONDS = float(os.environ.get("VELLUMKEEP_CUT_SECONDS", "0.4"))
WRITERS = 3
# How a reader takes the snapshot of its next audit: a new transaction, the
# same one reset(), or the same one after a read-only stage() and commit().
READS = ("fresh", "reset", "commit")
BALANCE = 100
TOKENS = 3
# What a batch writer rewrites in each store in turn, beside the keys the
# audits read, so that the stores' locks are often busy.
BATCH_ITEMS = [(k, 0) for k in range(1000, 1200)]
BATCH_MEMBERS = list(range(1000, 1200))
# Audits each reader makes at the least, whatever the time allows.
MIN_AUDITS = 20


# A map store holds one account (key 0); a transfer moves an amount between
# two of them. A set store holds tokens; a move takes a token from the set
# that holds it to another, so exactly one set holds each token.


def fill_accounts(stores):
    for s in stores:
        s[0] = BALANCE


def accounts_agree(views):
    return sum(p[0] for p in views) == BALANCE * len(views)


def transfer(rng, stores):
    i, j = rng.sample(range(len(stores)), 2)
    amount = rng.randint(1, 9)
    with vk.transaction(stores[i], stores[j]) as (src, dst):
        src[0] = src[0] - amount
        dst[0] = dst[0] + amount


def fill_tokens(stores):
    stores[0].update(range(TOKENS))


def tokens_agree(views):
    return all(sum(tok in p for p in views) == 1 for tok in range(TOKENS))


def move_token(rng, stores):
    tok = rng.randrange(TOKENS)
    # Read outside the transaction, the holder may be stale by now; the
    # transaction's own read decides.
    src = next((s for s in stores if tok in s), None)
    if src is None:
        return
    with vk.transaction(src, rng.choice([s for s in stores if s is not src])) as (ps, pd):
        if tok in ps:
            ps.discard(tok)
            pd.add(tok)


FAMILIES = {
    "HashMap": (vk.HashMap, fill_accounts, transfer, accounts_agree),
    "SortedMap": (vk.SortedMap, fill_accounts, transfer, accounts_agree),
    "HashSet": (vk.HashSet, fill_tokens, move_token, tokens_agree),
    "SortedSet": (vk.SortedSet, fill_tokens, move_token, tokens_agree),
}


def audit_while_writing(stores, write, audit_one, seconds):
    """Runs WRITERS threads calling write(rng, stores), one reader thread per
    way of READS calling audit_one(views) after each new snapshot, and the
    batch writer, for `seconds` and until every reader has made MIN_AUDITS
    audits; returns {way: (audits, wrong audits)}."""
    stop_at = time.monotonic() + seconds
    # The writers go on until the last reader is done, so that every audit
    # has writes beside it however late a loaded machine lets a reader run.
    readers_left = [len(READS)]
    readers_done = threading.Event()
    count_lock = threading.Lock()

    def body(i):
        rng = random.Random(i)
        if i == WRITERS + len(READS):
            while not readers_done.is_set():
                for s in stores:
                    s.update(BATCH_ITEMS if isinstance(s, (vk.HashMap, vk.SortedMap)) else BATCH_MEMBERS)
            return None
        if i < WRITERS:
            while not readers_done.is_set():
                try:
                    write(rng, stores)
                except vk.ConflictError:
                    pass
            return None
        way = READS[i - WRITERS]
        audits = wrong = 0
        try:
            t = vk.transaction(*stores)
            views = t.begin()
            while audits < MIN_AUDITS or time.monotonic() < stop_at:
                if way == "fresh":
                    t = vk.transaction(*stores)
                    views = t.begin()
                elif way == "reset":
                    t.reset()
                else:
                    try:
                        t.stage()
                        t.commit()
                    except vk.ConflictError:  # what it read was published over
                        t.reset()
                audits += 1
                wrong += not audit_one(views)
        finally:
            with count_lock:
                readers_left[0] -= 1
                if readers_left[0] == 0:
                    readers_done.set()
        return audits, wrong

    return dict(zip(READS, run_threads(body, count=WRITERS + len(READS) + 1)[WRITERS:]))


@pytest.mark.parametrize("count", [2, 3])
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("family", list(FAMILIES))
def test_audits_see_each_group_commit_whole(family, isolation, count):
    make, fill, write, agree = FAMILIES[family]
    if not buildable(make, isolation):
        pytest.skip(f"{family} at {isolation} is not in this build")
    stores = [make(key=int, isolation=isolation) for _ in range(count)]
    fill(stores)
    results = audit_while_writing(stores, write, agree, SECONDS)
    assert all(audits for audits, _ in results.values()), results
    assert agree(stores), "the commits did not keep the total"
    assert all(wrong == 0 for _, wrong in results.values()), (
        f"{family} x{count} at {isolation}: (audits, wrong audits) by way of reading: {results}")


@pytest.mark.parametrize("count", [2, 3])
@pytest.mark.parametrize("make", [vk.HashMap, vk.SortedMap], ids=lambda m: m.__name__)
def test_monotonic_reads_keep_a_group_seen_in_one_store(make, count):
    # Every group writes one counter into every store, the counter rising
    # with each commit (the watch orders them), so a read below a value the
    # transaction has already seen anywhere missed a group it had seen.
    stores = [make(key=int, isolation="monotonic_atomic_view") for _ in range(count)]
    for s in stores:
        s[0] = 0

    def write(rng, stores):
        with vk.transaction(*stores) as views:
            views[0].watch(0)
            n = views[0][0] + 1
            for p in views:
                p[0] = n

    def audit_one(views):
        seen = 0
        for turn in range(3):
            for p in views[::-1] if turn % 2 else views:
                now = p[0]
                if now < seen:
                    return False
                seen = now
        return True

    results = audit_while_writing(stores, write, audit_one, SECONDS)
    assert all(audits for audits, _ in results.values()), results
    assert len({s[0] for s in stores}) == 1 and stores[0][0] > 0
    assert all(wrong == 0 for _, wrong in results.values()), (
        f"{make.__name__} x{count}: (audits, wrong audits) by way of reading: {results}")


needs_pause_hook = pytest.mark.skipif(getattr(vk, "_pause_group_commits", None) is None,
                                      reason="built without test hooks")


def start_paused_group(at, stores):
    """Starts a thread whose group commit writes 1 to key 0 of each of
    `stores` and pauses 200 ms at point `at` (0: between its passes, 1:
    after its first publication); returns the thread once the pause has
    begun. Group commits made after it do not pause."""
    def group():
        with vk.transaction(*stores) as views:
            for p in views:
                p[0] = 1

    before = vk._group_commit_pauses()
    vk._pause_group_commits(200_000, at)
    thread = threading.Thread(target=group, daemon=True)
    try:
        thread.start()
        give_up = time.monotonic() + DEADLINE
        while vk._group_commit_pauses() == before and time.monotonic() < give_up:
            time.sleep(0.0005)
    finally:
        vk._pause_group_commits(0)  # the pause under way keeps its length
    assert vk._group_commit_pauses() == before + 1 and thread.is_alive()
    return thread


@needs_pause_hook
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("make", [vk.HashMap, vk.SortedMap], ids=lambda m: m.__name__)
def test_a_group_caught_between_its_publications_is_seen_whole(make, isolation):
    # While the group pauses after publishing its first store, a new
    # transaction, a reset() one and one registered again by a read-only
    # commit read both stores. A reader may wait for the rest of the group,
    # so the readers run in threads and the pause ends by itself.
    if not buildable(make, isolation):
        pytest.skip(f"{make.__name__} at {isolation} is not in this build")
    a, b = make(key=int, isolation=isolation), make(key=int, isolation=isolation)
    a[0], b[0] = 0, 0
    kept = vk.transaction(a, b)
    kept_views = kept.begin()
    assert [p[0] for p in kept_views] == [0, 0]
    unread = vk.transaction(a, b)  # reads nothing, so its commit is never refused
    unread_views = unread.begin()
    group = start_paused_group(1, (a, b))

    def read(i):
        if i == 0:
            views = vk.transaction(a, b).begin()
        elif i == 1:
            kept.reset()
            views = kept_views
        else:
            unread.stage()
            unread.commit()
            views = unread_views
        return tuple(p[0] for p in views)

    seen = dict(zip(READS, run_threads(read, count=3)))
    group.join(DEADLINE)
    assert not group.is_alive()
    assert (a[0], b[0]) == (1, 1)
    assert all(pair in ((0, 0), (1, 1)) for pair in seen.values()), seen


@needs_pause_hook
@pytest.mark.parametrize("isolation", STAMPED)
@pytest.mark.parametrize("make", [vk.HashMap, vk.SortedMap], ids=lambda m: m.__name__)
def test_a_reset_held_up_between_its_stores_sees_a_group_whole(make, isolation):
    # reset() takes the reader's stores in turn; a group pausing between its
    # passes holds the middle one, so the reset waits there while another
    # group commits over the outer two.
    if not buildable(make, isolation):
        pytest.skip(f"{make.__name__} at {isolation} is not in this build")
    first, middle, last, other = (make(key=int, isolation=isolation) for _ in range(4))
    first[0], last[0] = 0, 0
    kept = vk.transaction(first, middle, last)
    views = kept.begin()
    holder = start_paused_group(0, (middle, other))

    def work(i):
        if i == 0:
            kept.reset()
            return views[0][0], views[2][0]
        time.sleep(0.05)  # the reset is waiting for the middle store by now
        with vk.transaction(first, last) as (pf, pl):
            pf[0], pl[0] = 1, 1
        return None

    seen = run_threads(work, count=2)[0]
    holder.join(DEADLINE)
    assert not holder.is_alive()
    assert (first[0], last[0], middle[0]) == (1, 1, 1)
    assert seen in ((0, 0), (1, 1)), seen
