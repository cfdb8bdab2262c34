"""Freeing long chains of stores: each store holds the only reference to the
next, so one release frees the whole chain, however it is released."""

import subprocess
import sys
import textwrap

import pytest

from conftest import UNDER_ASAN

# Deep enough that freeing the chain by plain recursion overflows the C stack.
DEPTH = 100_000

# Run in a child process: an overflow kills the process, and the parent sees
# the signal in the exit code.
CHAIN_SCRIPT = textwrap.dedent(
    """
    import gc, sys
    import vellumkeep

    shape, release, depth = sys.argv[1], sys.argv[2], int(sys.argv[3])
    gc.disable()  # reference counting alone frees the chain

    freed = []

    class Tail:
        def __del__(self):
            freed.append(True)

    prev = Tail()
    for _ in range(depth):
        head = vellumkeep.HashMap(key=int, value="object")
        head[0] = [prev] if shape == "store and list" else prev
        prev = head
    del prev

    if release == "del":
        del head
    elif release == "overwrite":
        head[0] = None
        assert len(head) == 1 and head[0] is None
    elif release == "clear":
        head.clear()
        assert len(head) == 0
    # The far end goes last: the whole chain was freed, not just its start.
    assert len(freed) == 1, "the chain was not freed to its end"
    print("freed")
    """
)


# The interpreter lets about 10,000 deallocations nest before its trashcan
# defers the rest; at ASan's frame sizes (near 1 KiB a store here) that
# outgrows the usual 8 MiB main-thread stack. Under ASan the child first
# raises its stack limit to 32 MiB (the main thread's stack grows on demand
# up to the limit then in force): room for that nesting, and still far short
# of what freeing the whole chain by plain recursion would need.
ASAN_STACK = textwrap.dedent(
    """
    import resource
    _soft, _hard = resource.getrlimit(resource.RLIMIT_STACK)
    _want = 32 * 2**20 if _hard == resource.RLIM_INFINITY else min(32 * 2**20, _hard)
    if _soft != resource.RLIM_INFINITY and _soft < _want:
        resource.setrlimit(resource.RLIMIT_STACK, (_want, _hard))
    """
)


@pytest.mark.parametrize(
    "shape, release",
    [
        ("stores", "del"),
        ("store and list", "del"),
        ("stores", "overwrite"),
        ("stores", "clear"),
    ],
)
def test_freeing_a_deep_chain_does_not_overflow_the_stack(shape, release):
    try:
        result = subprocess.run(
            [sys.executable, "-c", (ASAN_STACK if UNDER_ASAN else "") + CHAIN_SCRIPT,
             shape, release, str(DEPTH)],
            capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"freeing a chain of {DEPTH} ({shape}, {release}) did not finish")
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    assert result.stdout.strip() == "freed"
