// The engine tests' stand-in for the interpreter behind engine/common/host.h.
//
// Handles come from engine_alloc, so the allocation-failure hook makes handle
// allocation fail as well; a live-handle count lets a test prove that every
// handle it made was freed. Held objects are FakeObjects: host_incref and
// host_decref change `refs` (nothing for an immortal object), the decref that
// brings it to 0 marks the object deleted and runs its on_delete hook, and
// every host_decref call is appended to one ordered log so that tests can
// check which references were dropped, when and in which order.
//
// Thread-safety: every function may be called from any thread; one mutex
// guards the counts and the log. on_delete runs without it, so a hook may
// release further held objects (as a Python __del__ may).
#ifndef VELLUMKEEP_TESTS_ENGINE_FAKE_HOST_H
#define VELLUMKEEP_TESTS_ENGINE_FAKE_HOST_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk::fake {

struct FakeObject {
  int refs = 1;
  // Times the count reached 0; anything but 0 or 1 is a double release.
  int deleted = 0;
  void (*on_delete)(FakeObject* self, void* arg) = nullptr;
  void* arg = nullptr;
  // Like the interpreter's immortal objects: incref and decref leave it alone.
  bool immortal = false;
};

// The object pointers of every host_decref call so far, in call order.
std::vector<const FakeObject*> decref_log();
// Empties the log.
void clear_decref_log();

// Handles made by host_alloc_handle and not yet freed.
std::int64_t live_handles();

// Convenience for tests: a fresh log and no allocation failure pending.
void reset_fake_host();

}  // namespace vk::fake

#endif
