"""Shared pytest setup for the Python tests of vellumkeep.

tests/engine holds the C++ engine tests, which CTest builds and runs; pytest
must not look there.
"""

collect_ignore = ["engine"]

try:
    from hypothesis import settings
except ImportError:  # hypothesis is only needed by the tests that use it
    pass
else:
    # Speed is measured in bench/, not asserted in tests: a slow run on a
    # loaded CI machine must not fail a property test.
    settings.register_profile("vellumkeep", deadline=None)
    settings.load_profile("vellumkeep")

import ctypes

import pytest


def _asan_runtime_loaded():
    # The sanitizer build of the module runs with the ASan runtime preloaded
    # into the interpreter (make asan-pytest); its symbols are then in the
    # process's global scope.
    try:
        return hasattr(ctypes.CDLL(None), "__asan_init")
    except (OSError, TypeError):  # a platform without dlopen(NULL)
        return False


# True where this process runs under AddressSanitizer: for the few tests whose
# checks its allocator or its larger stack frames defeat.
UNDER_ASAN = _asan_runtime_loaded()

# The store variants a hash store can be built with: every isolation level
# under each sharing mode. Outside a transaction every variant behaves
# alike, so the behaviour tests of the stores run over each; a test takes
# the `variant` fixture and builds its stores with `**variant`.
ISOLATIONS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
VARIANTS = [dict(isolation=i, sharing=s) for s in SHARINGS for i in ISOLATIONS]


@pytest.fixture(params=VARIANTS, ids=lambda v: f"{v['isolation']}-{v['sharing']}")
def variant(request):
    import vellumkeep as vk

    for make in (vk.HashMap, vk.HashSet):
        try:
            make(key=int, **request.param)
        except ValueError as e:
            if "cannot be built with this combination" not in str(e):
                raise
            pytest.skip(f"{make.__name__} with {request.param} is not in this build")
    return request.param


def pytest_addoption(parser):
    parser.addoption("--histories-large", action="store_true", default=False,
                     help="run the concurrent history checks longer and over more seeds")
