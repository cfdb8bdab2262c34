// Module start-up: the module definition (multi-phase initialisation), the
// exec step that builds one instance's exception classes and types, and the
// state's collector support.
//
// Every module object runs its own exec step, so each interpreter (and each
// instance loaded by hand) has its own classes, types and store counter.
//
// Thread-safety: the exec step runs once per module object, before the
// module is visible to other code; afterwards the state's references are
// only read.
#include "module/module_state.h"

#include <new>

#include "engine/common/memory.h"
#include "engine/common/node_slab.h"
#include "module/status_mapping.h"
#include "module/store_drain.h"
#include "module/store_object.h"
#include "module/transaction_types.h"
#include "module/version.h"
#include "module/view_types.h"

namespace vkpy {

namespace {

// The seventeen references of the state, in state order.
PyObject* ModuleState::* const state_references[] = {
    &ModuleState::sorted_map_type,      &ModuleState::sorted_set_type,
    &ModuleState::hash_map_type,        &ModuleState::hash_set_type,
    &ModuleState::transaction_type,     &ModuleState::participant_type,
    &ModuleState::cursor_type,          &ModuleState::keys_view_type,
    &ModuleState::values_view_type,     &ModuleState::items_view_type,
    &ModuleState::vellumkeep_error,     &ModuleState::conflict_error,
    &ModuleState::write_conflict_error, &ModuleState::read_conflict_error,
    &ModuleState::phantom_conflict_error, &ModuleState::duplicate_key_error,
    &ModuleState::state_error,
};

ModuleState* state_of_module(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// A class derived from `bases` (a tuple, or null for Exception alone).
PyObject* new_exception(const char* name, PyObject* bases) {
  return PyErr_NewException(name, bases, nullptr);
}

// Builds the bases tuple, creates the class, drops the tuple; null with an
// exception set on any failure.
PyObject* new_exception_with_bases(const char* name, PyObject* first, PyObject* second) {
  PyObject* bases = second != nullptr ? PyTuple_Pack(2, first, second) : PyTuple_Pack(1, first);
  if (bases == nullptr) return nullptr;
  PyObject* cls = new_exception(name, bases);
  Py_DECREF(bases);
  return cls;
}

PyMethodDef store_transaction_def = {"transaction", store_transaction, METH_NOARGS,
                                     store_transaction_doc};

int install_transaction_method(PyObject* type) {
  PyObject* descr =
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), &store_transaction_def);
  if (descr == nullptr) return -1;
  const int rc = PyObject_SetAttrString(type, "transaction", descr);
  Py_DECREF(descr);
  return rc;
}

int module_exec(PyObject* module) {
  ModuleState* state = state_of_module(module);
  if (state == nullptr) return -1;
  new (&state->store_serial_counter) std::atomic<std::uint64_t>(0);

  state->vellumkeep_error = new_exception("vellumkeep.VellumKeepError", nullptr);
  if (state->vellumkeep_error == nullptr) return -1;
  state->conflict_error =
      new_exception_with_bases("vellumkeep.ConflictError", state->vellumkeep_error, PyExc_RuntimeError);
  if (state->conflict_error == nullptr) return -1;
  state->write_conflict_error =
      new_exception_with_bases("vellumkeep.WriteConflictError", state->conflict_error, nullptr);
  if (state->write_conflict_error == nullptr) return -1;
  state->read_conflict_error =
      new_exception_with_bases("vellumkeep.ReadConflictError", state->conflict_error, nullptr);
  if (state->read_conflict_error == nullptr) return -1;
  state->phantom_conflict_error =
      new_exception_with_bases("vellumkeep.PhantomConflictError", state->conflict_error, nullptr);
  if (state->phantom_conflict_error == nullptr) return -1;
  state->duplicate_key_error =
      new_exception_with_bases("vellumkeep.DuplicateKeyError", state->vellumkeep_error, PyExc_KeyError);
  if (state->duplicate_key_error == nullptr) return -1;
  state->state_error =
      new_exception_with_bases("vellumkeep.StateError", state->vellumkeep_error, PyExc_RuntimeError);
  if (state->state_error == nullptr) return -1;

  struct TypeToMake {
    PyType_Spec* spec;
    PyObject* ModuleState::* field;
  };
  const TypeToMake types[] = {
      {&sorted_map_spec, &ModuleState::sorted_map_type},
      {&sorted_set_spec, &ModuleState::sorted_set_type},
      {&hash_map_spec, &ModuleState::hash_map_type},
      {&hash_set_spec, &ModuleState::hash_set_type},
      {&transaction_spec, &ModuleState::transaction_type},
      {&participant_spec, &ModuleState::participant_type},
      {&cursor_spec, &ModuleState::cursor_type},
      {&keys_view_spec, &ModuleState::keys_view_type},
      {&values_view_spec, &ModuleState::values_view_type},
      {&items_view_spec, &ModuleState::items_view_type},
  };
  for (const TypeToMake& t : types) {
    PyObject* type = PyType_FromModuleAndSpec(module, t.spec, nullptr);
    if (type == nullptr) return -1;
    state->*t.field = type;
  }

  for (PyObject* store_type : {state->sorted_map_type, state->sorted_set_type,
                               state->hash_map_type, state->hash_set_type}) {
    if (install_transaction_method(store_type) < 0) return -1;
  }

  struct Attribute {
    const char* name;
    PyObject* ModuleState::* field;
  };
  const Attribute attributes[] = {
      {"VellumKeepError", &ModuleState::vellumkeep_error},
      {"ConflictError", &ModuleState::conflict_error},
      {"WriteConflictError", &ModuleState::write_conflict_error},
      {"ReadConflictError", &ModuleState::read_conflict_error},
      {"PhantomConflictError", &ModuleState::phantom_conflict_error},
      {"DuplicateKeyError", &ModuleState::duplicate_key_error},
      {"StateError", &ModuleState::state_error},
      {"SortedMap", &ModuleState::sorted_map_type},
      {"SortedSet", &ModuleState::sorted_set_type},
      {"HashMap", &ModuleState::hash_map_type},
      {"HashSet", &ModuleState::hash_set_type},
      {"Transaction", &ModuleState::transaction_type},
      {"Participant", &ModuleState::participant_type},
  };
  for (const Attribute& a : attributes) {
    if (PyModule_AddObjectRef(module, a.name, state->*a.field) < 0) return -1;
  }
  return PyModule_AddStringConstant(module, "__version__", VELLUMKEEP_VERSION);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = state_of_module(module);
  if (state == nullptr) return 0;
  for (PyObject* ModuleState::* field : state_references) Py_VISIT(state->*field);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* state = state_of_module(module);
  if (state == nullptr) return 0;
  for (PyObject* ModuleState::* field : state_references) Py_CLEAR(state->*field);
  return 0;
}

#ifdef VELLUMKEEP_TEST_HOOKS
// Test builds only: raises whatever raise_status makes of a status, so the
// whole mapping table can be checked from Python without an engine failure.
PyObject* test_raise_status(PyObject* module, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"status", "key", nullptr};
  int status = 0;
  PyObject* key = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "i|O:_raise_status",
                                   const_cast<char**>(keywords), &status, &key)) {
    return nullptr;
  }
  ModuleState* state = state_of_module(module);
  if (state == nullptr) return nullptr;
  if (raise_status(state, status, key == Py_None ? nullptr : key) != 0) return nullptr;
  Py_RETURN_NONE;
}
#endif

#ifdef VELLUMKEEP_TEST_HOOKS
// Test builds only: the pause of group commits, _pause_group_commits(us,
// at=0): at 0 between their two passes, at 1 after their first publication.
PyObject* test_pause_group_commits(PyObject*, PyObject* args) {
  long long us = 0;
  int at = group_pause_between_passes;
  if (!PyArg_ParseTuple(args, "L|i:_pause_group_commits", &us, &at)) return nullptr;
  set_group_commit_pause(us, at);
  Py_RETURN_NONE;
}

PyObject* test_group_commit_pauses(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(group_commit_pauses());
}

// Test builds only: the slices readers' ends have run, and
// _drain_left(store): whether a drain left work the store's next operations
// step.
PyObject* test_idle_drain_slices(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(idle_drain_slices());
}

PyObject* test_drain_left(PyObject* module, PyObject* store) {
  ModuleState* state = state_of_module(module);
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(store));
  if (t != state->sorted_map_type && t != state->sorted_set_type && t != state->hash_map_type &&
      t != state->hash_set_type) {
    PyErr_SetString(PyExc_TypeError, "_drain_left() takes a store");
    return nullptr;
  }
  return PyBool_FromLong(drain_left(as_store(store)));
}

// Test builds only: bytes mapped for node chunks, which the C library's
// counters do not see.
PyObject* test_node_chunk_bytes(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(vk::node_slab_mapped_bytes());
}
#endif

#if defined(VELLUMKEEP_TEST_HOOKS) && defined(VELLUMKEEP_ALLOC_HOOK)
// Test builds only: makes every engine allocation (handles included) fail
// until switched off, so pytest can see how the layer reports status 12.
PyObject* test_fail_all_allocations(PyObject*, PyObject* on) {
  const int flag = PyObject_IsTrue(on);
  if (flag < 0) return nullptr;
  vk::fail_all_allocations(flag != 0);
  Py_RETURN_NONE;
}
#endif

PyMethodDef module_methods[] = {
    {"transaction", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_transaction)),
     METH_FASTCALL, module_transaction_doc},
#ifdef VELLUMKEEP_TEST_HOOKS
    {"_raise_status", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_raise_status)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_pause_group_commits", test_pause_group_commits, METH_VARARGS, nullptr},
    {"_group_commit_pauses", test_group_commit_pauses, METH_NOARGS, nullptr},
    {"_node_chunk_bytes", test_node_chunk_bytes, METH_NOARGS, nullptr},
    {"_idle_drain_slices", test_idle_drain_slices, METH_NOARGS, nullptr},
    {"_drain_left", test_drain_left, METH_O, nullptr},
#endif
#if defined(VELLUMKEEP_TEST_HOOKS) && defined(VELLUMKEEP_ALLOC_HOOK)
    {"_fail_all_allocations", test_fail_all_allocations, METH_O, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

PyModuleDef vellumkeep_module = {
    PyModuleDef_HEAD_INIT,
    "vellumkeep",
    "Safer associative stores with DBMS-like transactions in Python.",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    nullptr,
};

}  // namespace vkpy

PyMODINIT_FUNC PyInit_vellumkeep(void) { return PyModuleDef_Init(&vkpy::vellumkeep_module); }
