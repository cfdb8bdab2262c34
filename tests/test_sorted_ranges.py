"""Windows of keys in the sorted stores: scan, popmin and slice deletion, on
the stores and through participants, at every isolation level of the
'locked' sorted stores, with the anomalies a window read must catch."""

import threading

import pytest

import vellumkeep as vk

from test_threads import run_threads
from test_transactions import ANOMALIES, SERIAL, commit

ISOLATIONS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")


@pytest.fixture(params=["locked", "partitioned"])
def sharing(request):
    return request.param


@pytest.fixture(params=ISOLATIONS)
def isolation(request, sharing):
    for make in (vk.SortedMap, vk.SortedSet):
        try:
            make(key=int, isolation=request.param, sharing=sharing)
        except ValueError as e:
            if "cannot be built with this combination" not in str(e):
                raise
            pytest.skip(f"{make.__name__} at {request.param}, {sharing} is not in this build")
    return request.param


def filled(isolation, keys=(1, 3, 5, 7, 9), value="scalar", sharing="locked"):
    m = vk.SortedMap(key=int, value=value, isolation=isolation, sharing=sharing)
    s = vk.SortedSet(key=int, isolation=isolation, sharing=sharing)
    m.update((k, k * 10) for k in keys)
    s.update(keys)
    return m, s


# --- scan --------------------------------------------------------------------

WINDOWS = [
    ((), {}, [1, 3, 5, 7, 9]),
    ((3,), {}, [3, 5, 7, 9]),
    ((4,), {}, [5, 7, 9]),
    ((None, 5), {}, [1, 3]),
    ((2, 8), {}, [3, 5, 7]),
    ((), {"start": 2, "stop": 8}, [3, 5, 7]),
    ((5, 5), {}, []),
    ((7, 3), {}, []),
    ((), {"limit": 0}, []),
    ((), {"limit": 2}, [1, 3]),
    ((4,), {"limit": 1}, [5]),
    ((), {"limit": None}, [1, 3, 5, 7, 9]),
    ((10,), {}, []),
]


@pytest.mark.parametrize("args, kwargs, want", WINDOWS)
def test_scan_windows(isolation, sharing, args, kwargs, want):
    m, s = filled(isolation, sharing=sharing)
    assert s.scan(*args, **kwargs) == want
    assert m.scan(*args, **kwargs) == [(k, k * 10) for k in want]
    with m.transaction() as (p,):
        assert p.scan(*args, **kwargs) == [(k, k * 10) for k in want]


def test_scan_of_strings_and_objects():
    m = vk.SortedMap(key=str, value="object")
    marker = object()
    m.update({"pear": marker, "apple": [1], "fig" * 20: None})
    got = m.scan("b")
    assert [k for k, _ in got] == ["fig" * 20, "pear"] and got[1][1] is marker
    s = vk.SortedSet(key=bytes)
    s.update([b"b", b"a" * 30, b"c"])
    assert s.scan(None, b"c") == [b"a" * 30, b"b"]


SCAN_ERRORS = [
    ((1, 2, 3), {}, TypeError, "scan() takes at most two positional arguments"),
    ((1,), {"start": 2}, TypeError, "scan() got multiple values for 'start'"),
    ((None,), {"start": 2}, TypeError, "scan() got multiple values for 'start'"),
    ((1, 2), {"stop": 3}, TypeError, "scan() got multiple values for 'stop'"),
    ((), {"stop": 1, "step": 2}, TypeError, "scan() got an unexpected keyword argument 'step'"),
    ((), {"limit": -1}, ValueError, "limit cannot be negative"),
    ((), {"limit": -5}, ValueError, "limit cannot be negative"),
    ((), {"limit": 2**70}, OverflowError, None),
    ((), {"limit": "3"}, TypeError, None),
    (("a",), {}, TypeError, None),
    ((None, 1.5), {}, TypeError, None),
]


@pytest.mark.parametrize("args, kwargs, error, message", SCAN_ERRORS)
def test_scan_argument_errors(args, kwargs, error, message):
    s = vk.SortedSet(key=int)
    m = vk.SortedMap(key=int)
    t = vk.transaction(m)
    (p,) = t.begin()
    for scan in (s.scan, m.scan, p.scan):
        with pytest.raises(error) as info:
            scan(*args, **kwargs)
        if message is not None:
            assert str(info.value) == message
    t.reset()


def test_participant_scan_merges_pending_writes(isolation, sharing):
    m, s = filled(isolation, sharing=sharing)
    with vk.transaction(m, s) as (pm, ps):
        pm[4] = "four"
        pm[5] = "five"
        del pm[7]
        ps.add(0)
        ps.discard(3)
        assert pm.scan(3, 9) == [(3, 30), (4, "four"), (5, "five")]
        assert pm.scan() == [(1, 10), (3, 30), (4, "four"), (5, "five"), (9, 90)]
        assert pm.scan(limit=2) == [(1, 10), (3, 30)]
        assert ps.scan() == [0, 1, 5, 7, 9] and ps.scan(limit=1) == [0]
        assert ps.scan(None, 2) == [0, 1]
        # Nothing pending shows outside the transaction.
        assert m.scan(3, 9) == [(3, 30), (5, 50), (7, 70)] and s.scan(None, 2) == [1]
    assert m.scan(3, 9) == [(3, 30), (4, "four"), (5, "five")] and s.scan() == [0, 1, 5, 7, 9]


def test_participant_scan_of_hash_store_and_finished_transaction():
    h = vk.HashMap(key=int)
    m = vk.SortedMap(key=int)
    with vk.transaction(h, m) as (ph, pm):
        with pytest.raises(TypeError, match="^this participant has no ordering, so it cannot be scanned$"):
            ph.scan(1, 2, 3)
    with pytest.raises(vk.StateError, match="^this transaction is no longer active$"):
        pm.scan()


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_snapshot_scans_do_not_see_later_commits(sharing):
    for isolation in ("snapshot", "serializable", "strict_serializable"):
        m, _ = filled(isolation, sharing=sharing)
        t = m.transaction()
        (p,) = t.begin()
        m[4] = 40
        del m[5]
        assert p.scan(2, 8) == [(3, 30), (5, 50), (7, 70)]
        assert m.scan(2, 8) == [(3, 30), (4, 40), (7, 70)]
        t.reset()


# --- phantoms --------------------------------------------------------------------


def scanned_then_committed(isolation, sharing, scan_args, scan_kwargs, insert):
    """t1 scans a window and writes elsewhere; t2 inserts `insert` and commits
    first. The conflict t1 meets, or None."""
    m, _ = filled(isolation, sharing=sharing)
    t1 = m.transaction()
    (p1,) = t1.begin()
    p1.scan(*scan_args, **scan_kwargs)
    p1[100] = 1
    m[insert] = 0
    return commit(t1)


PHANTOM_CASES = [
    ((2, 8), {}, 4, True),
    ((2, 8), {}, 8, False),
    ((2, 8), {}, 1, False),
    ((2, 8), {"limit": 1}, 6, "past the limit"),  # beyond the last key returned, inside the window
    ((2, 8), {"limit": 1}, 2, True),  # before the last key returned: the list would change
    ((2, 8), {"limit": 0}, 2, True),
    ((5,), {}, 50, True),
    ((None, 5), {}, -3, True),
    ((), {}, 1000, True),
    ((6, 2), {}, 4, False),
]


@pytest.mark.parametrize("args, kwargs, insert, inside", PHANTOM_CASES)
def test_a_commit_inside_a_scanned_window_is_a_phantom(isolation, sharing, args, kwargs, insert, inside):
    got = scanned_then_committed(isolation, sharing, args, kwargs, insert)
    if isolation not in SERIAL:
        assert got is None
    elif inside == "past the limit" and sharing == "partitioned":
        # A locked store records the whole window a limit cut short; a
        # partitioned one records each partition up to the key it stopped
        # at, which covers all the list depended on. Whether the key past the
        # limit is covered depends on which partitions the keys route to.
        assert got in (None, vk.PhantomConflictError)
    elif inside:
        assert got is vk.PhantomConflictError
    elif sharing == "partitioned":
        # Each partition records the window up to its own next key, or to
        # the end when it has none, so a commit past the stop may conflict.
        assert got in (None, vk.PhantomConflictError)
    else:
        assert got is None


def test_erase_inside_a_scanned_window_is_a_phantom(isolation, sharing):
    m, _ = filled(isolation, sharing=sharing)
    t = m.transaction()
    (p,) = t.begin()
    assert p.scan(2, 8) == [(3, 30), (5, 50), (7, 70)]
    p[100] = 1
    del m[5]
    if isolation in SERIAL:
        # A partitioned scan also notes the keys it returned as read, so
        # erasing one of them may surface as a read conflict first.
        with pytest.raises(vk.PhantomConflictError if sharing == "locked" else vk.ConflictError):
            t.stage()
        t.reset()
        assert 100 not in m
    else:
        assert commit(t) is None and m[100] == 1


def predicate_write_skew(a, b):
    """Each transaction counts the keys of a window and, seeing fewer than two,
    adds one of its own: together they overfill it."""
    a[1] = 1
    t1, t2 = a.transaction(), a.transaction()
    (p1,), (p2,) = t1.begin(), t2.begin()
    if len(p1.scan(0, 10)) < 2:
        p1[2] = 1
    if len(p2.scan(0, 10)) < 2:
        p2[3] = 1
    return commit(t1), commit(t2), len(a.scan(0, 10))


def offers_scan(store):
    try:
        store.scan(limit=0)
    except NotImplementedError:
        return False
    return True


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("two", [False, True], ids=["one store", "two stores"])
@pytest.mark.parametrize("case", list(ANOMALIES) + ["G2 predicate write skew"])
def test_anomaly_matrix_over_sorted_maps(isolation, case, two, sharing):
    try:
        a = vk.SortedMap(key=str, isolation=isolation, sharing=sharing)
    except ValueError:
        pytest.skip(f"SortedMap at {isolation}, {sharing} is not in this build")
    b = vk.SortedMap(key=str, isolation=isolation, sharing=sharing) if two else a
    level = a.isolation  # partitioned monotonic_atomic_view is delivered as read_committed
    if case == "G2 predicate write skew":
        c = vk.SortedMap(key=int, isolation=isolation, sharing=sharing)
        if not offers_scan(c):
            pytest.skip("scan of this variant is not in this build")
        got = predicate_write_skew(c, None)
        want = (None, vk.PhantomConflictError, 2) if level in SERIAL else (None, None, 3)
    else:
        run, expected = ANOMALIES[case]
        got, want = run(a, b), expected(level)
    if isinstance(want, set):
        assert got in want
    else:
        assert got == want


# --- popmin ----------------------------------------------------------------------


def test_popmin(isolation, sharing):
    m, s = filled(isolation, keys=(5, 3, 9), sharing=sharing)
    del m[3]
    s.discard(3)
    assert m.popmin() == (5, 50) and s.popmin() == 5
    assert m.popmin() == (9, 90) and s.popmin() == 9
    assert len(m) == len(s) == 0 and 9 not in m and 9 not in s
    with pytest.raises(KeyError) as info:
        m.popmin()
    assert info.value.args == ("popmin(): store is empty",)
    with pytest.raises(KeyError) as info:
        s.popmin()
    assert info.value.args == ("popmin(): set is empty",)


def test_popmin_skips_pending_writes_and_leaves_snapshots_alone(isolation, sharing):
    m, _ = filled(isolation, keys=(5,), sharing=sharing)
    t = m.transaction()
    (p,) = t.begin()
    p[1] = 1
    t.stage()
    assert m.popmin() == (5, 50)
    with pytest.raises(KeyError):
        m.popmin()
    t.commit()
    assert m.popmin() == (1, 1)
    if isolation != "monotonic_atomic_view":
        m[7] = 70
        t = m.transaction()
        (p,) = t.begin()
        assert m.popmin() == (7, 70)
        assert p[7] == 70  # the snapshot still holds it
        p[7] = 71
        with pytest.raises(vk.WriteConflictError):
            t.stage()
        t.reset()


def test_popmin_of_objects_hands_the_object_back():
    m = vk.SortedMap(key=str, value="object")
    marker = object()
    m["a"] = marker
    assert m.popmin() == ("a", marker) and m.popmin.__doc__.startswith("popmin()\n")


fail_all_allocations = getattr(vk, "_fail_all_allocations", None)


@pytest.mark.skipif(fail_all_allocations is None, reason="built without test hooks")
def test_popmin_out_of_memory_changes_nothing(isolation, sharing):
    m = vk.SortedMap(key=str, isolation=isolation, sharing=sharing)
    s = vk.SortedSet(key=str, isolation=isolation, sharing=sharing)
    m["k" * 20] = "v" * 40
    s.add("k" * 20)
    for store in (m, s):
        fail_all_allocations(True)
        try:
            with pytest.raises(MemoryError):
                store.popmin()
        finally:
            fail_all_allocations(False)
    assert m["k" * 20] == "v" * 40 and "k" * 20 in s and len(m) == len(s) == 1


def test_concurrent_popmin_hands_each_key_out_once(isolation, sharing):
    s = vk.SortedSet(key=int, isolation=isolation, sharing=sharing)
    s.update(range(4000))

    def body(i):
        got = []
        while True:
            try:
                got.append(s.popmin())
            except KeyError:
                return got

    parts = run_threads(body, count=8)
    got = [k for part in parts for k in part]
    assert sorted(got) == list(range(4000)) and len(s) == 0
    assert all(part == sorted(part) for part in parts)


# --- slice deletion --------------------------------------------------------------

SLICES = [
    (slice(3, 8), [1, 9]),
    (slice(4, None), [1, 3]),
    (slice(None, 5), [5, 7, 9]),
    (slice(2, 2), [1, 3, 5, 7, 9]),
    (slice(8, 2), [1, 3, 5, 7, 9]),
    (slice(10, 20), [1, 3, 5, 7, 9]),
    (slice(None, None), []),
]


@pytest.mark.parametrize("window, left", SLICES)
def test_slice_deletion(isolation, sharing, window, left):
    m, s = filled(isolation, sharing=sharing)
    del m[window]
    del s[window]
    assert list(m) == left and list(s) == left and len(m) == len(s) == len(left)
    m2, s2 = filled(isolation, sharing=sharing)
    with vk.transaction(m2, s2) as (pm, ps):
        del pm[window]
        del ps[window]
        assert pm.scan() == [(k, k * 10) for k in left] and ps.scan() == left
        assert list(m2) == [1, 3, 5, 7, 9]
    assert list(m2) == left and list(s2) == left
    m3, _ = filled(isolation, sharing=sharing)
    t = m3.transaction()
    (p,) = t.begin()
    del p[window]
    t.stage()
    t.rollback()
    t.reset()
    assert list(m3) == [1, 3, 5, 7, 9]


def test_slice_errors():
    m, s = filled("monotonic_atomic_view")
    h = vk.HashMap(key=int)
    cases = [
        (lambda: m.__delitem__(slice(1, 5, 2)), ValueError, "a step has no meaning over a range of keys"),
        (lambda: m.__setitem__(slice(1, 2), 5), TypeError, "a slice of this store cannot be assigned to"),
        (lambda: s.__setitem__(slice(1, 2), 5), TypeError, "a slice of this store cannot be assigned to"),
        (lambda: s.__delitem__(slice(1, 5, 2)), ValueError, "a step has no meaning over a range of keys"),
        (lambda: s.__delitem__(3), TypeError, "a set is subscripted only by a slice, to erase a window"),
        (lambda: s.__setitem__(3, 1), TypeError, "a set is subscripted only by a slice, to erase a window"),
        (lambda: h.__delitem__(slice(1, 2)), TypeError, "HashMap has no ordering, so it cannot be sliced"),
        (lambda: m.__delitem__(slice("a", None)), TypeError, None),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert str(info.value) == message
    assert list(m) == [1, 3, 5, 7, 9] and list(s) == [1, 3, 5, 7, 9]
    t = vk.transaction(m, h)
    pm, ph = t.begin()
    with pytest.raises(TypeError, match="^a slice of this participant cannot be assigned to$"):
        pm[1:2] = 3
    with pytest.raises(ValueError, match="^a step has no meaning over a range of keys$"):
        del pm[1:5:2]
    with pytest.raises(TypeError, match="^this participant has no ordering, so it cannot be sliced$"):
        del ph[1:2]
    t.reset()


def test_full_slice_is_clear_and_refused_while_a_transaction_is_open(isolation, sharing):
    m, _ = filled(isolation, sharing=sharing)
    t = m.transaction()
    (p,) = t.begin()
    p[2] = 2
    t.stage()
    with pytest.raises(vk.StateError):
        del m[:]
    assert len(m) == 5
    t.rollback()
    del t, p  # a stamped store refuses while any transaction has it open
    del m[:]
    assert len(m) == 0


def test_range_erase_is_one_unit_for_readers(isolation, sharing):
    if sharing == "partitioned":
        pytest.skip("a partitioned store erases a window partition by partition")
    m = vk.SortedMap(key=int, isolation=isolation, sharing=sharing)
    stop = threading.Event()
    bad = []

    def reader(i):
        while not stop.is_set():
            got = m.scan(0, 100)
            if len(got) not in (0, 100):
                bad.append(len(got))
        return True

    threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(3)]
    for th in threads:
        th.start()
    try:
        for _ in range(200):
            m.update((k, k) for k in range(100))
            del m[0:100]
    finally:
        stop.set()
        for th in threads:
            th.join(60)
    assert not any(th.is_alive() for th in threads)
    assert bad == []
