// Two-store operations of SortedSets (set_algebra, is_subset, isdisjoint) as
// batched walks: read one store (A, the walked store) in ascending key
// order, ask another (B, the probed store) about each key, and for
// set_algebra write the chosen keys into a third, the result store. The
// protocol is written once here; each store family supplies its hooks
// (below) and names the slots (engine/ordered/locked_sorted_set_algebra.cpp
// for the 'locked' sets).
//
//   KeyBatch, key_batch_append    up to 512 copied keys of A and the 513th,
//                                 where the next batch starts
//   SetAlgebraSink                the sticky status and result store of one
//                                 set_algebra call
//   walk_sets<F>                  one walk: A's least key, then batch after
//                                 batch collected under A's lock and probed
//                                 in B with no lock of A held
//   set_algebra_copy / _difference / _intersection, is_subset_walk,
//   isdisjoint_walk               the five walks, differing only in what
//                                 they do with each probe's answer
//   set_algebra, is_subset, isdisjoint
//                                 the slot bodies
//
// Locks: a walk never holds two stores' locks at once. A's lock is held
// (reader side) only while its least key is found and while one batch is
// collected, B's only inside one probe, the result store's (writer side)
// only inside one emit; opening a participant may take its store's writer
// side for that moment alone. So walks in opposite directions, or of a store
// against itself, never wait for each other through a waiting writer, and
// a writer of A waits at most one collection.
//
// Each walk opens its own participants on A, then on B, and tears them down
// on every path (B's first); they hold no pending writes and are never
// staged. A stamped participant fixes its store's snapshot for the walk
// (and keeps reclamation from taking what that snapshot sees); a monotonic
// one has none, so every collection and probe reads the newest committed
// state of that moment.
//
// Without concurrent writes every live key of A is probed exactly once, in
// ascending order: the 513th key offered to a batch is copied into `resume`
// unprobed and becomes slot 0 of the next batch.
//
// Failure: a walk ends with the first failure it meets (a participant that
// cannot open, a key copy into the batch or the start key, a read that
// cannot be recorded, a probe) and reports it. A failed emit is kept in the
// call's sink; later emits of the call do nothing and the call answers it
// unless a walk failed, whose status then wins. So a set_algebra that did
// not write every key it should have never answers 0; the result store then
// holds the keys written before the failure and the caller discards it. A
// predicate's BoolResult carries no answer with a non-zero status.
// Operation codes above 3 do nothing and answer 0.
//
// Family hooks (a struct F of static noexcept functions):
//   Store, Participant                 the store type; the walk's participant
//                                      type, default-constructed in the frame
//   open(Store&, Participant&) -> Status
//                                      opens in place; on failure nothing to
//                                      tear down
//   close(Participant&)                tears an opened participant down
//   first_key(Participant&, Key& start, KeyBatch&, bool& found) -> Status
//                                      under A's reader side (taken inside):
//                                      sets found and copies A's least live
//                                      key into start (a failed copy: 12 in
//                                      the batch's copy_status); answers the
//                                      status of what it records (0 else)
//   collect(Participant&, const Key& start, KeyBatch&) -> Status
//                                      under A's reader side (taken inside):
//                                      offers A's live keys from start on,
//                                      inclusive, through key_batch_append
//                                      until it answers stop or the keys run
//                                      out; answers as first_key
//   probe(Participant&, const Key&) -> BoolResult
//                                      whether B holds the key (takes B's
//                                      locks itself)
//   emit(SetAlgebraSink&, const Key&)  writes a copy of the key into the
//                                      result store unless the sink's status
//                                      is set; a failure goes into the sink
//   size(Store&) -> uint64             the store's size slot
//
// Thread-safety: the operations are called with no store lock held and
// with the interpreter lock released (sets hold no Python objects, so a
// walk never needs it). The result store
// is distinct from both operands and private to the call; the operands may
// be one store. A KeyBatch belongs to one walk.
#ifndef VELLUMKEEP_ENGINE_ORDERED_SORTED_SET_WALKS_H
#define VELLUMKEEP_ENGINE_ORDERED_SORTED_SET_WALKS_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/results.h"
#include "engine/common/status.h"

namespace vk {

// Keys probed per hold of A's lock.
inline constexpr std::uint64_t key_batch_slots = 512;

// One walk's batch, in the walker's frame. Only the first
// min(offered, key_batch_slots) slots belong to the current batch; the
// others keep leftovers of earlier ones until they are reused.
struct KeyBatch {
  Key slots[key_batch_slots];
  // The key offered after the slots were full: the next batch's start.
  Key resume;
  // Keys offered since the batch was last emptied; at most 513.
  std::uint64_t offered;
  // 0, or the status of a key copy that failed.
  Status copy_status;
};

// Every key the integer 0, nothing offered.
inline void init_key_batch(KeyBatch& b) noexcept {
  for (Key& k : b.slots) k = make_int_key(0);
  b.resume = make_int_key(0);
  b.offered = 0;
  b.copy_status = success_k;
}

// resume, then the slots last first.
inline void destroy_key_batch(KeyBatch& b) noexcept {
  destroy_key(b.resume);
  for (std::uint64_t i = key_batch_slots; i-- > 0;) destroy_key(b.slots[i]);
}

// The keys of the current batch.
inline std::uint64_t key_batch_size(const KeyBatch& b) noexcept {
  return b.offered < key_batch_slots ? b.offered : key_batch_slots;
}

// Offers one key: a copy goes into the next slot, or into `resume` once the
// slots are full. Answers stop (true) after the 513th offer, and at the
// offer after a failed copy, whose status stays in copy_status (the
// destination keeps what it held). An offer after stop copies and counts
// nothing.
inline bool key_batch_append(KeyBatch& b, const Key& k) noexcept {
  if (b.offered > key_batch_slots || b.copy_status != success_k) return true;
  Key& destination = b.offered < key_batch_slots ? b.slots[b.offered] : b.resume;
  KeyResult copy = copy_key_to_result(k);
  if (copy.status == success_k) {
    move_assign_key(destination, copy.key);
  } else {
    b.copy_status = copy.status;
  }
  ++b.offered;
  return b.offered > key_batch_slots;
}

// Shared by every walk and emit of one set_algebra call.
struct SetAlgebraSink {
  // 0 until the first failing emit stores its status.
  Status* status;
  // The result store's handle.
  void* result;
};

namespace sorted_set_walks {

// The batches of one walk with both participants open. act(key, held)
// answers false to end the walk early (with 0).
template <class F, class Act>
Status walk_batches(typename F::Participant& pa, typename F::Participant& pb, KeyBatch& batch, Key& start,
                    Act& act) noexcept {
  bool found = false;
  Status st = F::first_key(pa, start, batch, found);
  if (st != success_k) return st;
  if (batch.copy_status != success_k) return batch.copy_status;
  if (!found) return success_k;
  for (;;) {
    batch.offered = 0;
    st = F::collect(pa, start, batch);
    if (st != success_k) return st;
    if (batch.copy_status != success_k) return batch.copy_status;
    const std::uint64_t n = key_batch_size(batch);
    for (std::uint64_t i = 0; i < n; ++i) {
      const BoolResult held = F::probe(pb, batch.slots[i]);
      if (held.status != success_k) return held.status;
      if (!act(static_cast<const Key&>(batch.slots[i]), held.flag != 0)) return success_k;
    }
    if (batch.offered <= key_batch_slots) return success_k;
    move_assign_key(start, batch.resume);
  }
}

// One complete walk of a against b with participants of its own.
template <class F, class Act>
Status walk_sets(typename F::Store& a, typename F::Store& b, Act&& act) noexcept {
  typename F::Participant pa;
  Status st = F::open(a, pa);
  if (st != success_k) return st;
  typename F::Participant pb;
  st = F::open(b, pb);
  if (st != success_k) {
    F::close(pa);
    return st;
  }
  KeyBatch batch;
  init_key_batch(batch);
  Key start = make_int_key(0);
  st = walk_batches<F>(pa, pb, batch, start, act);
  destroy_key(start);
  destroy_key_batch(batch);
  F::close(pb);
  F::close(pa);
  return st;
}

// Every key of a.
template <class F>
Status set_algebra_copy(typename F::Store& a, typename F::Store& b, SetAlgebraSink& sink) noexcept {
  return walk_sets<F>(a, b, [&sink](const Key& k, bool) {
    F::emit(sink, k);
    return true;
  });
}

// The keys of a that b lacks.
template <class F>
Status set_algebra_difference(typename F::Store& a, typename F::Store& b, SetAlgebraSink& sink) noexcept {
  return walk_sets<F>(a, b, [&sink](const Key& k, bool held) {
    if (!held) F::emit(sink, k);
    return true;
  });
}

// The keys of a that b holds.
template <class F>
Status set_algebra_intersection(typename F::Store& a, typename F::Store& b, SetAlgebraSink& sink) noexcept {
  return walk_sets<F>(a, b, [&sink](const Key& k, bool held) {
    if (held) F::emit(sink, k);
    return true;
  });
}

// answer (1 on entry) := whether b holds every key of a; stops at the
// first key it lacks.
template <class F>
Status is_subset_walk(typename F::Store& a, typename F::Store& b, std::uint8_t& answer) noexcept {
  return walk_sets<F>(a, b, [&answer](const Key&, bool held) {
    answer = held ? 1 : 0;
    return held;
  });
}

// answer (1 on entry) := whether b holds no key of a; stops at the first
// key it holds.
template <class F>
Status isdisjoint_walk(typename F::Store& a, typename F::Store& b, std::uint8_t& answer) noexcept {
  return walk_sets<F>(a, b, [&answer](const Key&, bool held) {
    answer = held ? 0 : 1;
    return !held;
  });
}

// Each half is a complete walk with participants of its own, so the second
// half of a union or symmetric difference reads both stores after the first
// has ended; the result store receives all keys of the first half, in
// ascending order, before any of the second. A's guard stays pinned for the
// whole call.
template <class F>
Status set_algebra(OperationGuard* g, void* ha, void* hb, void* hr, std::uint8_t op) noexcept {
  GuardPin pin(g);
  using Store = typename F::Store;
  Store& a = *static_cast<Store*>(ha);
  Store& b = *static_cast<Store*>(hb);
  Status emitted = success_k;
  SetAlgebraSink sink{&emitted, hr};
  Status walked = success_k;
  switch (op) {
    case algebra_union:
      walked = set_algebra_copy<F>(a, b, sink);
      if (walked == success_k) walked = set_algebra_difference<F>(b, a, sink);
      break;
    case algebra_intersection:
      walked = set_algebra_intersection<F>(a, b, sink);
      break;
    case algebra_difference:
      walked = set_algebra_difference<F>(a, b, sink);
      break;
    case algebra_symmetric_difference:
      walked = set_algebra_difference<F>(a, b, sink);
      if (walked == success_k) walked = set_algebra_difference<F>(b, a, sink);
      break;
    default:
      break;
  }
  return walked != success_k ? walked : emitted;
}

// A larger a cannot be a subset: answered from the sizes (each read under
// its own store's lock) without a walk.
template <class F>
BoolResult is_subset(void* ha, void* hb) noexcept {
  if (ha == hb) return BoolResult{1, success_k};
  using Store = typename F::Store;
  Store& a = *static_cast<Store*>(ha);
  Store& b = *static_cast<Store*>(hb);
  const std::uint64_t size_a = F::size(a);
  const std::uint64_t size_b = F::size(b);
  if (size_a > size_b) return BoolResult{0, success_k};
  std::uint8_t answer = 1;
  const Status st = is_subset_walk<F>(a, b, answer);
  if (st != success_k) return BoolResult{0, st};
  return BoolResult{answer, success_k};
}

// The smaller store is walked (a on a tie), so the probes are bounded by
// the smaller side.
template <class F>
BoolResult isdisjoint(void* ha, void* hb) noexcept {
  using Store = typename F::Store;
  Store& a = *static_cast<Store*>(ha);
  Store& b = *static_cast<Store*>(hb);
  if (ha == hb) return BoolResult{static_cast<std::uint8_t>(F::size(a) == 0 ? 1 : 0), success_k};
  const std::uint64_t size_a = F::size(a);
  const std::uint64_t size_b = F::size(b);
  std::uint8_t answer = 1;
  const Status st = size_a > size_b ? isdisjoint_walk<F>(b, a, answer) : isdisjoint_walk<F>(a, b, answer);
  if (st != success_k) return BoolResult{0, st};
  return BoolResult{answer, success_k};
}

}  // namespace sorted_set_walks

}  // namespace vk

#endif
