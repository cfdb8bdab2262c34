// OperationGuard: the per-store count of engine operations in flight and the
// queue of Python references whose release was deferred while one was inside.
//
// Why: dropping the last reference to an object runs arbitrary Python code
// (its __del__), which may call back into the same store. An operation that
// dropped a reference while holding the store's lock would deadlock or expose
// half-made state. So every slot that may drop held objects pins the guard on
// entry; references released while any pin is held are queued, and the last
// operation out releases the queue after it has released every store lock.
//
// Reservations: queueing a reference may need to grow the queue, and growth
// can fail. An operation that may drop references under a store lock reserves
// room first (GuardPin::reserve_releases), so that its own releases never need
// an allocation. A release that finds no room and cannot grow the queue drops
// the reference at once only when the releasing thread holds no reservation on
// this guard (it is then not inside an operation of this store).
//
// Thread-safety: pins is atomic; the queue fields are guarded by `lock`, which
// is taken as writer only, always last, and never held while a reference is
// dropped. The pins test is made before the lock is taken: an object queued
// just after the last operation left waits for the next leave or for the
// store's teardown drain; nothing is lost and nothing is dropped twice.
#ifndef VELLUMKEEP_ENGINE_COMMON_OPERATION_GUARD_H
#define VELLUMKEEP_ENGINE_COMMON_OPERATION_GUARD_H

#include <atomic>
#include <cstdint>

#include "engine/common/lock_word.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

namespace vk {

struct alignas(8) OperationGuard {
  std::atomic<std::uint64_t> pins{0};
  LockWord lock;
  void** deferred = nullptr;
  // Written under `lock`; also read without it by the last operation out,
  // which skips the lock when nothing is queued.
  std::atomic<std::uint64_t> deferred_size{0};
  std::uint64_t deferred_capacity = 0;
  // Room in `deferred` promised to pinned operations and not yet used.
  std::uint64_t deferred_reserved = 0;
};

// Holds one pin for the lifetime of the scope (leave_store_guard on exit).
class GuardPin {
 public:
  explicit GuardPin(OperationGuard* guard) noexcept;
  ~GuardPin();
  GuardPin(const GuardPin&) = delete;
  GuardPin& operator=(const GuardPin&) = delete;

  // Promises room for n more deferred releases made by this thread while the
  // pin is held. 12 when the queue cannot grow; nothing changes then.
  Status reserve_releases(std::uint64_t n) noexcept;

 private:
  friend void release_held_object(Value& v) noexcept;
  OperationGuard* guard_;
  std::uint64_t reserved_ = 0;
  GuardPin* outer_ = nullptr;
  bool linked_ = false;
};

// Destroys a held-object value: clears its object and either queues the
// reference on its guard (an operation is inside) or drops it at once.
void release_held_object(Value& v) noexcept;

// Store teardown: releases every queued reference, in queue order, until the
// queue stays empty, and frees its storage. Called after the store's destroy
// slot returned and with no operation inside.
void drain_operation_guard(OperationGuard& guard) noexcept;

}  // namespace vk

#endif
