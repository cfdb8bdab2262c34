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
