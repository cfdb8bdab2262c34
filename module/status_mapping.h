// The one place where an engine Status becomes a Python exception.
//
// Every method that receives a non-zero status from an engine slot hands it
// to raise_status, so the same status surfaces as the same class with the
// same text whichever method met it.
//
// Thread-safety: call with the interpreter lock held, after the engine call
// has returned (and so released every store lock).
#ifndef VELLUMKEEP_MODULE_STATUS_MAPPING_H_
#define VELLUMKEEP_MODULE_STATUS_MAPPING_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/common/status.h"
#include "module/module_state.h"

namespace vkpy {

// 0 for status 0 (no exception set); otherwise sets exactly one exception and
// returns -1. `key` (may be null) is the Python object the caller wants named
// by a missing- or duplicate-key error. `state` may be null or already
// cleared; a built-in class then stands in for each of the instance's own.
int raise_status(ModuleState* state, vk::Status status, PyObject* key);

}  // namespace vkpy

#endif  // VELLUMKEEP_MODULE_STATUS_MAPPING_H_
