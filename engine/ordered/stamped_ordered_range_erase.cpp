// Range erases of stamped ordered participants. The keys are collected
// first, so the tombstones written into the participant's own pending tree
// never disturb the walk that finds them; then everything that can fail is
// prepared before the first tombstone goes in, so an erase either completes
// or leaves the participant's writes as they were. The partitioned form
// prepares all sixteen slots before it places any.
#include "engine/ordered/stamped_ordered_range_erase.h"

#include "engine/common/partitions.h"
#include "engine/ordered/stamped_merged_view.h"

namespace vk {

namespace {

// Copies of the keys live in the state's merged view within [start, stop):
// 0, or the first failed copy's status (the list then holds what was copied).
template <bool M>
Status collect_live_keys(const SortedParticipantState<M>& s, const Key* start, const Key* stop,
                         KeyList& out) noexcept {
  Status status = success_k;
  for_each_live_key_stamped<M>(s, start, stop, [&](const VersionNode<M>& v) {
    Key copy;
    status = copy_construct_key(&copy, v.key);
    if (status == success_k) {
      status = key_list_push(out, copy);
      if (status != success_k) destroy_key(copy);
    }
    return status == success_k;
  });
  return status;
}

// Tombstones for the collected keys, all or nothing. Ser notes a point read
// of every key, in list order: the room and the key copies are had first and
// the entries appended only once the tombstones are in. A staged state
// refuses at the first key (after noting it), as its single-key erase would.
template <bool M, bool Ser>
Status erase_collected(SortedParticipantState<M>& s, KeyList& keys, GrowableArray<Value>& retired) noexcept {
  if (s.state == sorted_participant_staged) {
    if constexpr (Ser) {
      const Status noted = note_read_key(s, keys.data[0]);
      if (noted != success_k) return noted;
    }
    return operation_not_permitted_k;
  }
  if constexpr (!Ser) {
    return stage_pending_tombstones(s.pending, s.staged_keys, s.seq, keys, retired);
  } else {
    if (read_set_reserve(s.read_set, s.read_set.size + keys.size) != success_k) return out_of_memory_heap_k;
    ReadSet notes;
    Status st = read_set_reserve(notes, keys.size);
    for (std::uint64_t i = 0; st == success_k && i < keys.size; ++i) {
      ReadSetEntry e;
      st = copy_construct_key(&e.key, keys.data[i]);
      if (st != success_k) break;
      e.flags = read_point;
      array_push_reserved(notes, e);
    }
    if (st == success_k) st = stage_pending_tombstones(s.pending, s.staged_keys, s.seq, keys, retired);
    if (st == success_k) {
      for (std::uint64_t i = 0; i < notes.size; ++i) array_push_reserved(s.read_set, notes.data[i]);
      notes.size = 0;
    }
    read_set_destroy(notes);
    return st;
  }
}

}  // namespace

template <bool M, bool Ser>
Status stage_range_erase(SortedParticipantState<M>& s, const Key* start, const Key* stop,
                         GrowableArray<Value>& retired) noexcept {
  // A failed recording degrades the read set, which validation refuses once
  // anything has committed, so the erase itself goes on.
  if constexpr (Ser) (void)record_read_window(s, start, stop);
  KeyList keys;
  Status result = collect_live_keys(s, start, stop, keys);
  if (result == success_k && keys.size != 0) result = erase_collected<M, Ser>(s, keys, retired);
  key_list_destroy(keys);
  return result;
}

namespace {

// What one slot of a partitioned erase places: its collected keys, the
// tombstones prepared for them and (Ser) the point reads to note.
template <bool M>
struct SlotErasePlan {
  KeyList keys;
  PreparedTombstones<M> tombstones;
  ReadSet notes;
};

template <bool M>
void destroy_plan(SlotErasePlan<M>& plan) noexcept {
  discard_prepared_tombstones(plan.tombstones);
  read_set_destroy(plan.notes);
  key_list_destroy(plan.keys);
}

// Every allocation the slot's placement needs: room in its read set and the
// notes' key copies (Ser), and its tombstones. 0 or 12; the slot unchanged
// either way (only capacities may grow).
template <bool M, bool Ser>
Status prepare_slot(SortedParticipantState<M>& s, SlotErasePlan<M>& plan, GrowableArray<Value>& retired,
                    std::uint64_t retired_promised) noexcept {
  if constexpr (Ser) {
    if (read_set_reserve(s.read_set, s.read_set.size + plan.keys.size) != success_k) return out_of_memory_heap_k;
    if (read_set_reserve(plan.notes, plan.keys.size) != success_k) return out_of_memory_heap_k;
    for (std::uint64_t i = 0; i < plan.keys.size; ++i) {
      ReadSetEntry e;
      if (copy_construct_key(&e.key, plan.keys.data[i]) != success_k) return out_of_memory_heap_k;
      e.flags = read_point;
      array_push_reserved(plan.notes, e);
    }
  }
  return prepare_pending_tombstones(s.pending, s.staged_keys, s.seq, plan.keys, retired, retired_promised,
                                    plan.tombstones);
}

template <bool M>
void place_slot(SortedParticipantState<M>& s, SlotErasePlan<M>& plan, GrowableArray<Value>& retired) noexcept {
  place_pending_tombstones(s.pending, s.staged_keys, plan.keys, retired, plan.tombstones);
  for (std::uint64_t i = 0; i < plan.notes.size; ++i) array_push_reserved(s.read_set, plan.notes.data[i]);
  plan.notes.size = 0;
}

}  // namespace

template <bool M, bool Ser>
Status sorted_txn_erase_range_partitioned(PartitionedSortedParticipantState<M>& p, const Key* start,
                                          const Key* stop, GrowableArray<Value>& retired) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state == sorted_participant_staged) return operation_not_permitted_k;
  SlotErasePlan<M> plans[partition_count];
  Status st = success_k;
  // Every partition is visited, touched and recorded even after a failure,
  // so the recorded reads and the touched slots do not depend on where
  // memory ran out.
  for (unsigned i = 0; i < partition_count; ++i) {
    p.touched_mask |= std::uint64_t{1} << i;
    PartitionWriteGuard hold(p.store->locks, i);
    // A failed recording degrades the read set (see stage_range_erase).
    if constexpr (Ser) (void)record_read_window(p.slots[i], start, stop);
    if (st == success_k) st = collect_live_keys(p.slots[i], start, stop, plans[i].keys);
  }
  std::uint64_t promised = 0;
  for (unsigned i = 0; st == success_k && i < partition_count; ++i) {
    if (plans[i].keys.size == 0) continue;
    st = prepare_slot<M, Ser>(p.slots[i], plans[i], retired, promised);
    promised += plans[i].tombstones.in_place;
  }
  if (st == success_k) {
    for (unsigned i = 0; i < partition_count; ++i) place_slot(p.slots[i], plans[i], retired);
  }
  for (SlotErasePlan<M>& plan : plans) destroy_plan(plan);
  return st;
}

template Status stage_range_erase<false, true>(SortedSetParticipantState&, const Key*, const Key*,
                                              GrowableArray<Value>&) noexcept;
template Status stage_range_erase<false, false>(SortedSetParticipantState&, const Key*, const Key*,
                                               GrowableArray<Value>&) noexcept;
template Status stage_range_erase<true, true>(SortedMapParticipantState&, const Key*, const Key*,
                                             GrowableArray<Value>&) noexcept;
template Status stage_range_erase<true, false>(SortedMapParticipantState&, const Key*, const Key*,
                                              GrowableArray<Value>&) noexcept;
template Status sorted_txn_erase_range_partitioned<false, true>(PartitionedSortedSetParticipantState&, const Key*,
                                                                const Key*, GrowableArray<Value>&) noexcept;
template Status sorted_txn_erase_range_partitioned<false, false>(PartitionedSortedSetParticipantState&, const Key*,
                                                                 const Key*, GrowableArray<Value>&) noexcept;
template Status sorted_txn_erase_range_partitioned<true, true>(PartitionedSortedMapParticipantState&, const Key*,
                                                               const Key*, GrowableArray<Value>&) noexcept;
template Status sorted_txn_erase_range_partitioned<true, false>(PartitionedSortedMapParticipantState&, const Key*,
                                                                const Key*, GrowableArray<Value>&) noexcept;

}  // namespace vk
