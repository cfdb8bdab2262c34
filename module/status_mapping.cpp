// Status to exception mapping: one table, read top to bottom; the last row
// catches every status without a row of its own.
//
// Thread-safety: the tables are constant; raise_status runs with the
// interpreter lock held.
#include "module/status_mapping.h"

#include <cstddef>

namespace vkpy {

namespace {

// Where a row's exception class comes from: the module instance's own
// classes (so each interpreter raises its own), or a built-in one.
using StateClass = PyObject* ModuleState::*;

enum class Text : unsigned char {
  fixed,        // the row's text as it stands
  key_or_text,  // the caller's key object itself, else the row's text
  status_name,  // the row's text with %s filled from status_names
  no_memory,    // the interpreter's own out-of-memory error
};

struct StatusRow {
  vk::Status status;
  bool any_status;  // the fallback row
  StateClass own_class;
  // The class itself for a built-in row. For a row with its own class, what
  // is raised in its place when the instance has no classes any more (its
  // state is cleared at interpreter teardown, yet a late call can still
  // arrive): the own class's built-in base (KeyError, RuntimeError) where it
  // has one besides Exception, so a handler for that base still catches it;
  // RuntimeError otherwise.
  PyObject** builtin_class;
  Text text_kind;
  const char* text;
};

const StatusRow status_rows[] = {
    {vk::operation_not_permitted_k, false, &ModuleState::state_error, &PyExc_RuntimeError,
     Text::fixed, "operation not permitted in this transaction state"},
    {vk::key_not_found_k, false, nullptr, &PyExc_KeyError, Text::key_or_text, "key not found"},
    {vk::out_of_memory_heap_k, false, nullptr, nullptr, Text::no_memory, nullptr},
    {vk::key_exists_k, false, &ModuleState::duplicate_key_error, &PyExc_KeyError,
     Text::key_or_text, "key already exists"},
    {vk::invalid_argument_k, false, nullptr, &PyExc_ValueError, Text::fixed, "invalid argument"},
    {vk::probe_sequence_full_k, false, &ModuleState::vellumkeep_error, &PyExc_RuntimeError,
     Text::fixed, "the table's probe sequence is full and it could not grow"},
    {vk::would_block_k, false, &ModuleState::vellumkeep_error, &PyExc_RuntimeError, Text::fixed,
     "the operation gave up rather than block"},
    {vk::consistency_k, false, &ModuleState::vellumkeep_error, &PyExc_RuntimeError, Text::fixed,
     "a staged version was missing when this transaction unwound"},
    {vk::write_conflict_k, false, &ModuleState::write_conflict_error, &PyExc_RuntimeError,
     Text::fixed, "a key this transaction wrote was published over"},
    {vk::read_conflict_k, false, &ModuleState::read_conflict_error, &PyExc_RuntimeError,
     Text::fixed, "a key this transaction read was published over"},
    {vk::phantom_conflict_k, false, &ModuleState::phantom_conflict_error, &PyExc_RuntimeError,
     Text::fixed, "a window this transaction read gained or lost a member"},
    {vk::unknown_k, false, &ModuleState::vellumkeep_error, &PyExc_RuntimeError,
     Text::status_name, "operation failed with status %s"},
    {0, true, &ModuleState::vellumkeep_error, &PyExc_RuntimeError, Text::status_name,
     "operation failed with status %s"},
};

struct StatusName {
  vk::Status status;
  const char* name;
};

const StatusName status_names[] = {
    {vk::success_k, "success_k"},
    {vk::unknown_k, "unknown_k"},
    {vk::consistency_k, "consistency_k"},
    {vk::write_conflict_k, "write_conflict_k"},
    {vk::read_conflict_k, "read_conflict_k"},
    {vk::phantom_conflict_k, "phantom_conflict_k"},
    {vk::out_of_memory_heap_k, "out_of_memory_heap_k"},
    {vk::operation_not_permitted_k, "operation_not_permitted_k"},
    {vk::key_not_found_k, "key_not_found_k"},
};

const char* status_name(vk::Status status) {
  for (const StatusName& n : status_names) {
    if (n.status == status) return n.name;
  }
  return "unrecognized";
}

const StatusRow& row_for(vk::Status status) {
  for (const StatusRow& row : status_rows) {
    if (row.any_status || row.status == status) return row;
  }
  // The fallback row matches everything; this is never reached.
  return status_rows[sizeof(status_rows) / sizeof(status_rows[0]) - 1];
}

// Raises cls with `key` as its single argument. Building the instance first
// keeps a tuple key from being unpacked into several arguments.
void raise_with_key(PyObject* cls, PyObject* key) {
  PyObject* exc = PyObject_CallOneArg(cls, key);
  if (exc == nullptr) return;  // the construction's own error stands
  PyErr_SetObject(cls, exc);
  Py_DECREF(exc);
}

}  // namespace

int raise_status(ModuleState* state, vk::Status status, PyObject* key) {
  if (status == vk::success_k) return 0;
  const StatusRow& row = row_for(status);
  if (row.text_kind == Text::no_memory) {
    PyErr_NoMemory();
    return -1;
  }
  PyObject* cls = *row.builtin_class;
  if (row.own_class != nullptr && state != nullptr && state->*row.own_class != nullptr) {
    cls = state->*row.own_class;
  }
  switch (row.text_kind) {
    case Text::key_or_text:
      if (key != nullptr) {
        raise_with_key(cls, key);
        break;
      }
      PyErr_SetString(cls, row.text);
      break;
    case Text::status_name:
      PyErr_Format(cls, row.text, status_name(status));
      break;
    case Text::fixed:
    case Text::no_memory:
      PyErr_SetString(cls, row.text);
      break;
  }
  return -1;
}

}  // namespace vkpy
