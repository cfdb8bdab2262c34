#include "engine/common/operation_guard.h"

#include <cstdint>
#include <cstring>

#include "engine/common/host.h"
#include "engine/common/memory.h"

namespace vk {

namespace {

constexpr std::uint64_t max_deferred = (std::uint64_t{1} << 61) - 1;

// Every pin this thread holds, innermost first.
thread_local GuardPin* t_pins = nullptr;

// Grows the queue to room for `needed` entries. Caller holds guard.lock.
bool grow_deferred(OperationGuard& g, std::uint64_t needed) noexcept {
  if (needed <= g.deferred_capacity) return true;
  if (needed > max_deferred) return false;
  std::uint64_t cap = g.deferred_capacity * 2;
  if (cap < 4) cap = 4;
  if (cap < needed) cap = needed;
  if (cap > max_deferred) cap = max_deferred;
  void** block = static_cast<void**>(engine_alloc(cap * sizeof(void*)));
  if (block == nullptr) return false;
  if (g.deferred_size != 0) {
    std::memcpy(block, g.deferred, g.deferred_size * sizeof(void*));
  }
  engine_free(g.deferred);
  g.deferred = block;
  g.deferred_capacity = cap;
  return true;
}

void drop_all(void** refs, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) host_decref(refs[i]);
  engine_free(refs);
}

}  // namespace

void GuardPin::enter() noexcept {
  guard_->pins.fetch_add(1, std::memory_order_relaxed);
  outer_ = t_pins;
  t_pins = this;
}

Status GuardPin::reserve_releases(std::uint64_t n) noexcept {
  if (guard_ == nullptr || n == 0) return success_k;
  OperationGuard& g = *guard_;
  write_lock(g.lock);
  const std::uint64_t used = g.deferred_size + g.deferred_reserved;
  const bool ok = n <= max_deferred - used && grow_deferred(g, used + n);
  if (ok) g.deferred_reserved += n;
  write_unlock(g.lock);
  if (!ok) return out_of_memory_heap_k;
  reserved_ += n;
  return success_k;
}

void GuardPin::leave() noexcept {
  OperationGuard& g = *guard_;
  // Normally the innermost pin of the thread; a pin left out of order is
  // unlinked where it stands.
  if (t_pins == this) {
    t_pins = outer_;
  } else {
    for (GuardPin* p = t_pins; p != nullptr; p = p->outer_) {
      if (p->outer_ == this) {
        p->outer_ = outer_;
        break;
      }
    }
  }
  if (reserved_ != 0) {
    write_lock(g.lock);
    g.deferred_reserved -= reserved_;
    write_unlock(g.lock);
  }
  if (g.pins.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  // An object queued after this look waits for the next leave or for the
  // teardown drain, as one queued just after the detach below would.
  if (g.deferred_size.load(std::memory_order_seq_cst) == 0) return;

  write_lock(g.lock);
  // With room still promised, another operation is inside and will drain.
  if (g.deferred_size == 0 || g.deferred_reserved != 0) {
    write_unlock(g.lock);
    return;
  }
  void** refs = g.deferred;
  const std::uint64_t n = g.deferred_size;
  g.deferred = nullptr;
  g.deferred_size = 0;
  g.deferred_capacity = 0;
  write_unlock(g.lock);
  drop_all(refs, n);
}

void release_held_object(Value& v) noexcept {
  void* object = v.payload.object;
  OperationGuard* guard = held_guard(v);
  v.payload.object = nullptr;
  if (object == nullptr) return;
  if (guard != nullptr && guard->pins.load(std::memory_order_relaxed) != 0) {
    // This thread's pins on the guard: the one holding a reservation pays
    // for the entry; any of them means this thread is inside an operation.
    GuardPin* inside = nullptr;
    GuardPin* reserving = nullptr;
    for (GuardPin* p = t_pins; p != nullptr && reserving == nullptr; p = p->outer_) {
      if (p->guard_ != guard) continue;
      if (inside == nullptr) inside = p;
      if (p->reserved_ != 0) reserving = p;
    }
    bool queued = false;
    write_lock(guard->lock);
    if (reserving != nullptr) {
      --reserving->reserved_;
      --guard->deferred_reserved;
      queued = true;
    } else {
      const std::uint64_t used = guard->deferred_size + guard->deferred_reserved;
      queued = used < max_deferred && grow_deferred(*guard, used + 1);
    }
    if (queued) guard->deferred[guard->deferred_size++] = object;
    write_unlock(guard->lock);
    if (queued) return;
    // Inside an operation of this store the thread may hold its locks: the
    // object's deallocation could re-enter the store and wait on a lock its
    // own thread holds. Keeping the reference is the only safe choice left.
    if (inside != nullptr) return;
  }
  host_decref(object);
}

std::uint64_t reserved_releases(const OperationGuard& guard) noexcept {
  std::uint64_t n = 0;
  for (const GuardPin* p = t_pins; p != nullptr; p = p->outer_) {
    if (p->guard_ == &guard) n += p->reserved_;
  }
  return n;
}

Status GuardPinGroup::make_room(std::uint64_t n) noexcept {
  if (pins_ != nullptr) return operation_not_permitted_k;
  if (n <= inline_pins) {
    pins_ = reinterpret_cast<GuardPin*>(inline_room_);
    return success_k;
  }
  if (n > SIZE_MAX / sizeof(GuardPin)) return out_of_memory_heap_k;
  void* block = engine_alloc(static_cast<std::size_t>(n) * sizeof(GuardPin));
  if (block == nullptr) return out_of_memory_heap_k;
  pins_ = static_cast<GuardPin*>(block);
  return success_k;
}

void GuardPinGroup::leave() noexcept {
  if (pins_ == nullptr) return;
  // Innermost first, as the thread's list of pins expects.
  while (count_ != 0) pins_[--count_].~GuardPin();
  if (pins_ != reinterpret_cast<GuardPin*>(inline_room_)) engine_free(pins_);
  pins_ = nullptr;
}

void drain_operation_guard(OperationGuard& g) noexcept {
  for (;;) {
    write_lock(g.lock);
    void** refs = g.deferred;
    const std::uint64_t n = g.deferred_size;
    g.deferred = nullptr;
    g.deferred_size = 0;
    g.deferred_capacity = 0;
    write_unlock(g.lock);
    if (n == 0) {
      engine_free(refs);
      return;
    }
    drop_all(refs, n);
  }
}

}  // namespace vk
