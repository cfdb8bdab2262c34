"""A store's own add() and update() of a member that is already present and
visible change nothing: no transaction that watched, read or wrote that
member is refused for them. An absent member is still written, and still
refuses the transactions that touched it where their level checks that."""

import pytest

import vellumkeep as vk

STAMPED = ("snapshot", "serializable", "strict_serializable")
SERIAL = ("serializable", "strict_serializable")

# How a transaction touches member 1, the levels whose commit checks that
# touch against later commits, and the refusal it then meets.
TOUCHES = {
    "watch": (lambda p: p.watch(1), STAMPED + ("monotonic_atomic_view",), vk.ReadConflictError),
    "read": (lambda p: 1 in p, SERIAL, vk.ReadConflictError),
    "write": (lambda p: p.add(1), STAMPED, vk.WriteConflictError),
}


def build(cls, variant):
    try:
        return cls(key=int, **variant)
    except ValueError as e:
        if "cannot be built with this combination" not in str(e):
            raise
        pytest.skip(f"{cls.__name__} with {variant} is not in this build")


@pytest.mark.parametrize("present", [True, False], ids=["present", "absent"])
@pytest.mark.parametrize("touch", list(TOUCHES))
@pytest.mark.parametrize("cls", [vk.HashSet, vk.SortedSet], ids=lambda c: c.__name__)
def test_store_add_refuses_only_what_it_changed(cls, variant, touch, present):
    run, checked_at, refusal = TOUCHES[touch]
    s = build(cls, variant)
    s.add(0)
    if present:
        s.add(1)
    t = s.transaction()
    (p,) = t.begin()
    run(p)
    p.add(2)  # so that the commit has something to publish
    # The one-key add (the put and try_put slots) and update (the batch
    # slot), whose second batch mixes the member with an absent one: only
    # the absent one is written.
    s.add(1)
    s.update([1])
    s.update([1, 3])
    refused = not present and variant["isolation"] in checked_at
    if refused:
        with pytest.raises(refusal):
            with t:
                pass
    else:
        with t:
            pass
    assert [m in s for m in range(4)] == [True, True, not refused, True] and len(s) == 4 - refused


# --- a participant's add of a member already present -------------------------
#
# The same add inside a transaction: where the member is present in the
# committed state when the transaction publishes, the add publishes nothing
# for it, so it refuses no transaction that watched, read or scanned the
# member. The transaction that adds runs alone or together with a second
# store of the same kind (two 'locked' stores commit as one group).

# How a transaction observes member 1 (present or absent, between members 0
# and 2), the levels whose commit checks that, and the refusal a change of
# member 1 then meets.
OBSERVES = {
    "watch": (lambda p: p.watch(1), STAMPED + ("monotonic_atomic_view",), vk.ReadConflictError),
    "read": (lambda p: 1 in p, SERIAL, vk.ReadConflictError),
    "scan": (lambda p: p.scan(0, 3), SERIAL, vk.PhantomConflictError),
}
OBSERVERS = [(cls, how) for cls in (vk.HashSet, vk.SortedSet) for how in OBSERVES
             if how != "scan" or cls is vk.SortedSet]


def adding_transaction(s, variant, together):
    """A transaction over s alone, or over s and a second store of its kind
    (which it writes too), and its participant of s."""
    if not together:
        t = s.transaction()
        (p,) = t.begin()
        return t, p
    other = build(type(s), variant)
    t = vk.transaction(s, other)
    p, q = t.begin()
    q.add(7)
    return t, p


@pytest.mark.parametrize("together", [False, True], ids=["alone", "with-another-store"])
@pytest.mark.parametrize("present", [True, False], ids=["present", "absent"])
@pytest.mark.parametrize("cls, observe", OBSERVERS, ids=lambda x: getattr(x, "__name__", x))
def test_transaction_add_refuses_only_what_it_changed(cls, observe, variant, present, together):
    run, checked_at, refusal = OBSERVES[observe]
    s = build(cls, variant)
    s.update([0, 1, 2] if present else [0, 2])
    t = s.transaction()
    (p,) = t.begin()
    run(p)
    p.add(100)
    adder, a = adding_transaction(s, variant, together)
    a.add(1)
    with adder:
        pass
    refused = not present and variant["isolation"] in checked_at
    if refused:
        with pytest.raises(refusal):
            with t:
                pass
    else:
        with t:
            pass
    assert [m in s for m in (0, 1, 2, 100)] == [True, True, True, not refused]


# The add still takes part in write-write conflict detection: a discard of
# the member committed after the adding transaction began refuses it where
# the level checks writes; under 'monotonic_atomic_view' (no such check)
# the add then finds the member absent and writes it.
@pytest.mark.parametrize("together", [False, True], ids=["alone", "with-another-store"])
@pytest.mark.parametrize("cls", [vk.HashSet, vk.SortedSet], ids=lambda c: c.__name__)
def test_transaction_add_of_a_present_member_meets_a_concurrent_discard(cls, variant, together):
    s = build(cls, variant)
    s.update([1])
    adder, a = adding_transaction(s, variant, together)
    a.add(1)
    with s.transaction() as (d,):
        d.discard(1)
    if variant["isolation"] in STAMPED:
        with pytest.raises(vk.WriteConflictError):
            with adder:
                pass
        assert 1 not in s
    else:
        with adder:
            pass
        assert 1 in s
