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
// Inside an operation: a thread that holds a pin of a guard is inside an
// operation of that store and may hold its locks, so it never drops one of
// the store's references; its releases are queued. Slots are written so that
// this never needs luck: they drop nothing under a store lock (what they take
// out of the store goes into records they own and destroy after leaving
// their pin; see engine/common/ownership.h). An operation that must release
// under a lock reserves room first (GuardPin::reserve_releases). When a
// release inside an operation finds no room and the queue cannot grow, the
// reference is kept (never dropped early, never dropped twice); a thread
// with no pin on the guard drops it at once.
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
#include <new>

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
  // Stores that hold no objects pass no guard; their pins cost nothing.
  explicit GuardPin(OperationGuard* guard) noexcept : guard_(guard) {
    if (guard_ != nullptr) enter();
  }
  ~GuardPin() {
    if (guard_ != nullptr) leave();
  }
  GuardPin(const GuardPin&) = delete;
  GuardPin& operator=(const GuardPin&) = delete;

  // Promises room for n more deferred releases made by this thread while the
  // pin is held. 12 when the queue cannot grow; nothing changes then.
  Status reserve_releases(std::uint64_t n) noexcept;

 private:
  friend void release_held_object(Value& v) noexcept;
  friend std::uint64_t reserved_releases(const OperationGuard& guard) noexcept;
  void enter() noexcept;
  void leave() noexcept;
  OperationGuard* guard_;
  std::uint64_t reserved_ = 0;
  // The next outer pin of this thread (any guard): a thread's pins form a
  // list, innermost first.
  GuardPin* outer_ = nullptr;
};

// Pins on several guards at once, for a caller that holds locks of several
// stores between slot calls (a group commit's validation holds; see
// ops_record.h). Pins every non-null guard it is given, in the order given,
// and leaves them in reverse order when destroyed (or at leave()). Room for
// a few pins is inline; more come from the engine heap.
//
// Thread-safety: one thread's scope record, like GuardPin; it must be left on
// the thread that pinned.
class GuardPinGroup {
 public:
  GuardPinGroup() noexcept = default;
  ~GuardPinGroup() { leave(); }
  GuardPinGroup(const GuardPinGroup&) = delete;
  GuardPinGroup& operator=(const GuardPinGroup&) = delete;

  // Pins guard_of(0) .. guard_of(n - 1), skipping nulls: 0; 12 when room for
  // the pins cannot be had, with nothing pinned; 1 when this group already
  // holds pins. guard_of is asked twice per index (a count, then the pins).
  template <class GuardOf>
  Status pin_each(std::uint64_t n, GuardOf&& guard_of) noexcept {
    std::uint64_t guards = 0;
    for (std::uint64_t i = 0; i < n; ++i) guards += guard_of(i) != nullptr;
    const Status st = make_room(guards);
    if (st != success_k) return st;
    for (std::uint64_t i = 0; i < n; ++i) {
      OperationGuard* g = guard_of(i);
      if (g != nullptr) new (&pins_[count_++]) GuardPin(g);
    }
    return success_k;
  }
  // The same over an array of guards.
  Status pin(OperationGuard* const* guards, std::uint64_t n) noexcept {
    return pin_each(n, [guards](std::uint64_t i) { return guards[i]; });
  }
  // Leaves every pin, last first, and frees the room; the group may pin
  // again afterwards. Nothing when it holds none.
  void leave() noexcept;

  std::uint64_t pinned() const noexcept { return count_; }

 private:
  static constexpr std::uint64_t inline_pins = 4;
  Status make_room(std::uint64_t n) noexcept;

  alignas(GuardPin) unsigned char inline_room_[inline_pins * sizeof(GuardPin)];
  GuardPin* pins_ = nullptr;
  std::uint64_t count_ = 0;
};

// Destroys a held-object value: clears its object and either queues the
// reference on its guard (an operation is inside) or drops it at once.
void release_held_object(Value& v) noexcept;

// The releases this thread's pins on `guard` have reserved and not yet
// used: how many held objects of the store it may still release inside the
// operation, under a lock, without either dropping or keeping one. For
// work that may do more or less as room allows (a stamped table's drain of
// deferred reclaims).
std::uint64_t reserved_releases(const OperationGuard& guard) noexcept;

// Store teardown: releases every queued reference, in queue order, until the
// queue stays empty, and frees its storage. Called after the store's destroy
// slot returned and with no operation inside.
void drain_operation_guard(OperationGuard& guard) noexcept;

}  // namespace vk

#endif
