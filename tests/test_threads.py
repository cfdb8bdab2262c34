"""Many threads on one store: atomic setdefault, lossless disjoint writes,
whole batches and writes visible once they return, in every store variant.

Every thread is joined against a deadline; a thread still running at the
deadline fails the test instead of hanging it.
"""

import threading

import vellumkeep as vk

THREADS = 8
DEADLINE = 60.0


def run_threads(target, count=THREADS):
    """Runs target(i) in `count` daemon threads started together; returns
    their results in thread order and re-raises the first thread error."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def body(i):
        try:
            barrier.wait(DEADLINE)
            results[i] = target(i)
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
    stuck = [t.name for t in threads if t.is_alive()]
    assert not stuck, f"threads did not finish within {DEADLINE}s: {stuck}"
    if errors:
        raise errors[0]
    return results


def test_setdefault_race_has_one_winner(variant):
    for r in range(200):
        m = vk.HashMap(key=int, **variant)
        results = run_threads(lambda i: m.setdefault(r, i))
        assert len(set(results)) == 1, results
        assert m[r] == results[0] and len(m) == 1


def test_disjoint_writers_lose_nothing(variant):
    per_thread = 2_000
    m = vk.HashMap(key=int, **variant)
    s = vk.HashSet(key="uint", **variant)

    def writer(i):
        for j in range(per_thread):
            k = i * per_thread + j
            m[k] = f"{i}:{j}"
            s.add(k)
            if j % 100 == 0:
                m.update([(-k - 1, k)])
                len(m)
                assert k in m
        return True

    assert all(run_threads(writer))
    assert len(s) == THREADS * per_thread
    assert len(m) == THREADS * per_thread + THREADS * (per_thread // 100)
    for i in range(THREADS):
        for j in range(per_thread):
            assert m[i * per_thread + j] == f"{i}:{j}"


def test_readers_and_writers_of_one_key_see_whole_values(variant):
    m = vk.HashMap(key=int, **variant)
    values = ["a" * 50, "b" * 50]
    m[0] = values[0]

    def work(i):
        for n in range(2_000):
            if i % 2:
                m[0] = values[n % 2]
            else:
                assert m[0] in values
        return True

    assert all(run_threads(work))


def sees_own_writes_at_once(variant):
    """Whether a write returns only once every read can see it. A partitioned
    'snapshot' or 'serializable' store shows a write once every commit begun
    before it (a batch on other partitions, say) has ended, which can be
    just after the write returns."""
    return variant["sharing"] == "locked" or variant["isolation"] in (
        "monotonic_atomic_view", "strict_serializable")


def test_point_operations_beside_long_batches_lose_nothing(variant):
    # Batches hold the writer lock for a long time and make the table grow,
    # so point operations keep meeting a busy lock word and falling back to
    # the released, blocking call; every one of them must still land.
    at_once = sees_own_writes_at_once(variant)
    m = vk.HashMap(key=int, **variant)
    s = vk.HashSet(key=str, **variant)
    per_thread = 3000

    def work(i):
        if i == 0:
            for round_ in range(20):
                m.update((1_000_000 + k, round_) for k in range(5000))
                s.update(f"batch-{round_}-{k}" for k in range(2000))
            return None
        lost = 0
        for k in range(i * per_thread, (i + 1) * per_thread):
            m[k] = k
            s.add(f"member-{k}")
            if at_once and (m.get(k) != k or f"member-{k}" not in s):
                lost += 1
            if k % 3 == 0:
                assert m.pop(k) == k
        return lost

    assert run_threads(work)[1:] == [0] * (THREADS - 1)
    kept = sum(1 for k in range(per_thread, THREADS * per_thread) if k % 3)
    assert len(m) == kept + 5000
    assert len(s) == (THREADS - 1) * per_thread + 20 * 2000
    assert all(m[1_000_000 + k] == 19 for k in range(5000))
    for k in range(per_thread, THREADS * per_thread):
        assert m.get(k) == (k if k % 3 else None) and f"member-{k}" in s


def test_readers_never_see_part_of_a_batch(variant):
    # Each batch rewrites every key to its round number. Batches land whole
    # and one after another, so reads made one after another see rounds that
    # never go down; a batch seen half-landed would show a key of the new
    # round before one still at the old.
    keys = 300
    rounds = 150
    m = vk.HashMap(key=int, **variant)
    m.update((k, 0) for k in range(keys))

    def work(i):
        if i == 0:
            for r in range(1, rounds + 1):
                m.update((k, r) for k in range(keys))
            return True
        seen = 0
        while seen < rounds:
            for k in range(keys):
                now = m[k]
                assert now >= seen, (k, now, seen)
                seen = now
        return True

    assert all(run_threads(work, count=4))
    assert {m[k] for k in range(keys)} == {rounds}


def test_a_write_is_seen_by_reads_that_start_after_it_returns(variant):
    # Thread 0 writes, then hands the key over; the other thread's read
    # starts after the write returned and must see it.
    m = vk.HashMap(key=int, **variant)
    handoff = [threading.Event() for _ in range(500)]

    def work(i):
        for n, ready in enumerate(handoff):
            if i == 0:
                m[n] = n
                ready.set()
            else:
                assert ready.wait(DEADLINE)
                assert m[n] == n
        return True

    assert all(run_threads(work, count=2))
