// The few places where the engine touches the interpreter that embeds it.
// The Python module implements these with the C API; the engine tests
// implement them with counting fakes, so the engine builds and runs without
// an interpreter.
//
// Thread-safety: every function here is called only by a thread that holds
// the interpreter lock (handles are made and freed by the slots the Python
// layer calls with the lock held; reference counts change only on 'object'
// stores, whose operations keep the lock).
#ifndef VELLUMKEEP_ENGINE_COMMON_HOST_H
#define VELLUMKEEP_ENGINE_COMMON_HOST_H

#include <cstddef>
#include <memory>

namespace vk {

// Store, participant and cursor handles. Null when memory runs out.
void* host_alloc_handle(std::size_t bytes) noexcept;
void host_free_handle(void* handle) noexcept;

// A T value-initialised in a handle block, or null when memory runs out; and
// its teardown. T's constructor and destructor must not throw.
template <class T>
inline T* new_handle_object() noexcept {
  void* block = host_alloc_handle(sizeof(T));
  return block == nullptr ? nullptr : std::construct_at(static_cast<T*>(block));
}
template <class T>
inline void delete_handle_object(T* object) noexcept {
  std::destroy_at(object);
  host_free_handle(object);
}

// Reference counting of a held Python object (immortal objects are left
// alone by the host, as the interpreter's own increment and decrement do).
void host_incref(void* object) noexcept;
void host_decref(void* object) noexcept;

}  // namespace vk

#endif
