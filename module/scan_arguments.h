// The argument rules of scan(start=None, stop=None, *, limit=None), shared by
// the ordered stores and ordered participants.
//
// Thread-safety: interpreter lock held.
#ifndef VELLUMKEEP_MODULE_SCAN_ARGUMENTS_H_
#define VELLUMKEEP_MODULE_SCAN_ARGUMENTS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace vkpy {

// The parsed call: borrowed bounds (null or None for an open side) and the
// limit, -1 for none.
struct ScanArguments {
  PyObject* start = nullptr;
  PyObject* stop = nullptr;
  std::int64_t limit = -1;

  bool has_start() const { return start != nullptr && start != Py_None; }
  bool has_stop() const { return stop != nullptr && stop != Py_None; }
};

// A METH_FASTCALL | METH_KEYWORDS call's arguments; false with TypeError,
// ValueError or OverflowError set. Every message names the method "scan".
bool parse_scan_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ScanArguments* out);

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_SCAN_ARGUMENTS_H_
