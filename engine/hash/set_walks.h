// Two-store operations of HashSets (set_algebra, is_subset, isdisjoint):
// walk the members of one store, ask the other store about each member, and
// for set_algebra write the chosen members into a third store. The pattern
// is written once here; each store family supplies its hooks (below) and
// engine/hash/hash_set_algebra.cpp names the slots.
//
// Locks: a walk never holds one store's lock while it takes another's. It
// copies a bounded batch of member keys (walk_batch_limit, more only when
// one home bucket holds more members) under the walked store's reader side
// (a partitioned store: one partition's), releases it, and only then probes
// the other store and writes result members, each under that store's (or
// partition's) own short hold. So two walks in opposite directions, or a
// walk of a store against itself, cannot wait for each other through a
// waiting writer, and a result write waits only for r's own lock.
//
// The walk's cursor: a table is walked home bucket by home bucket (all
// entries whose hash & (capacity - 1) is one index, found on the run from
// that slot to the next empty one), the buckets in the order of their index
// with its bits reversed. The cursor is a position in that reversed-hash
// order, which means the same thing at every capacity, so a table grown,
// shrunk or rebuilt between two batches neither repeats nor skips a key:
// every step takes exactly the keys whose reversed hash lies between the
// cursor and the end of the step's bucket.
//
// What a walk guarantees under concurrent writers:
// - stamped stores: the walk registers a reader at the store's clock for its
//   whole run and reads at that registration's snapshot, so it meets every
//   member of that one committed state exactly once and nothing else;
//   reclamation keeps what the snapshot sees (the horizon stays at or below
//   it), and a store `clear` is refused meanwhile as for any open reader;
// - monotonic stores (no clock): every batch reads the table as it stands
//   under that hold. A key that is a member for the whole walk is met
//   exactly once; a key written or erased during the walk may or may not be
//   met, and is never met twice;
// - probes read the other store's state at their own moment (stamped: the
//   watermark then), so an answer is not a picture of both stores at one
//   instant.
//
// Failure: 12 when a key copy or a batch cannot be had (is_subset and
// isdisjoint answer it in their BoolResult); for set_algebra also the first
// failure of a result write, after which nothing more is written; members
// written before a failure stay in r. Operation codes above 3 do nothing.
//
// Family hooks (a struct F of static noexcept functions):
//   Store, Entry                      the store type, its table's entry type
//   parts                             1, or partition_count
//   lock(Store&, p) -> LockWord&      the word guarding table(s, p)
//   table(Store&, p) -> HashTable<Entry>&
//   begin(Store&, WalkPin&), end(Store&, WalkPin&)
//                                     what holds the walk's state in place
//                                     (a reader registration, or nothing)
//   counts(table, entry, hash, Stamp snapshot) -> bool
//                                     whether the entry is the member's one
//                                     version the walk reads; caller holds
//                                     the table's reader side
//   holds(Store&, const Key&) -> bool the probe (takes its own locks)
//   emit(Store& r, const Key&) -> Status
//                                     writes a copy of the key into r
//   size(Store&) -> uint64            the store's size slot
//
// Thread-safety: the operations are called with no store lock held and
// with the interpreter lock released (sets hold no Python objects, so a
// walk never needs it). The result store is distinct from both operands;
// the operands may be one store.
#ifndef VELLUMKEEP_ENGINE_HASH_SET_WALKS_H
#define VELLUMKEEP_ENGINE_HASH_SET_WALKS_H

#include <bit>
#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/hash/hash_table.h"

namespace vk::set_walks {

// Keys copied per hold of the walked store's lock.
inline constexpr std::uint64_t walk_batch_limit = 64;

// What keeps a walk's view in place between its batches.
struct WalkPin {
  ReaderRegistration registration;
  Stamp snapshot = 0;
};

// A position in reversed-hash order; done once the last bucket was taken.
struct TableCursor {
  std::uint64_t position = 0;
  bool done = false;
};

inline constexpr std::uint64_t reverse_bits(std::uint64_t x) noexcept {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  x = ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x & 0x00FF00FF00FF00FFull) << 8);
  x = ((x >> 16) & 0x0000FFFF0000FFFFull) | ((x & 0x0000FFFF0000FFFFull) << 16);
  return (x >> 32) | (x << 32);
}

// Under the table owner's reader side: appends copies of the members of
// whole buckets from the cursor on, until at least walk_batch_limit keys
// are in `out` or the table is done, and moves the cursor past them. 0, or
// 12 when a copy or the list cannot grow (the cursor then stays on the
// bucket, whose copies so far remain in `out` for the caller to destroy).
template <class E, class Counts>
Status collect_members(const HashTable<E>& t, TableCursor& c, Counts&& counts, KeyList& out) noexcept {
  if (t.live_count == 0) {
    c.done = true;
    return success_k;
  }
  const std::uint64_t mask = t.capacity - 1;
  // capacity >= 32, so the shift is at most 59.
  const std::uint64_t span = std::uint64_t{1} << (64 - std::countr_zero(t.capacity));
  const bool tags_suffice = mask <= key_tag_bits;
  while (out.size < walk_batch_limit) {
    const std::uint64_t start = c.position & ~(span - 1);
    // A cursor inside the bucket (the table shrank since the last step):
    // its keys below the cursor were taken already.
    const bool partial = c.position != start;
    const std::uint64_t home = reverse_bits(start) & mask;
    std::uint64_t s = home;
    for (std::uint64_t n = t.capacity; n != 0; --n, s = (s + 1) & mask) {
      const ControlPair& pair = t.control[s >> 5];
      const std::uint32_t bit = std::uint32_t{1} << (s & 31u);
      if ((pair.occupied & bit) == 0) {
        if ((pair.deleted & bit) == 0) break;
        continue;
      }
      const E& e = t.entries[s];
      if (tags_suffice && key_has_tag(e.key) && (key_tag(e.key) & mask) != home) continue;
      const std::uint64_t hash = hash_key(e.key);
      if ((hash & mask) != home) continue;
      if (partial && reverse_bits(hash) < c.position) continue;
      if (!counts(t, e, hash)) continue;
      Key copy;
      if (copy_construct_key(&copy, e.key) != success_k) return out_of_memory_heap_k;
      if (key_list_push(out, copy) != success_k) {
        destroy_key(copy);
        return out_of_memory_heap_k;
      }
    }
    const std::uint64_t next = start + span;
    if (next == 0) {
      c.done = true;
      break;
    }
    c.position = next;
  }
  return success_k;
}

// Walks the members of w, calling visit(const Key&) -> bool for each until
// one answers false. The batch is visited with no lock of w held. 0, or 12
// when a batch could not be copied.
template <class F, class Visit>
Status walk(typename F::Store& w, Visit&& visit) noexcept {
  WalkPin pin;
  F::begin(w, pin);
  KeyList batch;
  Status st = success_k;
  bool stopped = false;
  for (unsigned p = 0; p < F::parts && st == success_k && !stopped; ++p) {
    TableCursor cursor;
    while (!cursor.done && st == success_k && !stopped) {
      {
        ReadGuard hold(F::lock(w, p));
        st = collect_members(
            F::table(w, p), cursor,
            [&pin](const auto& t, const auto& e, std::uint64_t hash) {
              return F::counts(t, e, hash, pin.snapshot);
            },
            batch);
      }
      for (std::uint64_t i = 0; st == success_k && i < batch.size; ++i) {
        if (!visit(static_cast<const Key&>(batch.data[i]))) {
          stopped = true;
          break;
        }
      }
      key_list_clear(batch);
    }
  }
  key_list_destroy(batch);
  F::end(w, pin);
  return st;
}

// The first failure wins.
inline Status first_failure(Status a, Status b) noexcept { return a != success_k ? a : b; }

template <class F>
Status set_algebra(OperationGuard* g, void* ha, void* hb, void* hr, std::uint8_t op) noexcept {
  GuardPin pin(g);
  if (op > algebra_symmetric_difference) return success_k;
  using Store = typename F::Store;
  Store& a = *static_cast<Store*>(ha);
  Store& b = *static_cast<Store*>(hb);
  Store& r = *static_cast<Store*>(hr);
  Status written = success_k;
  auto emit = [&](const Key& k) {
    written = F::emit(r, k);
    return written == success_k;
  };
  // Members of `from`, kept when `other` holds them exactly when keep_held.
  auto filtered = [&](Store& from, Store& other, bool keep_held) {
    return walk<F>(from, [&](const Key& k) { return F::holds(other, k) != keep_held || emit(k); });
  };
  Status walked = success_k;
  switch (op) {
    case algebra_union:
      walked = walk<F>(a, emit);
      if (walked == success_k && written == success_k) walked = filtered(b, a, false);
      break;
    case algebra_intersection:
      walked = filtered(a, b, true);
      break;
    case algebra_difference:
      walked = filtered(a, b, false);
      break;
    default:
      walked = filtered(a, b, false);
      if (walked == success_k && written == success_k) walked = filtered(b, a, false);
      break;
  }
  return first_failure(written, walked);
}

template <class F>
BoolResult is_subset(void* ha, void* hb) noexcept {
  if (ha == hb) return BoolResult{1, success_k};
  using Store = typename F::Store;
  Store& a = *static_cast<Store*>(ha);
  Store& b = *static_cast<Store*>(hb);
  if (F::size(b) < F::size(a)) return BoolResult{0, success_k};
  bool all = true;
  const Status st = walk<F>(a, [&](const Key& k) { return all = F::holds(b, k); });
  if (st != success_k) return BoolResult{0, st};
  return BoolResult{static_cast<std::uint8_t>(all), success_k};
}

// The smaller store is walked (a on a tie).
template <class F>
BoolResult isdisjoint(void* ha, void* hb) noexcept {
  using Store = typename F::Store;
  Store& a = *static_cast<Store*>(ha);
  Store& b = *static_cast<Store*>(hb);
  if (ha == hb) return BoolResult{static_cast<std::uint8_t>(F::size(a) == 0), success_k};
  const bool walk_a = F::size(b) >= F::size(a);
  Store& walked = walk_a ? a : b;
  Store& probed = walk_a ? b : a;
  bool none = true;
  const Status st = walk<F>(walked, [&](const Key& k) { return none = !F::holds(probed, k); });
  if (st != success_k) return BoolResult{0, st};
  return BoolResult{static_cast<std::uint8_t>(none), success_k};
}

}  // namespace vk::set_walks

#endif
