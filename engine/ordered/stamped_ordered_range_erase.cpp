// Range erases of stamped ordered participants. The keys are collected
// first, so the tombstones written into the participant's own pending tree
// never disturb the walk that finds them; then everything that can fail is
// prepared before the first tombstone goes in, so an erase either completes
// or leaves the participant's writes as they were.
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

template <bool M, bool Ser>
Status sorted_txn_erase_range_partitioned(PartitionedSortedParticipantState<M>& p, const Key* start,
                                          const Key* stop) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state == sorted_participant_staged) return operation_not_permitted_k;
  GrowableArray<Value> retired;
  Status last = success_k;
  for (unsigned i = 0; i < partition_count; ++i) {
    p.touched_mask |= std::uint64_t{1} << i;
    PartitionWriteGuard hold(p.store->locks, i);
    const Status st = stage_range_erase<M, Ser>(p.slots[i], start, stop, retired);
    if (st != success_k) last = st;
  }
  array_destroy(retired);
  return last;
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
                                                                const Key*) noexcept;
template Status sorted_txn_erase_range_partitioned<false, false>(PartitionedSortedSetParticipantState&, const Key*,
                                                                 const Key*) noexcept;
template Status sorted_txn_erase_range_partitioned<true, true>(PartitionedSortedMapParticipantState&, const Key*,
                                                               const Key*) noexcept;
template Status sorted_txn_erase_range_partitioned<true, false>(PartitionedSortedMapParticipantState&, const Key*,
                                                                const Key*) noexcept;

}  // namespace vk
