// Key and value conversion between Python objects and engine records.
//
// The exact classes (int, str, bytes, and float for values) are tested first
// and converted at once: they are almost every argument, and none of them is
// a bool or a float in disguise. Only when that test fails do the refusals
// run, then the interpreter's subclass flags (int, str and bytes subclasses
// count; bool is an exact type test made before the int test; float is
// recognised with subclasses). The decisions and messages are the same
// whichever test reaches them.
//
// Thread-safety: interpreter lock held throughout.
#include "module/conversion.h"

#include <climits>
#include <cstring>

#include "engine/common/status.h"

namespace vkpy {

namespace {

bool is_exact_bool(PyObject* o) { return Py_IS_TYPE(o, &PyBool_Type); }

// Integers that fit one interpreter digit are read straight from the object.
PyLongObject* as_long(PyObject* o) { return reinterpret_cast<PyLongObject*>(o); }
bool is_compact_int(PyObject* o) { return PyUnstable_Long_IsCompact(as_long(o)) != 0; }
std::int64_t compact_int_value(PyObject* o) {
  return static_cast<std::int64_t>(PyUnstable_Long_CompactValue(as_long(o)));
}

// `o` is an int or int subclass.
bool signed_key(PyObject* o, vk::Key* out) {
  if (is_compact_int(o)) {
    *out = vk::make_int_key(compact_int_value(o));
    return true;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "key does not fit a signed 64-bit integer");
    return false;
  }
  if (v == -1 && PyErr_Occurred()) return false;
  *out = vk::make_int_key(static_cast<std::int64_t>(v));
  return true;
}

bool unsigned_key(PyObject* o, vk::Key* out) {
  if (is_compact_int(o)) {
    const std::int64_t v = compact_int_value(o);
    if (v >= 0) {
      *out = vk::make_uint_key(static_cast<std::uint64_t>(v));
      return true;
    }
    // Negative: the interpreter's own conversion raises, and is reworded.
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "key does not fit an unsigned 64-bit integer");
    return false;
  }
  *out = vk::make_uint_key(static_cast<std::uint64_t>(v));
  return true;
}

// A string key of `kind` over bytes it does not own: the bytes are copied
// into the payload word when they fit there, as make_string_key does, and
// otherwise pointed at.
bool borrowed_string_key(std::uint64_t kind, const char* bytes, std::size_t len, vk::Key* out) {
  // The length shares the meta word with the kind; make_string_key refuses
  // a longer one the same way.
  if (len > vk::max_key_length) {
    PyErr_NoMemory();
    return false;
  }
  vk::Key k;
  k.payload.u = 0;
  k.meta = (static_cast<std::uint64_t>(len) << 3) | kind;
  if (len <= vk::inline_string_capacity) {
    if (len != 0) std::memcpy(k.payload.inline_bytes, bytes, len);
  } else {
    k.payload.heap = const_cast<char*>(bytes);
  }
  *out = k;
  return true;
}

// The UTF-8 form of `o`, a str or str subclass, which lives as long as `o`:
// an ASCII string's own characters, else the form the interpreter caches in
// the object. Null with the encoding error set.
const char* str_utf8(PyObject* o, Py_ssize_t* len) {
  if (PyUnicode_IS_ASCII(o)) {
    *len = PyUnicode_GET_LENGTH(o);
    return static_cast<const char*>(PyUnicode_DATA(o));
  }
  return PyUnicode_AsUTF8AndSize(o, len);
}

bool str_key(PyObject* o, vk::Key* out) {
  Py_ssize_t len = 0;
  const char* utf8 = str_utf8(o, &len);
  if (utf8 == nullptr) return false;
  return borrowed_string_key(vk::key_kind_str, utf8, static_cast<std::size_t>(len), out);
}

// `o` is a bytes or bytes subclass.
bool bytes_key(PyObject* o, vk::Key* out) {
  return borrowed_string_key(vk::key_kind_bytes, PyBytes_AS_STRING(o),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(o)), out);
}

// Anything but the layout's exact class: the refusals, then subclasses.
// Kept out of line so the exact-class road needs no larger frame.
[[gnu::noinline]] bool key_of_other_class(PyObject* object, const vk::KeyLayout* layout,
                                          vk::Key* out) {
  const char* type_name = Py_TYPE(object)->tp_name;
  // Refused by every layout, whatever the store takes.
  if (is_exact_bool(object) || PyFloat_Check(object)) {
    PyErr_Format(PyExc_TypeError,
                 "%s is not a valid key; this store takes %s keys, and %s may only be a value",
                 type_name, layout->name, type_name);
    return false;
  }
  switch (layout->kind) {
    case vk::key_kind_int:
      if (PyLong_Check(object)) return signed_key(object, out);
      break;
    case vk::key_kind_uint:
      if (PyLong_Check(object)) return unsigned_key(object, out);
      break;
    case vk::key_kind_str:
      if (PyUnicode_Check(object)) return str_key(object, out);
      break;
    case vk::key_kind_bytes:
      if (PyBytes_Check(object)) return bytes_key(object, out);
      break;
    default:
      break;
  }
  PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys", type_name,
               layout->name);
  return false;
}

// The key `object` stands for, with a string longer than 8 bytes borrowed
// from the object; *out is written only on success.
bool borrowed_key(PyObject* object, const vk::KeyLayout* layout, vk::Key* out) {
  switch (layout->kind) {
    case vk::key_kind_int:
      if (PyLong_CheckExact(object)) return signed_key(object, out);
      break;
    case vk::key_kind_uint:
      if (PyLong_CheckExact(object)) return unsigned_key(object, out);
      break;
    case vk::key_kind_str:
      if (PyUnicode_CheckExact(object)) return str_key(object, out);
      break;
    case vk::key_kind_bytes:
      if (PyBytes_CheckExact(object)) return bytes_key(object, out);
      break;
    default:
      break;
  }
  return key_of_other_class(object, layout, out);
}

// `o` is an int or int subclass.
bool int_value(PyObject* o, vk::Value* out) {
  if (is_compact_int(o)) {
    *out = vk::make_int64_variant(compact_int_value(o));
    return true;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) return false;
    *out = vk::make_int64_variant(static_cast<std::int64_t>(v));
    return true;
  }
  unsigned long long u = 0;
  bool fits = false;
  if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(o);
    fits = !(u == static_cast<unsigned long long>(-1) && PyErr_Occurred());
  }
  if (!fits) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "integers outside the 64-bit range are not supported");
    return false;
  }
  *out = vk::make_uint64_variant(static_cast<std::uint64_t>(u));
  return true;
}

bool string_value(std::uint64_t kind, const char* bytes, Py_ssize_t len, vk::Value* out) {
  if (vk::make_string_value(kind, bytes, static_cast<std::size_t>(len), out) != vk::success_k) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// `o` is a str or str subclass.
bool str_value(PyObject* o, vk::Value* out) {
  Py_ssize_t len = 0;
  const char* utf8 = str_utf8(o, &len);
  if (utf8 == nullptr) return false;
  return string_value(vk::value_kind_str, utf8, len, out);
}

// `o` is a bytes or bytes subclass.
bool bytes_value(PyObject* o, vk::Value* out) {
  return string_value(vk::value_kind_bytes, PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), out);
}

// Anything but the exact scalar classes; out of line for the same reason.
[[gnu::noinline]] bool value_of_other_class(PyObject* object, std::uint8_t object_mode,
                                            vk::OperationGuard* guard, vk::Value* out) {
  if (is_exact_bool(object)) {
    *out = vk::make_bool_variant(object == Py_True);
    return true;
  }
  if (PyLong_Check(object)) return int_value(object, out);
  if (PyFloat_Check(object)) {
    const double d = PyFloat_AsDouble(object);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = vk::make_double_variant(d);
    return true;
  }
  if (PyUnicode_Check(object)) return str_value(object, out);
  if (PyBytes_Check(object)) return bytes_value(object, out);
  if (object_mode != 0) {
    *out = vk::make_held_object(Py_NewRef(object), guard);
    return true;
  }
  PyErr_Format(PyExc_TypeError,
               "unsupported value type: %s; build the store with value='object' to store it",
               Py_TYPE(object)->tp_name);
  return false;
}

}  // namespace

bool utf8_to_key_string(const char* bytes, std::size_t len, std::uint64_t kind, vk::Key* out) {
  vk::Key fresh;
  if (vk::make_string_key(kind, bytes, len, &fresh) != vk::success_k) {
    PyErr_NoMemory();
    return false;
  }
  if (key_owns_storage(*out)) vk::destroy_key(*out);
  *out = fresh;
  return true;
}

bool key_from_python(PyObject* object, const vk::KeyLayout* layout, vk::Key* out) {
  vk::Key k;
  if (!borrowed_key(object, layout, &k)) return false;
  // Only a long string points outside itself; the store keeps its own copy.
  if (key_owns_storage(k)) {
    return utf8_to_key_string(k.payload.heap, vk::key_length(k), vk::key_kind(k), out);
  }
  if (key_owns_storage(*out)) vk::destroy_key(*out);
  *out = k;
  return true;
}

bool key_view_from_python(PyObject* object, const vk::KeyLayout* layout, KeyView* out) {
  return borrowed_key(object, layout, &out->key_);
}

bool value_from_python(PyObject* object, std::uint8_t object_mode, vk::OperationGuard* guard,
                       vk::Value* out) {
  vk::Value fresh;
  bool ok;
  if (PyLong_CheckExact(object)) {
    ok = int_value(object, &fresh);
  } else if (PyUnicode_CheckExact(object)) {
    ok = str_value(object, &fresh);
  } else if (PyFloat_CheckExact(object)) {
    fresh = vk::make_double_variant(PyFloat_AS_DOUBLE(object));
    ok = true;
  } else if (PyBytes_CheckExact(object)) {
    ok = bytes_value(object, &fresh);
  } else {
    ok = value_of_other_class(object, object_mode, guard, &fresh);
  }
  if (!ok) return false;
  if (value_owns_storage(*out)) vk::destroy_value(*out);
  *out = fresh;
  return true;
}

PyObject* key_to_python(const vk::Key& key) {
  switch (vk::key_kind(key)) {
    case vk::key_kind_int:
      return PyLong_FromLongLong(static_cast<long long>(key.payload.i));
    case vk::key_kind_uint:
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(key.payload.u));
    case vk::key_kind_str:
      return PyUnicode_DecodeUTF8(vk::key_bytes(key), static_cast<Py_ssize_t>(vk::key_length(key)),
                                  "strict");
    case vk::key_kind_bytes:
      return PyBytes_FromStringAndSize(vk::key_bytes(key),
                                       static_cast<Py_ssize_t>(vk::key_length(key)));
    default:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "engine key of unknown kind");
  return nullptr;
}

PyObject* value_to_python(const vk::Value& value) {
  switch (vk::value_kind(value)) {
    case vk::value_kind_int:
      return PyLong_FromLongLong(static_cast<long long>(value.payload.i));
    case vk::value_kind_uint:
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value.payload.u));
    case vk::value_kind_double:
      return PyFloat_FromDouble(value.payload.d);
    case vk::value_kind_bool:
      return PyBool_FromLong(value.payload.b ? 1 : 0);
    case vk::value_kind_str:
      return PyUnicode_DecodeUTF8(vk::value_bytes(value),
                                  static_cast<Py_ssize_t>(vk::value_length(value)), "strict");
    case vk::value_kind_bytes:
      return PyBytes_FromStringAndSize(vk::value_bytes(value),
                                       static_cast<Py_ssize_t>(vk::value_length(value)));
    case vk::value_kind_held:
      return Py_NewRef(static_cast<PyObject*>(vk::held_object(value)));
    default:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "engine value of unknown kind");
  return nullptr;
}

PyObject* pair_to_python(const vk::Key& key, const vk::Value& value) {
  PyObject* k = key_to_python(key);
  if (k == nullptr) return nullptr;
  PyObject* v = value_to_python(value);
  if (v == nullptr) {
    Py_DECREF(k);
    return nullptr;
  }
  PyObject* pair = PyTuple_Pack(2, k, v);
  Py_DECREF(k);
  Py_DECREF(v);
  return pair;
}

PyObject* pairs_to_list(const vk::PairList& pairs, int mode) {
  if (pairs.size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pairs.size));
  if (list == nullptr) return nullptr;
  for (std::uint64_t i = 0; i < pairs.size; ++i) {
    const vk::KeyValuePair& p = pairs.data[i];
    PyObject* item = mode == pairs_mode_keys     ? key_to_python(p.key)
                     : mode == pairs_mode_values ? value_to_python(p.value)
                                                 : pair_to_python(p.key, p.value);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// PySequence_Fast, but never handing back a list that other code can change
// under us: converting an element may run arbitrary Python code (a nested
// iterable's __iter__) and, without the interpreter lock elsewhere, other
// threads may mutate the list meanwhile. A list is snapshotted as a tuple.
PyObject* stable_sequence(PyObject* object, const char* message) {
  PyObject* seq = PySequence_Fast(object, message);
  if (seq == nullptr || !PyList_Check(seq)) return seq;
  PyObject* snapshot = PyList_AsTuple(seq);
  Py_DECREF(seq);
  return snapshot;
}

// Reads the keys before any value, as dict.update() does; a list of tuples,
// so the callers take it as stable_sequence gives it back.
PyObject* pairs_by_keys(PyObject* other, PyObject* keys_method) {
  PyObject* keys = PyObject_CallNoArgs(keys_method);
  if (keys == nullptr) return nullptr;
  PyObject* it = PyObject_GetIter(keys);
  Py_DECREF(keys);
  if (it == nullptr) return nullptr;
  PyObject* pairs = PyList_New(0);
  PyObject* key = nullptr;
  while (pairs != nullptr && (key = PyIter_Next(it)) != nullptr) {
    PyObject* value = PyObject_GetItem(other, key);
    PyObject* pair = value != nullptr ? PyTuple_Pack(2, key, value) : nullptr;
    Py_XDECREF(value);
    Py_DECREF(key);
    if (pair == nullptr || PyList_Append(pairs, pair) < 0) Py_CLEAR(pairs);
    Py_XDECREF(pair);
  }
  Py_DECREF(it);
  if (pairs != nullptr && PyErr_Occurred()) Py_CLEAR(pairs);
  return pairs;
}

}  // namespace vkpy
