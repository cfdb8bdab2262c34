// Representations of the stores. The hash stores print their type, key type
// and size only: with no order to walk, listing entries would be arbitrary.
// The sorted stores list their first 64 entries in key order, read through
// an ordinary cursor, so the listing follows the cursor's rules (each step
// sees the store as it is then).
//
// Thread-safety: entered with the interpreter lock held; the size slot runs
// with it released, as it always does, and the cursor steps follow the
// cursor's rule.
#include "module/store_object.h"
#include "module/view_types.h"

namespace vkpy {

namespace {

constexpr std::int64_t repr_entries = 64;

std::uint64_t store_size(StoreObject* s) {
  return run_slot(true, [&] { return s->ops->size(s->handle); });
}

// ", "-joined texts of the first entries; null with the exception set.
PyObject* listed_entries(PyObject* self, bool map) {
  PyObject* cursor = open_cursor(self, map ? 2 : 0, repr_entries);
  if (cursor == nullptr) return nullptr;
  PyObject* parts = PyList_New(0);
  if (parts == nullptr) {
    Py_DECREF(cursor);
    return nullptr;
  }
  PyObject* item;
  bool failed = false;
  while (!failed && (item = PyIter_Next(cursor)) != nullptr) {
    PyObject* text = map ? PyUnicode_FromFormat("%R: %R", PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))
                         : PyObject_Repr(item);
    Py_DECREF(item);
    failed = text == nullptr || PyList_Append(parts, text) < 0;
    Py_XDECREF(text);
  }
  Py_DECREF(cursor);
  if (failed || PyErr_Occurred()) {
    Py_DECREF(parts);
    return nullptr;
  }
  PyObject* separator = PyUnicode_FromString(", ");
  PyObject* joined = separator != nullptr ? PyUnicode_Join(separator, parts) : nullptr;
  Py_XDECREF(separator);
  Py_DECREF(parts);
  return joined;
}

}  // namespace

PyObject* hash_store_repr(PyObject* self) {
  StoreObject* s = as_store(self);
  const std::uint64_t n = store_size(s);
  return PyUnicode_FromFormat("%s(key='%s', %zd entries)", short_type_name(Py_TYPE(self)),
                              s->layout->name, static_cast<Py_ssize_t>(n));
}

// A store that holds itself (an 'object' map) prints "..." for the inner
// occurrence.
PyObject* sorted_store_repr(PyObject* self) {
  const int entered = Py_ReprEnter(self);
  if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
  StoreObject* s = as_store(self);
  const std::uint64_t n = store_size(s);
  PyObject* listed = listed_entries(self, store_is_map(s));
  PyObject* result = nullptr;
  if (listed != nullptr) {
    const char* name = short_type_name(Py_TYPE(self));
    if (n <= static_cast<std::uint64_t>(repr_entries)) {
      result = PyUnicode_FromFormat("%s(key='%s', {%U})", name, s->layout->name, listed);
    } else {
      result = PyUnicode_FromFormat("%s(key='%s', {%U, ... +%zd more})", name, s->layout->name, listed,
                                    static_cast<Py_ssize_t>(n - repr_entries));
    }
    Py_DECREF(listed);
  }
  Py_ReprLeave(self);
  return result;
}

}  // namespace vkpy
