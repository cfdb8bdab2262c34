/*
 * Implements the host hooks the engine calls, handle allocation and reference counting, over
 * FakeObject counts, together with the fake:: functions tests read. Handles come from engine_alloc
 * and go back through engine_free, so the allocation-failure hook applies to them too. One mutex
 * guards the live-handle count, every reference count and the decref log. host_decref logs each
 * call, even on an immortal object, and runs on_delete only after the mutex is released.
 */
#include "tests/engine/fake_host.h"

#include <mutex>

#include "engine/common/host.h"
#include "engine/common/memory.h"

namespace vk {

namespace {

// Function-local statics are built on first use, so a call from another translation unit's static
// initialiser still finds them constructed.
std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}

std::vector<const fake::FakeObject*>& log_storage() {
  static std::vector<const fake::FakeObject*> log;
  return log;
}

// Read and written only under host_mutex.
std::int64_t g_live_handles = 0;

}  // namespace

void* host_alloc_handle(std::size_t bytes) noexcept {
  void* h = engine_alloc(bytes);
  // A failed allocation is not counted.
  if (h != nullptr) {
    std::lock_guard<std::mutex> hold(host_mutex());
    ++g_live_handles;
  }
  return h;
}

void host_free_handle(void* handle) noexcept {
  // Freeing null is a no-op and leaves the count alone.
  if (handle == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(host_mutex());
    --g_live_handles;
  }
  engine_free(handle);
}

void host_incref(void* object) noexcept {
  auto* o = static_cast<fake::FakeObject*>(object);
  std::lock_guard<std::mutex> hold(host_mutex());
  if (!o->immortal) ++o->refs;
}

void host_decref(void* object) noexcept {
  auto* o = static_cast<fake::FakeObject*>(object);
  bool now_deleted = false;
  {
    std::lock_guard<std::mutex> hold(host_mutex());
    // Logged before the immortal check, so every call is recorded.
    log_storage().push_back(o);
    if (!o->immortal && --o->refs == 0) {
      ++o->deleted;
      now_deleted = true;
    }
  }
  // Outside the mutex: the hook may drop further references.
  if (now_deleted && o->on_delete != nullptr) o->on_delete(o, o->arg);
}

namespace fake {

std::vector<const FakeObject*> decref_log() {
  std::lock_guard<std::mutex> hold(host_mutex());
  // Returns a copy, so the caller reads it without the mutex.
  return log_storage();
}

void clear_decref_log() {
  std::lock_guard<std::mutex> hold(host_mutex());
  log_storage().clear();
}

std::int64_t live_handles() {
  std::lock_guard<std::mutex> hold(host_mutex());
  return g_live_handles;
}

void reset_fake_host() {
  clear_decref_log();
#ifdef VELLUMKEEP_ALLOC_HOOK
  fail_all_allocations(false);
  fail_allocation_after(0);
#endif
}

}  // namespace fake

}  // namespace vk
