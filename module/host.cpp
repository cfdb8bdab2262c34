// The engine's host interface, implemented with the CPython C API.
//
// Handles come from the interpreter's raw-memory domain (PyMem_Malloc), not
// its object allocator: on a free-threaded interpreter the object allocator's
// heaps are walked by the garbage collector as Python objects, which engine
// handles are not.
//
// Thread-safety: the engine calls these only with the interpreter lock held
// (see engine/common/host.h). A release may run a finalizer that hands the
// interpreter lock over, and at interpreter exit the thread may be ended
// there with engine frames (noexcept, whose cleanups would run without an
// interpreter) still ahead: drop_reference parks it instead
// (module/interpreter_lock.h). The engine drops references only with its
// store locks released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "module/interpreter_lock.h"

namespace vk {

void* host_alloc_handle(std::size_t bytes) noexcept {
#ifdef VELLUMKEEP_ALLOC_HOOK
  // Test builds fail handle allocations on the engine heap's schedule.
  if (allocation_should_fail()) return nullptr;
#endif
  return PyMem_Malloc(bytes);
}

void host_free_handle(void* handle) noexcept { PyMem_Free(handle); }

// Py_INCREF and Py_DECREF already leave immortal objects alone.
void host_incref(void* object) noexcept { Py_INCREF(static_cast<PyObject*>(object)); }

void host_decref(void* object) noexcept { vkpy::drop_reference(static_cast<PyObject*>(object)); }

}  // namespace vk
