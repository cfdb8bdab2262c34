"""Module start-up: attributes, exception classes, types, per-instance state
and the status-to-exception table."""

import importlib.util
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

import vellumkeep as vk

STORE_TYPES = [vk.HashMap, vk.HashSet, vk.SortedMap, vk.SortedSet]
PUBLIC_TYPES = STORE_TYPES + [vk.Transaction, vk.Participant]


def test_version_and_doc():
    assert vk.__version__ == "0.3.2"
    assert vk.__doc__ == "Safer associative stores with DBMS-like transactions in Python."


@pytest.mark.parametrize(
    "name, bases",
    [
        ("VellumKeepError", (Exception,)),
        ("ConflictError", (vk.VellumKeepError, RuntimeError)),
        ("WriteConflictError", (vk.ConflictError,)),
        ("ReadConflictError", (vk.ConflictError,)),
        ("PhantomConflictError", (vk.ConflictError,)),
        ("DuplicateKeyError", (vk.VellumKeepError, KeyError)),
        ("StateError", (vk.VellumKeepError, RuntimeError)),
    ],
)
def test_exception_classes(name, bases):
    cls = getattr(vk, name)
    assert cls.__bases__ == bases
    assert cls.__module__ == "vellumkeep" and cls.__qualname__ == name
    assert cls.__doc__ is None


def test_exception_hierarchy_as_callers_catch_it():
    assert issubclass(vk.DuplicateKeyError, KeyError)
    assert issubclass(vk.StateError, RuntimeError)
    assert issubclass(vk.WriteConflictError, RuntimeError)
    assert not issubclass(vk.VellumKeepError, RuntimeError)
    assert vk.VellumKeepError.__mro__[1:] == Exception.__mro__


@pytest.mark.parametrize("cls", PUBLIC_TYPES, ids=lambda c: c.__name__)
def test_types_cannot_be_subclassed(cls):
    assert cls.__module__ == "vellumkeep"
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("cls", [vk.Transaction, vk.Participant], ids=lambda c: c.__name__)
def test_transaction_types_are_not_callable_and_immutable(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize("cls", STORE_TYPES, ids=lambda c: c.__name__)
def test_store_types_carry_the_transaction_method(cls):
    method = cls.__dict__["transaction"]
    assert inspect.ismethoddescriptor(method)
    assert method.__objclass__ is cls
    assert method.__doc__ == "Open a transaction over this store alone."


def test_private_walk_types_are_not_module_attributes():
    for name in ("_Cursor", "KeysView", "ValuesView", "ItemsView"):
        assert not hasattr(vk, name)


def test_module_function_transaction_argument_checks():
    with pytest.raises(TypeError, match=r"^transaction\(\) needs at least one store$"):
        vk.transaction()
    with pytest.raises(TypeError, match=r"^transaction\(\) takes a VellumKeep container, not dict$"):
        vk.transaction({})


def load_fresh_instance():
    spec = importlib.util.find_spec("vellumkeep")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_each_module_instance_has_its_own_types_and_classes():
    a, b = load_fresh_instance(), load_fresh_instance()
    assert a is not b
    for name in ["HashMap", "HashSet", "SortedMap", "SortedSet", "Transaction",
                 "Participant", "VellumKeepError", "ConflictError", "StateError"]:
        assert getattr(a, name) is not getattr(b, name), name
        assert getattr(a, name) is not getattr(vk, name), name
    assert a.HashMap.__dict__["transaction"].__objclass__ is a.HashMap


raise_status = getattr(vk, "_raise_status", None)
needs_hook = pytest.mark.skipif(raise_status is None, reason="built without VELLUMKEEP_TEST_HOOKS")


@needs_hook
@pytest.mark.parametrize(
    "status, key, cls, args",
    [
        (1, None, "StateError", ("operation not permitted in this transaction state",)),
        (2, None, KeyError, ("key not found",)),
        (2, 5, KeyError, (5,)),
        (2, (1, 2), KeyError, ((1, 2),)),
        (12, None, MemoryError, ()),
        (12, 5, MemoryError, ()),
        (17, None, "DuplicateKeyError", ("key already exists",)),
        (17, "k", "DuplicateKeyError", ("k",)),
        (22, None, ValueError, ("invalid argument",)),
        (28, None, "VellumKeepError", ("the table's probe sequence is full and it could not grow",)),
        (140, None, "VellumKeepError", ("the operation gave up rather than block",)),
        (-1, None, "VellumKeepError", ("operation failed with status unknown_k",)),
        (-2, None, "VellumKeepError", ("a staged version was missing when this transaction unwound",)),
        (-3, None, "WriteConflictError", ("a key this transaction wrote was published over",)),
        (-4, None, "ReadConflictError", ("a key this transaction read was published over",)),
        (-5, None, "PhantomConflictError", ("a window this transaction read gained or lost a member",)),
        (3, None, "VellumKeepError", ("operation failed with status unrecognized",)),
        (1000, None, "VellumKeepError", ("operation failed with status unrecognized",)),
        (-6, None, "VellumKeepError", ("operation failed with status unrecognized",)),
        (141, 5, "VellumKeepError", ("operation failed with status unrecognized",)),
    ],
)
def test_raise_status_table(status, key, cls, args):
    cls = getattr(vk, cls) if isinstance(cls, str) else cls
    with pytest.raises(BaseException) as info:
        raise_status(status, key)
    assert type(info.value) is cls
    assert info.value.args == args


@needs_hook
def test_raise_status_success_raises_nothing():
    assert raise_status(0) is None
    assert raise_status(0, 5) is None


@needs_hook
def test_raise_status_catchable_by_the_general_classes():
    marker = object()
    with pytest.raises(KeyError) as info:
        raise_status(17, marker)
    assert info.value.args[0] is marker
    for status in (-3, -4, -5):
        with pytest.raises(vk.ConflictError):
            raise_status(status)
    with pytest.raises(RuntimeError):
        raise_status(-4)


@needs_hook
def test_raise_status_uses_the_calling_instance_classes():
    other = load_fresh_instance()
    with pytest.raises(other.StateError):
        other._raise_status(1)
    with pytest.raises(BaseException) as info:
        other._raise_status(1)
    assert not isinstance(info.value, vk.StateError)


# The interpreter clears a module's state when it tears the module down, yet a
# call that still holds one of its functions or objects can arrive after that.
# The child runs the module's own clear function directly (found through its
# module definition) so the late call is certain, then reports what each
# status raises; a null class would crash it.
CLEARED_STATE_SCRIPT = textwrap.dedent(
    """
    import ctypes, json
    import vellumkeep

    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    definition = api.PyModule_GetDef(vellumkeep)
    word = ctypes.sizeof(ctypes.c_void_p)
    # PyModuleDef: its base (an object head and three words), then m_name,
    # m_doc, m_size, m_methods, m_slots, m_traverse and m_clear.
    base = object.__basicsize__ + 3 * word
    name = ctypes.c_char_p.from_address(definition + base).value
    assert name == b"vellumkeep", name
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
        ctypes.c_void_p.from_address(definition + base + 6 * word).value)
    assert clear(vellumkeep) == 0

    raised = []
    for status, key in json.loads(input()):
        try:
            vellumkeep._raise_status(status, key)
        except BaseException as e:
            raised.append([type(e).__name__, list(e.args)])
    print(json.dumps(raised))
    """
)


@needs_hook
def test_raise_status_after_the_module_state_is_cleared():
    cases = [
        # status, key, the built-in class standing in, its arguments
        (1, None, "RuntimeError", ["operation not permitted in this transaction state"]),
        (17, None, "KeyError", ["key already exists"]),
        (17, "k", "KeyError", ["k"]),
        (28, None, "RuntimeError", ["the table's probe sequence is full and it could not grow"]),
        (-3, None, "RuntimeError", ["a key this transaction wrote was published over"]),
        (-5, None, "RuntimeError", ["a window this transaction read gained or lost a member"]),
        (-1, None, "RuntimeError", ["operation failed with status unknown_k"]),
        (1000, None, "RuntimeError", ["operation failed with status unrecognized"]),
        # Rows that never used the instance's classes are unchanged.
        (2, 5, "KeyError", [5]),
        (22, None, "ValueError", ["invalid argument"]),
        (12, None, "MemoryError", []),
    ]
    try:
        result = subprocess.run(
            [sys.executable, "-c", CLEARED_STATE_SCRIPT],
            input=json.dumps([[status, key] for status, key, _, _ in cases]),
            capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("raising after the state was cleared did not finish")
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    assert json.loads(result.stdout) == [[cls, args] for _, _, cls, args in cases]


def test_imports_in_a_subinterpreter_with_its_own_interpreter_lock():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()  # isolated: its own interpreter lock
    try:
        failure = interpreters.run_string(interp, (
            "import vellumkeep\n"
            "assert vellumkeep.__version__ == '0.3.2'\n"
            "try:\n"
            "    vellumkeep.transaction()\n"
            "except TypeError:\n"
            "    pass\n"
        ))
    finally:
        interpreters.destroy(interp)
    assert failure is None, failure
