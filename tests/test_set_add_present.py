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
