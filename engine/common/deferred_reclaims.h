// DeferredReclaims: the keys of one stamped version store (an ordered
// tree, a hash table, or one partition's) whose reclaim left committed
// versions above the horizon it used, each with the greatest stamp its
// versions held then, oldest first. Once the horizon reaches an entry's
// stamp, reclaiming that key again drops every version the entry stood
// for; without the entry that would wait for the key's next write, which a
// key that is never written again (a popped queue head, an erased key) never
// gets.
//
// A ring of copies of the keys, capacity 0 or a power of two. Entries are
// appended under the owner's writer lock, after the stamps they name were
// drawn under it, so an owner's entries are in stamp order, save for commits
// that reclaim in a later hold than they published in (a partitioned
// participant's), which only delays the entries behind them.
//
// Allocation: an entry that cannot be had (ring growth or the key's copy)
// is not queued and nothing changes; the versions then wait for the key's
// next write, as they would without the queue. Shrinking is best effort
// too, and an emptied ring beyond a small size is freed, so a drained queue
// keeps no memory of the backlog it once held.
//
// Idle drains: writers drain a few entries each, which leaves a store that
// is not written again after its last long reader ended with the whole
// backlog. So a thread whose reader's end let the horizon rise drains what
// became due (the stores' drain_reclaims slot, ops_record.h), in slices
// under the owner's writer lock, while nobody writes the store; what its
// caller leaves, later operations on the store take a slice at a time
// (engine/common/idle_drain.h). head_stamp mirrors
// the oldest entry's stamp so that whether anything is due can be asked
// with no lock (deferred_due).
//
// Thread-safety: none inside; the owner's writer lock serialises it, save
// head_stamp, which is also read without it. Keys hold no Python objects,
// so entries may be destroyed under a lock.
#ifndef VELLUMKEEP_ENGINE_COMMON_DEFERRED_RECLAIMS_H
#define VELLUMKEEP_ENGINE_COMMON_DEFERRED_RECLAIMS_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/memory.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"

namespace vk {

struct DeferredReclaim {
  Key key;
  Stamp stamp;
};

struct DeferredReclaims {
  DeferredReclaim* ring = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t head = 0;
  std::uint64_t size = 0;
  // The oldest entry's stamp, pending_stamp (which no horizon reaches) when
  // there is none; written under the owner's writer lock, read without it.
  std::atomic<Stamp> head_stamp{pending_stamp};

  DeferredReclaims() = default;
  DeferredReclaims(const DeferredReclaims&) = delete;
  DeferredReclaims& operator=(const DeferredReclaims&) = delete;
};

namespace deferred_reclaims_detail {

// A ring this small is kept when it empties: queues that fill and drain
// steadily would otherwise reallocate it every time.
inline constexpr std::uint64_t kept_capacity = 64;

// The entries moved, oldest first, into a new ring of `capacity` (a power
// of two, not below size). false, with nothing changed, when it cannot be
// had.
inline bool resize_ring(DeferredReclaims& q, std::uint64_t capacity) noexcept {
  if (capacity > SIZE_MAX / sizeof(DeferredReclaim)) return false;
  const std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(DeferredReclaim);
  auto* ring = static_cast<DeferredReclaim*>(engine_alloc(bytes));
  if (ring == nullptr) return false;
  for (std::uint64_t i = 0; i < q.size; ++i) {
    std::memcpy(static_cast<void*>(&ring[i]), &q.ring[(q.head + i) & (q.capacity - 1)], sizeof(DeferredReclaim));
  }
  engine_free(q.ring);
  q.ring = ring;
  q.capacity = capacity;
  q.head = 0;
  return true;
}

inline void note_head_stamp(DeferredReclaims& q) noexcept {
  q.head_stamp.store(q.size == 0 ? pending_stamp : q.ring[q.head].stamp, std::memory_order_release);
}

}  // namespace deferred_reclaims_detail

// Queues a copy of key with stamp; false when it cannot (nothing changed).
// A key equal to the newest entry's raises that entry's stamp instead: one
// reclaim of the key covers both.
inline bool defer_reclaim(DeferredReclaims& q, const Key& key, Stamp stamp) noexcept {
  if (q.size != 0) {
    DeferredReclaim& tail = q.ring[(q.head + q.size - 1) & (q.capacity - 1)];
    if (key_equal(tail.key, key)) {
      if (stamp > tail.stamp) tail.stamp = stamp;
      if (q.size == 1) deferred_reclaims_detail::note_head_stamp(q);
      return true;
    }
  }
  if (q.size == q.capacity) {
    if (q.capacity > UINT64_MAX / 2) return false;
    if (!deferred_reclaims_detail::resize_ring(q, q.capacity == 0 ? 8 : q.capacity * 2)) return false;
  }
  DeferredReclaim& e = q.ring[(q.head + q.size) & (q.capacity - 1)];
  if (copy_construct_key(&e.key, key) != success_k) return false;
  e.stamp = stamp;
  if (q.size++ == 0) deferred_reclaims_detail::note_head_stamp(q);
  return true;
}

// The oldest entry, or null when none.
inline const DeferredReclaim* deferred_head(const DeferredReclaims& q) noexcept {
  return q.size == 0 ? nullptr : &q.ring[q.head];
}

// The i-th oldest entry (0 is the head), or null past the newest.
inline const DeferredReclaim* deferred_entry(const DeferredReclaims& q, std::uint64_t i) noexcept {
  return i < q.size ? &q.ring[(q.head + i) & (q.capacity - 1)] : nullptr;
}

// What one operation that committed keys_written keys may drain: a few for
// each key and a few besides, so the backlog a long reader left behind
// shrinks faster than new entries come once the horizon moves (an
// operation queues at most one entry per key it commits).
inline std::uint64_t deferred_drain_budget(std::uint64_t keys_written) noexcept {
  constexpr std::uint64_t per_operation = 2;
  constexpr std::uint64_t per_key = 2;
  if (keys_written > (UINT64_MAX - per_operation) / per_key) return UINT64_MAX;
  return per_operation + keys_written * per_key;
}

// The oldest entry leaves (the queue is not empty).
inline void pop_deferred_head(DeferredReclaims& q) noexcept {
  destroy_key(q.ring[q.head].key);
  q.head = (q.head + 1) & (q.capacity - 1);
  --q.size;
  deferred_reclaims_detail::note_head_stamp(q);
}

// After a run of pops: an emptied ring beyond the kept size is freed, and
// one a quarter full or less is halved where the memory can be had.
inline void settle_deferred_ring(DeferredReclaims& q) noexcept {
  using deferred_reclaims_detail::kept_capacity;
  if (q.capacity <= kept_capacity) return;
  if (q.size == 0) {
    engine_free(q.ring);
    q.ring = nullptr;
    q.capacity = 0;
    q.head = 0;
    return;
  }
  if (q.size <= q.capacity / 4) (void)deferred_reclaims_detail::resize_ring(q, q.capacity / 2);
}

// Every entry destroyed and the ring freed; the queue is empty after.
inline void destroy_deferred_reclaims(DeferredReclaims& q) noexcept {
  while (q.size != 0) pop_deferred_head(q);
  engine_free(q.ring);
  q.ring = nullptr;
  q.capacity = 0;
  q.head = 0;
}

// d (empty) takes s's entries; s is left empty.
inline void move_deferred_reclaims(DeferredReclaims& d, DeferredReclaims& s) noexcept {
  d.ring = s.ring;
  d.capacity = s.capacity;
  d.head = s.head;
  d.size = s.size;
  s.ring = nullptr;
  s.capacity = 0;
  s.head = 0;
  s.size = 0;
  deferred_reclaims_detail::note_head_stamp(d);
  deferred_reclaims_detail::note_head_stamp(s);
}

// --- idle drains ---------------------------------------------------------------

// Whether the oldest entry is one a drain at `horizon` would take, asked
// without the owner's lock: a hint, which the drain checks again under it.
inline bool deferred_due(const DeferredReclaims& q, Stamp horizon) noexcept {
  return q.head_stamp.load(std::memory_order_acquire) <= horizon;
}

// Blocks an idle drain's slice takes out of its structures under the
// owner's lock (an emptied ring, a shrunk table's old block), freed when
// this goes out of scope, after the lock: freeing tens of megabytes hands
// pages back to the system, which takes milliseconds.
struct BlocksToFree {
  void* ring = nullptr;
  void* table = nullptr;

  BlocksToFree() = default;
  ~BlocksToFree() {
    engine_free(ring);
    engine_free(table);
  }
  BlocksToFree(const BlocksToFree&) = delete;
  BlocksToFree& operator=(const BlocksToFree&) = delete;
};

// settle_deferred_ring's form for an idle drain's slice: an emptied ring
// beyond the kept size goes to `frees`; a ring still in use is not halved
// (the copy would lengthen the hold, and the drain is emptying it anyway).
inline void settle_deferred_ring_later(DeferredReclaims& q, BlocksToFree& frees) noexcept {
  if (q.size != 0 || q.capacity <= deferred_reclaims_detail::kept_capacity) return;
  frees.ring = q.ring;
  q.ring = nullptr;
  q.capacity = 0;
  q.head = 0;
}

// After a drain took `drained` entries: the ring settled, by the idle
// drain's form when it collects blocks to free after its hold.
inline void settle_after_drain(DeferredReclaims& q, std::uint64_t drained, BlocksToFree* frees) noexcept {
  if (drained == 0) return;
  if (frees != nullptr) {
    settle_deferred_ring_later(q, *frees);
  } else {
    settle_deferred_ring(q);
  }
}

}  // namespace vk

#endif
