/*
 * Turns scan's vectorcall arguments into a ScanArguments: up to two positional bounds, then
 * keyword start, stop and limit. set_bound rejects a bound given twice, and parse_limit checks the
 * limit. On failure, out may hold a partial parse.
 */
#include "module/scan_arguments.h"

namespace vkpy {

namespace {

constexpr const char* method_name = "scan";

// A keyword bound: false when it was given already.
bool set_bound(PyObject** slot, PyObject* value, const char* name) {
  if (*slot != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for '%s'", method_name, name);
    return false;
  }
  *slot = value;
  return true;
}

// A None limit leaves *out as it was, so the -1 set by parse_scan_arguments still means no limit.
// A value too big for Py_ssize_t raises OverflowError; a negative one raises ValueError.
bool parse_limit(PyObject* value, std::int64_t* out) {
  if (value == Py_None) return true;
  const Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "limit cannot be negative");
    return false;
  }
  *out = static_cast<std::int64_t>(n);
  return true;
}

}  // namespace

bool parse_scan_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ScanArguments* out) {
  // Masks off the vectorcall offset flag, leaving the real positional count.
  nargs = PyVectorcall_NARGS(nargs);
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most two positional arguments", method_name);
    return false;
  }
  *out = ScanArguments{};
  if (nargs >= 1) out->start = args[0];
  if (nargs == 2) out->stop = args[1];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    // Keyword values follow the positional ones in args. With nargs 1 and kwnames ("limit",), the
    // limit is args[1].
    PyObject* value = args[nargs + i];
    bool ok;
    // Positionals are stored first, so scan(x, start=y) finds start already set and raises
    // TypeError.
    if (PyUnicode_EqualToUTF8(name, "start")) {
      ok = set_bound(&out->start, value, "start");
    } else if (PyUnicode_EqualToUTF8(name, "stop")) {
      ok = set_bound(&out->stop, value, "stop");
    } else if (PyUnicode_EqualToUTF8(name, "limit")) {
      ok = parse_limit(value, &out->limit);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method_name, name);
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace vkpy
