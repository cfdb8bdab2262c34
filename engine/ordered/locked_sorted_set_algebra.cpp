// The 'locked' SortedSet families' hooks for the batched walks
// (sorted_set_walks.h) and the slots named after them.
//
// Reading A: the least key and each batch are read from the merged view of
// the walk's participant on A (its pending writes, none here, over the
// committed state it sees), under one hold of A's reader lock each. The
// serializable and strict hooks record, as a transaction's reads would: at
// the least key k the window from the first key up to k and a point read of
// k (or, when A has no live key, the whole-store mark), at every collection
// from s the window from s to the end. A failed record ends the walk with
// its status; the batch collected under that hold is not probed.
//
// Probing B: the participant's txn_contains worker, under B's reader lock
// for that one key (recording a point read in the serializable forms).
//
// Writing the result: a copy of the key, made with no lock held, is written
// under the result store's writer lock as a one-key write committed at once
// (stamped: published under its own stamp, the strict form waiting until it
// is visible; monotonic: the direct chain write).
#include "engine/ordered/locked_sorted_set_algebra.h"

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/results.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_locked_ordered_store.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/monotonic_ordered_ranges.h"
#include "engine/ordered/monotonic_ordered_staging.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/sorted_set_walks.h"
#include "engine/ordered/stamped_locked_ordered_store.h"
#include "engine/ordered/stamped_merged_view.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace {

// A copy of k into start; a failed copy leaves its status in the batch and
// start as it was.
inline void copy_start_key(Key& start, const Key& k, KeyBatch& batch) noexcept {
  KeyResult copy = copy_key_to_result(k);
  if (copy.status != success_k) {
    batch.copy_status = copy.status;
    return;
  }
  move_assign_key(start, copy.key);
}

// --- monotonic_atomic_view ---------------------------------------------------------

// The least live key of the participant's view, copied into start.
Status merged_first_live_key_monotonic_copy(SetMavParticipant& p, Key& start, KeyBatch& batch,
                                            bool& found) noexcept {
  ReadGuard hold(p.store->lock);
  for_each_live_key_monotonic<false>(p.state, nullptr, nullptr, [&](const Key& k, const SetVersionEntry&) {
    found = true;
    copy_start_key(start, k, batch);
    return false;
  });
  return success_k;
}

Status fill_key_batch_mav(SetMavParticipant& p, const Key& start, KeyBatch& batch) noexcept {
  ReadGuard hold(p.store->lock);
  for_each_live_key_monotonic<false>(p.state, &start, nullptr, [&batch](const Key& k, const SetVersionEntry&) {
    return !key_batch_append(batch, k);
  });
  return success_k;
}

void emit_mav_sorted_member(SetAlgebraSink& sink, const Key& k) noexcept {
  if (*sink.status != success_k) return;
  Key copy;
  if (copy_construct_key(&copy, k) != success_k) {
    *sink.status = out_of_memory_heap_k;
    return;
  }
  LockedMonotonicTreeSetStore& r = *static_cast<LockedMonotonicTreeSetStore*>(sink.result);
  Status st;
  {
    WriteGuard hold(r.lock);
    st = write_chain_version_set(r.tree, copy);
  }
  destroy_key(copy);
  *sink.status = st;
}

struct MavWalk {
  using Store = LockedMonotonicTreeSetStore;
  using Participant = SetMavParticipant;

  static Status open(Store& s, Participant& p) noexcept {
    p = open_mav_sorted_set_participant(s);
    return p.status;
  }
  static void close(Participant& p) noexcept { destroy_mav_sorted_set_participant(p); }
  static Status first_key(Participant& p, Key& start, KeyBatch& batch, bool& found) noexcept {
    return merged_first_live_key_monotonic_copy(p, start, batch, found);
  }
  static Status collect(Participant& p, const Key& start, KeyBatch& batch) noexcept {
    return fill_key_batch_mav(p, start, batch);
  }
  static BoolResult probe(Participant& p, const Key& k) noexcept { return sorted_txn_contains_set_mav(p, k); }
  static void emit(SetAlgebraSink& sink, const Key& k) noexcept { emit_mav_sorted_member(sink, k); }
  static std::uint64_t size(Store& s) noexcept { return sorted_monotonic_locked_size(&s); }
};

// --- stamped ---------------------------------------------------------------------------

using StampedParticipant = LockedStampedTreeParticipant<false>;

// The visitor of the snapshot walk's least key: the copy alone.
inline void copy_first_key_out(const SetVersionEntry& v, Key& start, KeyBatch& batch, bool& found) noexcept {
  found = true;
  copy_start_key(start, v.key, batch);
}

// The serializable visitor: the window from the first key up to k and a
// point read of k, then the copy. The first failing record is the answer.
inline Status record_open_window_and_copy(SortedSetParticipantState& s, const SetVersionEntry& v, Key& start,
                                          KeyBatch& batch, bool& found) noexcept {
  Status st = record_read_window(s, nullptr, &v.key);
  const Status point = note_read_key(s, v.key);
  if (st == success_k) st = point;
  copy_first_key_out(v, start, batch, found);
  return st;
}

Status first_live_key_copied_out(StampedParticipant& p, Key& start, KeyBatch& batch, bool& found) noexcept {
  ReadGuard hold(p.store->lock);
  for_each_live_key_stamped<false>(p.state, nullptr, nullptr, [&](const SetVersionNode& v) {
    copy_first_key_out(v, start, batch, found);
    return false;
  });
  return success_k;
}

// With no live key the whole store counts as read.
Status first_live_key_noting_window(StampedParticipant& p, Key& start, KeyBatch& batch, bool& found) noexcept {
  ReadGuard hold(p.store->lock);
  Status st = success_k;
  for_each_live_key_stamped<false>(p.state, nullptr, nullptr, [&](const SetVersionNode& v) {
    st = record_open_window_and_copy(p.state, v, start, batch, found);
    return false;
  });
  if (!found) st = record_read_window(p.state, nullptr, nullptr);
  return st;
}

// The caller holds the store's reader side.
void fill_key_batch_stamped(const SortedSetParticipantState& s, const Key& start, KeyBatch& batch) noexcept {
  for_each_live_key_stamped<false>(s, &start, nullptr,
                                   [&batch](const SetVersionNode& v) { return !key_batch_append(batch, v.key); });
}

Status fill_key_batch_si_locked(StampedParticipant& p, const Key& start, KeyBatch& batch) noexcept {
  ReadGuard hold(p.store->lock);
  fill_key_batch_stamped(p.state, start, batch);
  return success_k;
}

// The window from start to the end, then the batch, collected either way.
Status fill_key_batch_noting_window(StampedParticipant& p, const Key& start, KeyBatch& batch) noexcept {
  ReadGuard hold(p.store->lock);
  const Status st = record_read_window(p.state, &start, nullptr);
  fill_key_batch_stamped(p.state, start, batch);
  return st;
}

template <bool Wait>
void emit_sorted_member_at_once(SetAlgebraSink& sink, const Key& k) noexcept {
  if (*sink.status != success_k) return;
  Key copy;
  if (copy_construct_key(&copy, k) != success_k) {
    *sink.status = out_of_memory_heap_k;
    return;
  }
  LockedStampedTreeSetStore& r = *static_cast<LockedStampedTreeSetStore*>(sink.result);
  Status st;
  {
    WriteGuard hold(r.lock);
    st = Wait ? write_sorted_set_member_waiting(r.tree, copy) : write_sorted_set_member(r.tree, copy);
  }
  destroy_key(copy);
  *sink.status = st;
}

void emit_sorted_member(SetAlgebraSink& sink, const Key& k) noexcept { emit_sorted_member_at_once<false>(sink, k); }
void emit_sorted_member_waiting(SetAlgebraSink& sink, const Key& k) noexcept {
  emit_sorted_member_at_once<true>(sink, k);
}

// Ser: reads recorded (serializable, strict_serializable); Wait: the strict
// result write.
template <bool Ser, bool Wait>
struct StampedWalk {
  using Store = LockedStampedTreeSetStore;
  using Participant = StampedParticipant;

  static Status open(Store& s, Participant& p) noexcept { return open_locked_sorted_set_participant(s, p); }
  // Never staged, so nothing leaves the store tree.
  static void close(Participant& p) noexcept {
    RetiredVersions<false> retired;
    destroy_set_participant(p.state, retired);
    free_retired_versions(retired);
  }
  static Status first_key(Participant& p, Key& start, KeyBatch& batch, bool& found) noexcept {
    return Ser ? first_live_key_noting_window(p, start, batch, found)
               : first_live_key_copied_out(p, start, batch, found);
  }
  static Status collect(Participant& p, const Key& start, KeyBatch& batch) noexcept {
    return Ser ? fill_key_batch_noting_window(p, start, batch) : fill_key_batch_si_locked(p, start, batch);
  }
  static BoolResult probe(Participant& p, const Key& k) noexcept {
    return Ser ? sorted_txn_contains_set_ser_locked(p, k) : sorted_txn_contains_set_si_locked(p, k);
  }
  static void emit(SetAlgebraSink& sink, const Key& k) noexcept {
    if constexpr (Wait) {
      emit_sorted_member_waiting(sink, k);
    } else {
      emit_sorted_member(sink, k);
    }
  }
  static std::uint64_t size(Store& s) noexcept { return sorted_stamped_locked_size(&s); }
};

using SnapshotWalk = StampedWalk<false, false>;
using SerializableWalk = StampedWalk<true, false>;
using StrictWalk = StampedWalk<true, true>;

}  // namespace

Status sorted_set_monotonic_locked_set_algebra(OperationGuard* g, void* a, void* b, void* r,
                                               std::uint8_t op) noexcept {
  return sorted_set_walks::set_algebra<MavWalk>(g, a, b, r, op);
}
BoolResult sorted_set_monotonic_locked_is_subset(void* a, void* b) noexcept {
  return sorted_set_walks::is_subset<MavWalk>(a, b);
}
BoolResult sorted_set_monotonic_locked_isdisjoint(void* a, void* b) noexcept {
  return sorted_set_walks::isdisjoint<MavWalk>(a, b);
}

Status sorted_set_stamped_locked_set_algebra_si(OperationGuard* g, void* a, void* b, void* r,
                                                std::uint8_t op) noexcept {
  return sorted_set_walks::set_algebra<SnapshotWalk>(g, a, b, r, op);
}
Status sorted_set_stamped_locked_set_algebra_ser(OperationGuard* g, void* a, void* b, void* r,
                                                 std::uint8_t op) noexcept {
  return sorted_set_walks::set_algebra<SerializableWalk>(g, a, b, r, op);
}
Status sorted_set_stamped_locked_set_algebra_sser(OperationGuard* g, void* a, void* b, void* r,
                                                  std::uint8_t op) noexcept {
  return sorted_set_walks::set_algebra<StrictWalk>(g, a, b, r, op);
}
BoolResult sorted_set_stamped_locked_is_subset_si(void* a, void* b) noexcept {
  return sorted_set_walks::is_subset<SnapshotWalk>(a, b);
}
// The predicates write nothing, so serializable and strict share one walk.
BoolResult sorted_set_stamped_locked_is_subset_ser_sser(void* a, void* b) noexcept {
  return sorted_set_walks::is_subset<SerializableWalk>(a, b);
}
BoolResult sorted_set_stamped_locked_isdisjoint_si(void* a, void* b) noexcept {
  return sorted_set_walks::isdisjoint<SnapshotWalk>(a, b);
}
BoolResult sorted_set_stamped_locked_isdisjoint_ser_sser(void* a, void* b) noexcept {
  return sorted_set_walks::isdisjoint<SerializableWalk>(a, b);
}

}  // namespace vk
