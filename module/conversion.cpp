// Key and value conversion between Python objects and engine records.
//
// Classes are recognised by the interpreter's subclass flags (int, str and
// bytes subclasses count), except bool, which is an exact type test made
// before the int test, and float, recognised with subclasses.
//
// Thread-safety: interpreter lock held throughout.
#include "module/conversion.h"

#include <climits>

#include "engine/common/status.h"

namespace vkpy {

namespace {

bool is_exact_bool(PyObject* o) { return Py_IS_TYPE(o, &PyBool_Type); }

}  // namespace

bool utf8_to_key_string(const char* bytes, std::size_t len, std::uint64_t kind, vk::Key* out) {
  vk::Key fresh;
  if (vk::make_string_key(kind, bytes, len, &fresh) != vk::success_k) {
    PyErr_NoMemory();
    return false;
  }
  vk::destroy_key(*out);
  *out = fresh;
  return true;
}

bool key_from_python(PyObject* object, const vk::KeyLayout* layout, vk::Key* out) {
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
      if (PyLong_Check(object)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0) {
          PyErr_SetString(PyExc_OverflowError, "key does not fit a signed 64-bit integer");
          return false;
        }
        if (v == -1 && PyErr_Occurred()) return false;
        vk::destroy_key(*out);
        *out = vk::make_int_key(static_cast<std::int64_t>(v));
        return true;
      }
      break;
    case vk::key_kind_uint:
      if (PyLong_Check(object)) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(object);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          PyErr_Clear();
          PyErr_SetString(PyExc_OverflowError, "key does not fit an unsigned 64-bit integer");
          return false;
        }
        vk::destroy_key(*out);
        *out = vk::make_uint_key(static_cast<std::uint64_t>(v));
        return true;
      }
      break;
    case vk::key_kind_str:
      if (PyUnicode_Check(object)) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(object, &len);
        if (utf8 == nullptr) return false;
        return utf8_to_key_string(utf8, static_cast<std::size_t>(len), vk::key_kind_str, out);
      }
      break;
    case vk::key_kind_bytes:
      if (PyBytes_Check(object)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(object, &data, &len) < 0) return false;
        return utf8_to_key_string(data, static_cast<std::size_t>(len), vk::key_kind_bytes, out);
      }
      break;
    default:
      break;
  }
  PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys", type_name,
               layout->name);
  return false;
}

bool value_from_python(PyObject* object, std::uint8_t object_mode, vk::OperationGuard* guard,
                       vk::Value* out) {
  vk::Value fresh;
  if (is_exact_bool(object)) {
    fresh = vk::make_bool_variant(object == Py_True);
  } else if (PyLong_Check(object)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) return false;
      fresh = vk::make_int64_variant(static_cast<std::int64_t>(v));
    } else {
      unsigned long long u = 0;
      bool fits = false;
      if (overflow > 0) {
        u = PyLong_AsUnsignedLongLong(object);
        fits = !(u == static_cast<unsigned long long>(-1) && PyErr_Occurred());
      }
      if (!fits) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError,
                        "integers outside the 64-bit range are not supported");
        return false;
      }
      fresh = vk::make_uint64_variant(static_cast<std::uint64_t>(u));
    }
  } else if (PyFloat_Check(object)) {
    const double d = PyFloat_AsDouble(object);
    if (d == -1.0 && PyErr_Occurred()) return false;
    fresh = vk::make_double_variant(d);
  } else if (PyUnicode_Check(object)) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &len);
    if (utf8 == nullptr) return false;
    if (vk::make_string_value(vk::value_kind_str, utf8, static_cast<std::size_t>(len), &fresh) !=
        vk::success_k) {
      PyErr_NoMemory();
      return false;
    }
  } else if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(object, &data, &len) < 0) return false;
    if (vk::make_string_value(vk::value_kind_bytes, data, static_cast<std::size_t>(len),
                              &fresh) != vk::success_k) {
      PyErr_NoMemory();
      return false;
    }
  } else if (object_mode != 0) {
    fresh = vk::make_held_object(Py_NewRef(object), guard);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "unsupported value type: %s; build the store with value='object' to store it",
                 Py_TYPE(object)->tp_name);
    return false;
  }
  vk::destroy_value(*out);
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

}  // namespace vkpy
