// The lazy walk types of the ordered stores: _Cursor (one engine cursor) and
// the three views of a SortedMap.
//
// Invariants: a cursor's engine cursor is open only while the cursor still
// holds its store, so the engine cursor never outlives the store; a view
// holds its map alive.
//
// Thread-safety: the cursor lock serialises steps of one shared cursor; it
// is taken and released with the interpreter lock released. Deallocation and
// clearing run with the interpreter lock held.
#ifndef VELLUMKEEP_MODULE_VIEW_TYPES_H_
#define VELLUMKEEP_MODULE_VIEW_TYPES_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "engine/common/lock_word.h"

namespace vkpy {

struct CursorObject {
  PyObject_HEAD
  PyObject* store;
  vk::LockWord lock;
  // Threads stepping, or waiting to step, with the interpreter lock
  // released; read and written only with it held (builds with one).
  int releasing;
  void* cursor;
  std::int64_t remaining;  // -1: no limit
  std::uint8_t mode;       // 0 keys, 1 values, 2 (key, value) tuples
};

struct ViewObject {
  PyObject_HEAD
  PyObject* store;
  std::uint8_t mode;  // 0 KeysView, 1 ValuesView, 2 ItemsView
};

// A cursor over the whole store yielding keys (mode 0), values (1) or
// (key, value) tuples (2), at most `remaining` of them (-1: all); null with
// the exception set.
PyObject* open_cursor(PyObject* store, std::uint8_t mode, std::int64_t remaining);
// Iteration of a SortedMap or SortedSet: a cursor over its keys.
PyObject* sorted_store_iter(PyObject* self);
// SortedMap.keys(), values() and items(), with their docstrings.
PyObject* map_keys(PyObject* self, PyObject* unused);
PyObject* map_values(PyObject* self, PyObject* unused);
PyObject* map_items(PyObject* self, PyObject* unused);
extern const char map_keys_doc[];
extern const char map_values_doc[];
extern const char map_items_doc[];

extern PyType_Spec cursor_spec;
extern PyType_Spec keys_view_spec;
extern PyType_Spec values_view_spec;
extern PyType_Spec items_view_spec;

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_VIEW_TYPES_H_
