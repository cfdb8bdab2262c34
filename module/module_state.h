// ModuleState: what one module instance owns (its ten types, its seven
// exception classes and the counter that numbers its stores), and the lookup
// every method uses to find it.
//
// Each interpreter that imports vellumkeep gets its own module object and so
// its own ModuleState; nothing here is process-global. Methods find the state
// through the type of the object they were called on, never through a
// static, so objects of one instance never mix with classes of another.
//
// Thread-safety: the type and class references are written once by the exec
// step and only read afterwards. The serial counter is advanced with a
// relaxed atomic fetch-and-add; nothing else reads it.
#ifndef VELLUMKEEP_MODULE_MODULE_STATE_H_
#define VELLUMKEEP_MODULE_MODULE_STATE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vkpy {

struct ModuleState {
  // The interpreter zero-fills the state; the exec step constructs the
  // counter in place before anything uses it.
  std::atomic<std::uint64_t> store_serial_counter;
  PyObject* sorted_map_type;
  PyObject* sorted_set_type;
  PyObject* hash_map_type;
  PyObject* hash_set_type;
  PyObject* transaction_type;
  PyObject* participant_type;
  PyObject* cursor_type;
  PyObject* keys_view_type;
  PyObject* values_view_type;
  PyObject* items_view_type;
  PyObject* vellumkeep_error;
  PyObject* conflict_error;
  PyObject* write_conflict_error;
  PyObject* read_conflict_error;
  PyObject* phantom_conflict_error;
  PyObject* duplicate_key_error;
  PyObject* state_error;
};

// The module definition; defined in module.cpp.
extern PyModuleDef vellumkeep_module;

// The state of the module instance that made `type`; null with the lookup's
// exception set when the type is not one of ours.
inline ModuleState* module_state_from_type(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &vellumkeep_module);
  if (module == nullptr) return nullptr;
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of the module instance whose type made `object`.
inline ModuleState* module_state_of(PyObject* object) {
  return module_state_from_type(Py_TYPE(object));
}

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_MODULE_STATE_H_
