"""Transactions over hash stores: the Transaction state table, Participant
operations, the isolation anomalies each level prevents or allows (by hand
interleaved transactions), group commit, partial publication and the
lifetime of finished transactions."""

import sys
import threading

import pytest

import vellumkeep as vk

from test_threads import run_threads

STAMPED = ("snapshot", "serializable", "strict_serializable")
SERIAL = ("serializable", "strict_serializable")


def state_error(message):
    return pytest.raises(vk.StateError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$")


# --- the example and basic paths ------------------------------------------------


def test_mixed_stores_commit_together(variant):
    a = vk.HashMap(key=str, **variant)
    b = vk.HashSet(key=int)
    for _ in range(3):
        with vk.transaction(a, b) as (pa, pb):
            pa["x"] = pa.get("x", 0) + 1
            pb.add(7)
    assert a["x"] == 3 and 7 in b


def test_reads_see_own_pending_writes_and_nothing_leaks(variant):
    m = vk.HashMap(key=int, **variant)
    s = vk.HashSet(key=int, **variant)
    m[1] = "old"
    t = vk.transaction(m, s)
    pm, ps = t.begin()
    pm[1] = "new"
    pm[2] = "two"
    del pm[1]
    ps.add(5)
    assert 1 not in pm and pm[2] == "two" and pm.get(1, "d") == "d" and 5 in ps
    assert m[1] == "old" and 2 not in m and 5 not in s
    assert ps.discard(5) is True and ps.discard(6) is False
    with pytest.raises(KeyError) as info:
        del pm[99]
    assert info.value.args == (99,)
    t.stage()
    t.commit()
    assert 1 not in m and m[2] == "two" and 5 not in s


def test_begin_follows_arguments_while_work_runs_in_creation_order():
    a = vk.HashMap(key=int)
    b = vk.HashMap(key=int)
    t = vk.transaction(b, a)
    pb, pa = t.begin()
    pa[1] = "a"
    pb[1] = "b"
    assert t.begin() == (pb, pa) and len({pa, pb, *t.begin()}) == 2
    with t:
        pass
    assert a[1] == "a" and b[1] == "b"


# --- the state table ------------------------------------------------------------------


def open_txn():
    m = vk.HashMap(key=int)
    t = m.transaction()
    (p,) = t.begin()
    p[1] = 1
    return m, t


def finish(t):
    t.__exit__(None, None, None)


ACTIVE = "this transaction is no longer active"

# (steps that lead to the state, the call, the error it raises or None)
STATE_TABLE = [
    ([], "commit", "commit() requires a staged transaction"),
    ([], "rollback", "rollback() requires a staged transaction"),
    ([], "reset", None),
    ([], "stage", None),
    (["stage"], "stage", "stage() requires an open transaction"),
    (["stage"], "rollback", None),
    (["stage"], "reset", None),
    (["stage"], "commit", None),
    (["stage", "commit"], "commit", "commit() requires a staged transaction"),
    (["stage", "commit"], "stage", None),
    ([finish], "begin", "this transaction has already finished"),
    ([finish], "stage", "stage() requires an open transaction"),
    ([finish], "reset", "reset() requires a transaction that has not finished"),
    ([finish], "commit", "commit() requires a staged transaction"),
    ([finish], "rollback", "rollback() requires a staged transaction"),
    ([finish], "__enter__", "this transaction has already finished"),
    ([finish], finish, "this transaction has already finished"),
]


@pytest.mark.parametrize("steps, call, error", STATE_TABLE)
def test_state_table(steps, call, error):
    m, t = open_txn()
    for step in steps:
        step(t) if callable(step) else getattr(t, step)()
    run = (lambda: call(t)) if callable(call) else getattr(t, call)
    if error is None:
        run()
    else:
        with state_error(error):
            run()


def test_finished_participants_refuse_every_operation():
    m = vk.HashMap(key=int)
    s = vk.HashSet(key=int)
    with vk.transaction(m, s) as (pm, ps):
        pm[1] = 1
    for op in (lambda: pm[1], lambda: pm.__setitem__(2, 2), lambda: pm.__delitem__(1),
               lambda: pm.get(1), lambda: 1 in pm, lambda: pm.watch(1), lambda: ps.add(1),
               lambda: ps.discard(1), lambda: pm.update({3: 3})):
        with state_error(ACTIVE):
            op()
    assert m[1] == 1


def test_staged_participants_refuse_writes_and_answer_reads(variant):
    m = vk.HashMap(key=int, **variant)
    m[1] = "one"
    t = m.transaction()
    (p,) = t.begin()
    p[2] = "two"
    t.stage()
    with state_error("operation not permitted in this transaction state"):
        p[3] = "three"
    assert p[1] == "one"
    t.rollback()
    p[3] = "three"
    t.stage()
    t.commit()
    assert dict((k, m[k]) for k in (1, 2, 3)) == {1: "one", 2: "two", 3: "three"}


def test_exception_in_block_discards_everything():
    m = vk.HashMap(key=int)
    t = m.transaction()
    with pytest.raises(ZeroDivisionError):
        with t as (p,):
            p[1] = 1
            1 / 0
    assert 1 not in m
    with state_error("this transaction has already finished"):
        t.begin()


# --- participant arguments ---------------------------------------------------------


def test_participant_argument_errors():
    m = vk.HashMap(key=int)
    s = vk.HashSet(key=int)
    pm, ps = vk.transaction(m, s).begin()
    cases = [
        (lambda: ps[1], TypeError, "this participant is a set, which has no values to read"),
        (lambda: ps.get(1), TypeError, "this participant is a set, which has no values to read"),
        (lambda: ps.__setitem__(1, 1), TypeError,
         "this participant is a set; use add() rather than assigning a value"),
        (lambda: pm.add(1), TypeError, "this participant is a map; assign a value rather than calling add()"),
        (lambda: pm.get(), TypeError, "get() takes one or two arguments"),
        (lambda: pm.get(1, 2, 3), TypeError, "get() takes one or two arguments"),
        (lambda: pm.scan(), TypeError, "this participant has no ordering, so it cannot be scanned"),
        (lambda: pm.__delitem__(slice(1, 2)), TypeError,
         "this participant has no ordering, so it cannot be sliced"),
        (lambda: pm.update([(1, 2)]), TypeError, "update() needs a mapping"),
        (lambda: pm.update(5), TypeError, "update() needs a mapping"),
        (lambda: pm["x"], TypeError, None),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            assert str(info.value) == message
    assert ("x" in pm) is False and ("x" in ps) is False


def test_update_keeps_pairs_before_a_failure():
    m = vk.HashMap(key=int)
    t = m.transaction()
    (p,) = t.begin()
    with pytest.raises(TypeError):
        p.update({1: "a", 2: "b", "bad": "c", 4: "d"})
    assert p[1] == "a" and p[2] == "b" and 4 not in p

    class Pairs:
        def items(self):
            return [(5, "e"), (6, "f", "g")]

    with pytest.raises(ValueError, match=r"^update\(\) needs pairs, got a sequence of length 3$"):
        p.update(Pairs())
    assert p[5] == "e"
    t.reset()
    assert 1 not in p and 5 not in p


# --- the anomaly matrix -------------------------------------------------------------
#
# Each case interleaves two transactions by hand and reports what happened;
# `expected(level)` says what the level promises. The stores are one map
# (keys "x" and "y" side by side) or two maps (x in the first, y in the second).


def pair_of_stores(variant, two):
    a = vk.HashMap(key=str, **variant)
    b = vk.HashMap(key=str, **variant) if two else a
    return a, b


def views(a, b):
    """Opens a transaction over the stores; returns it and the views of x and y."""
    if a is b:
        t = a.transaction()
        (p,) = t.begin()
        return t, p, p
    t = vk.transaction(a, b)
    pa, pb = t.begin()
    return t, pa, pb


def commit(t):
    """Stages and commits; the conflict class raised, or None."""
    try:
        with t:
            pass
    except vk.ConflictError as e:
        return type(e)
    return None


def dirty_write(a, b):
    a["x"], b["y"] = 0, 0
    t1, x1, y1 = views(a, b)
    t2, x2, y2 = views(a, b)
    x1["x"], y1["y"] = 1, 1
    x2["x"], y2["y"] = 2, 2
    first, second = commit(t1), commit(t2)
    return first, second, (a["x"], b["y"])


def aborted_read(a, b):
    a["x"] = 0
    t1, x1, _ = views(a, b)
    x1["x"] = 1
    t2, x2, _ = views(a, b)
    seen_during = x2["x"]
    t1.reset()
    commit(t1)
    return seen_during, a["x"], x2["x"]


def intermediate_read(a, b):
    a["x"] = 0
    t1, x1, _ = views(a, b)
    x1["x"] = 1
    x1["x"] = 2
    t2, x2, _ = views(a, b)
    during = x2["x"]
    commit(t1)
    t3, x3, _ = views(a, b)
    return during, x3["x"]


def lost_update(a, b, watch=False):
    a["x"] = 0
    t1, x1, _ = views(a, b)
    t2, x2, _ = views(a, b)
    if watch:
        x1.watch("x")
        x2.watch("x")
    r1, r2 = x1["x"], x2["x"]
    x1["x"] = r1 + 1
    x2["x"] = r2 + 1
    first, second = commit(t1), commit(t2)
    return first, second, a["x"]


def read_skew(a, b):
    a["x"], b["y"] = 0, 0
    t1, x1, y1 = views(a, b)
    seen_x = x1["x"]
    t2, x2, y2 = views(a, b)
    x2["x"], y2["y"] = 1, 1
    commit(t2)
    seen_y = y1["y"]
    return seen_x, seen_y, commit(t1)


def write_skew(a, b):
    a["x"], b["y"] = 0, 0
    t1, x1, y1 = views(a, b)
    t2, x2, y2 = views(a, b)
    if x1["x"] + y1["y"] == 0:
        y1["y"] = 1
    if x2["x"] + y2["y"] == 0:
        x2["x"] = 1
    first, second = commit(t1), commit(t2)
    return first, second, a["x"] + b["y"]


def expect_dirty_write(level):
    if level in STAMPED:
        return (None, vk.WriteConflictError, (1, 1))
    return (None, None, (2, 2))


def expect_lost_update(level):
    if level in STAMPED:
        return (None, vk.WriteConflictError, 1)
    return (None, None, 1)  # allowed: the second increment is lost


def expect_watched_lost_update(level):
    if level in STAMPED:  # the write or the watched read refuses first
        return {(None, vk.WriteConflictError, 1), (None, vk.ReadConflictError, 1)}
    return {(None, vk.ReadConflictError, 1)}


def expect_read_skew(level):
    if level == "snapshot":
        return {(0, 0, None)}
    if level in SERIAL:
        return {(0, 0, None), (0, 0, vk.ReadConflictError)}
    return {(0, 0, None), (0, 1, None)}  # a newer committed value may show


def expect_write_skew(level):
    if level in SERIAL:
        return (None, vk.ReadConflictError, 1)
    return (None, None, 2)  # snapshot and below allow it


ANOMALIES = {
    "G0 dirty write": (dirty_write, expect_dirty_write),
    "G1a aborted read": (aborted_read, lambda level: (0, 0, 0)),
    "G1b intermediate read": (intermediate_read, lambda level: (0, 2)),
    "P4 lost update": (lost_update, expect_lost_update),
    "P4 lost update, watched": (lambda a, b: lost_update(a, b, watch=True), expect_watched_lost_update),
    "G-single read skew": (read_skew, expect_read_skew),
    "G2-item write skew": (write_skew, expect_write_skew),
}


@pytest.mark.parametrize("two", [False, True], ids=["one store", "two stores"])
@pytest.mark.parametrize("case", list(ANOMALIES))
def test_anomaly_matrix(variant, case, two):
    run, expected = ANOMALIES[case]
    got = run(*pair_of_stores(variant, two))
    want = expected(variant["isolation"])
    if isinstance(want, set):
        assert got in want
    else:
        assert got == want


# --- group commit, partial publication and lifetime -------------------------------


def test_group_validation_failure_publishes_nothing():
    a = vk.HashMap(key=int, isolation="serializable")
    b = vk.HashMap(key=int, isolation="serializable")
    b[1] = 0
    t = vk.transaction(a, b)
    pa, pb = t.begin()
    pa[1] = "a"
    pb[2] = pb[1]
    t.stage()
    b[1] = 5  # publishes over the read of the second participant
    with pytest.raises(vk.ReadConflictError):
        t.commit()
    assert 1 not in a and 2 not in b
    t.rollback()
    t.reset()
    pb[2] = pb[1]
    t.stage()
    t.commit()
    assert b[2] == 5


pause_group_commits = getattr(vk, "_pause_group_commits", None)


@pytest.mark.skipif(pause_group_commits is None, reason="built without test hooks")
@pytest.mark.parametrize("isolation", SERIAL)
def test_nothing_lands_between_validation_and_publication(isolation):
    # x lives in one store, y in another; at most one may become 1. The
    # first transaction pauses between its validation and its publication
    # while the second runs whole: it must wait for the publication and
    # then see y changed, not commit inside the window.
    a = vk.HashMap(key=str, isolation=isolation)
    b = vk.HashMap(key=str, isolation=isolation)
    a["x"], b["y"] = 0, 0
    t1 = vk.transaction(a, b)
    pa, pb = t1.begin()
    if pa["x"] + pb["y"] == 0:
        pb["y"] = 1
    t1.stage()
    before = vk._group_commit_pauses()
    outcome = {}

    def writer():
        while vk._group_commit_pauses() == before:
            pass
        try:
            with vk.transaction(a, b) as (qa, qb):
                if qa["x"] + qb["y"] == 0:
                    qa["x"] = 1
            outcome["second"] = None
        except vk.ConflictError as e:
            outcome["second"] = type(e)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    pause_group_commits(200_000)
    try:
        t1.commit()
    finally:
        pause_group_commits(0)
    thread.join(60)
    assert not thread.is_alive()
    assert (b["y"], a["x"]) == (1, 0)
    assert outcome["second"] in (None, vk.ReadConflictError)


def test_partial_publication_leaves_the_rest_discardable():
    first = vk.HashMap(key=int)  # created first: first in canonical order
    second = vk.HashMap(key=int, isolation="serializable", sharing="partitioned")
    second[1] = 0
    t = vk.transaction(second, first)
    p2, p1 = t.begin()
    p1[1] = "published"
    p2[2] = p2[1]
    t.stage()
    second[1] = 9
    with pytest.raises(vk.ReadConflictError):
        t.commit()
    assert first[1] == "published" and 2 not in second
    with state_error("rollback() requires a staged transaction"):
        t.rollback()
    t.reset()
    assert 2 not in p2
    # Nothing of the refused participant is left to block another writer.
    with second.transaction() as (p,):
        p[2] = "other"
    assert second[2] == "other"


def test_partial_publication_in_a_with_block_releases_everything():
    first = vk.HashMap(key=int)
    second = vk.HashMap(key=int, isolation="serializable", sharing="partitioned")
    second[1] = 0
    t = vk.transaction(first, second)
    with pytest.raises(vk.ReadConflictError):
        with t as (p1, p2):
            p1[1] = "published"
            p2[2] = p2[1]
            t.stage()
            second[1] = 9
    assert first[1] == "published"
    with state_error("reset() requires a transaction that has not finished"):
        t.reset()
    with state_error(ACTIVE):
        p2[3] = 3
    with second.transaction() as (p,):
        p[2] = "other"
    second.clear()  # the finished transaction registers no reader


def test_refused_commit_in_a_with_block_can_be_retried_or_rolled_back():
    m = vk.HashMap(key=int, isolation="serializable")
    m[1] = 0
    t = m.transaction()
    with pytest.raises(vk.ReadConflictError):
        with t as (p,):
            p[2] = p[1]
            t.stage()
            m[1] = 1
    with state_error("reset() requires a transaction that has not finished"):
        t.reset()
    t.rollback()
    assert 2 not in m
    m[2] = "free"  # nothing staged is left behind


def test_write_free_commit_causes_no_conflict(variant):
    m = vk.HashMap(key=int, **variant)
    m[1] = 0
    t = m.transaction()
    (p,) = t.begin()
    p[2] = p[1]
    with m.transaction() as (q,):
        q.get(1)
    t.stage()
    t.commit()
    assert m[2] == 0


def test_finished_and_dropped_transactions_release_the_store(variant):
    m = vk.HashMap(key=int, **variant)
    with m.transaction() as (p,):
        p[1] = 1
    m.clear()  # `p` still names a participant of the finished transaction
    t = m.transaction()
    (q,) = t.begin()
    q[2] = "staged"
    t.stage()
    del t, q  # no collector run needed: views and transaction form no cycle
    with m.transaction() as (r,):
        r[2] = "free"
    assert m[2] == "free"
    m.clear()


STAMPED_OPEN = ("a transaction over this store is still open; it must end (leave its with "
                "block, or be released) before the store can be cleared")
MONOTONIC_STAGED = ("a transaction over this store has writes staged in it; commit, roll back "
                    "or reset that transaction before clearing the store")


@pytest.mark.parametrize("kind", ["HashMap", "SortedSet"])
def test_clear_refused_by_an_open_transaction_says_what_ends_it(kind, variant):
    m = getattr(vk, kind)(key=int, **variant)
    stamped = variant["isolation"] != "monotonic_atomic_view"
    t = m.transaction()
    (p,) = t.begin()
    if kind == "HashMap":
        p[1] = 1
    else:
        p.add(1)
    clears = [m.clear] + ([lambda: m.__delitem__(slice(None))] if kind == "SortedSet" else [])
    if stamped:  # an open reader alone is enough
        for clear in clears:
            with state_error(STAMPED_OPEN):
                clear()
    t.stage()
    for clear in clears:
        with state_error(STAMPED_OPEN if stamped else MONOTONIC_STAGED):
            clear()
    t.commit()
    if stamped:
        with state_error(STAMPED_OPEN):
            m.clear()
    del t, p
    m.clear()
    assert len(m) == 0


# --- threads ---------------------------------------------------------------------------


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("isolation", ["snapshot", "serializable"])
def test_opposite_orders_do_not_deadlock(isolation, sharing):
    a = vk.HashMap(key=int, isolation=isolation, sharing=sharing)
    b = vk.HashMap(key=int, isolation=isolation, sharing=sharing)
    a[0], b[0] = 0, 0
    rounds = 300

    def body(i):
        done = 0
        while done < rounds:
            stores = (a, b) if i % 2 == 0 else (b, a)
            try:
                with vk.transaction(*stores) as (p, q):
                    p[0] = p[0] + 1
                    q[0] = q[0] + 1
            except vk.ConflictError:
                continue
            done += 1
        return done

    total = sum(run_threads(body, count=4))
    if sharing == "locked":
        assert a[0] == b[0] == total
    else:
        # Participants commit in turn here, a (made first) before b: another
        # transaction can commit b between this one's commits of a and b,
        # which then refuses b with a already published. No increment is
        # lost; a refused one may have landed in a.
        assert b[0] == total and a[0] >= total


def test_threads_sharing_one_transaction(variant):
    m = vk.HashMap(key=int, **variant)
    s = vk.HashSet(key=int, **variant)
    t = vk.transaction(m, s)
    pm, ps = t.begin()
    per = 500

    def body(i):
        for j in range(per):
            k = i * per + j
            pm[k] = k
            ps.add(k)
            assert pm[k] == k and k in ps

    run_threads(body, count=8)
    t.stage()
    t.commit()
    assert len(m) == len(s) == 8 * per
    assert all(m[k] == k for k in range(8 * per))


def test_object_values_return_to_baseline(variant):
    held = object()
    base = sys.getrefcount(held)
    m = vk.HashMap(key=int, value="object", **variant)
    for end in ("commit", "rollback", "reset", "drop"):
        t = m.transaction()
        (p,) = t.begin()
        p[1] = held
        p[2] = held
        p[2] = "replaced"
        if end != "drop":
            t.stage()
            getattr(t, end)()
        del t, p
        if end == "commit":
            assert m[1] is held
            del m[1]
        assert sys.getrefcount(held) == base, end
    assert len(m) == 1 and m[2] == "replaced"
