// Range erases of stamped ordered participants, and the key collection the
// store-level range delete uses.
//
//   stage_range_erase<M, Ser>      one state (a locked participant or one
//                                  slot): a pending tombstone for every key
//                                  live in its merged view (its own pending
//                                  writes over the versions visible at its
//                                  snapshot) in [start, stop); a null bound
//                                  is open. Ser ('serializable',
//                                  'strict_serializable') records the window
//                                  (both bounds null: the whole-store mark)
//                                  and a point read per key; the 'snapshot'
//                                  form records nothing.
//   sorted_txn_erase_{from,until,all}_{set,map}_{ser,si}
//                                  the same over all sixteen slots of a
//                                  partitioned participant
//   collect_visible_keys_until     copies of the keys visible at a stamp
//                                  from a node on, below a stop key
//
// Statuses: 0 when every key was handled; 1 for a staged participant
// (nothing changes); 12 when the window cannot be recorded (the read set is
// then degraded and nothing is written) or the collection fails (nothing
// written); otherwise the first status other than 0 and 2 stops the walk and
// is answered, the tombstones written before it staying pending in the
// participant. The partitioned wrappers go through every partition and
// answer the last failing status.
//
// Thread-safety: a core reads the store tree under the caller's lock of the
// store or partition (any side) and changes only the participant. The
// wrappers take each partition's writer side in turn, 0 to 15, one at a
// time, and raise its write counter before each release, whether or not
// anything was erased there; the snapshot refresh runs first, holding no
// lock.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_RANGE_ERASE_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_RANGE_ERASE_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/version_tree.h"

namespace vk {

template <bool M, bool Ser>
Status stage_range_erase(SortedParticipantState<M>& s, const Key* start, const Key* stop) noexcept;

inline Status stage_range_erase_from_set_ser(SortedSetParticipantState& s, const Key& start) noexcept {
  return stage_range_erase<false, true>(s, &start, nullptr);
}
inline Status stage_range_erase_until_set_ser(SortedSetParticipantState& s, const Key& stop) noexcept {
  return stage_range_erase<false, true>(s, nullptr, &stop);
}
inline Status stage_range_erase_all_set_ser(SortedSetParticipantState& s) noexcept {
  return stage_range_erase<false, true>(s, nullptr, nullptr);
}
inline Status stage_range_erase_from_map_ser(SortedMapParticipantState& s, const Key& start) noexcept {
  return stage_range_erase<true, true>(s, &start, nullptr);
}
inline Status stage_range_erase_until_map_ser(SortedMapParticipantState& s, const Key& stop) noexcept {
  return stage_range_erase<true, true>(s, nullptr, &stop);
}
inline Status stage_range_erase_all_map_ser(SortedMapParticipantState& s) noexcept {
  return stage_range_erase<true, true>(s, nullptr, nullptr);
}
inline Status stage_range_erase_from_set_si(SortedSetParticipantState& s, const Key& start) noexcept {
  return stage_range_erase<false, false>(s, &start, nullptr);
}
inline Status stage_range_erase_until_set_si(SortedSetParticipantState& s, const Key& stop) noexcept {
  return stage_range_erase<false, false>(s, nullptr, &stop);
}
inline Status stage_range_erase_all_set_si(SortedSetParticipantState& s) noexcept {
  return stage_range_erase<false, false>(s, nullptr, nullptr);
}
inline Status stage_range_erase_from_map_si(SortedMapParticipantState& s, const Key& start) noexcept {
  return stage_range_erase<true, false>(s, &start, nullptr);
}
inline Status stage_range_erase_until_map_si(SortedMapParticipantState& s, const Key& stop) noexcept {
  return stage_range_erase<true, false>(s, nullptr, &stop);
}
inline Status stage_range_erase_all_map_si(SortedMapParticipantState& s) noexcept {
  return stage_range_erase<true, false>(s, nullptr, nullptr);
}

// The partitioned wrappers: refresh; 1 when staged (nothing touched); else
// every partition touched and its core run under its writer side.
template <bool M, bool Ser>
Status sorted_txn_erase_range_partitioned(PartitionedSortedParticipantState<M>& p, const Key* start,
                                          const Key* stop) noexcept;

inline Status sorted_txn_erase_from_set_ser(PartitionedSortedSetParticipantState& p, const Key& start) noexcept {
  return sorted_txn_erase_range_partitioned<false, true>(p, &start, nullptr);
}
inline Status sorted_txn_erase_until_set_ser(PartitionedSortedSetParticipantState& p, const Key& stop) noexcept {
  return sorted_txn_erase_range_partitioned<false, true>(p, nullptr, &stop);
}
inline Status sorted_txn_erase_all_set_ser(PartitionedSortedSetParticipantState& p) noexcept {
  return sorted_txn_erase_range_partitioned<false, true>(p, nullptr, nullptr);
}
inline Status sorted_txn_erase_from_map_ser(PartitionedSortedMapParticipantState& p, const Key& start) noexcept {
  return sorted_txn_erase_range_partitioned<true, true>(p, &start, nullptr);
}
inline Status sorted_txn_erase_until_map_ser(PartitionedSortedMapParticipantState& p, const Key& stop) noexcept {
  return sorted_txn_erase_range_partitioned<true, true>(p, nullptr, &stop);
}
inline Status sorted_txn_erase_all_map_ser(PartitionedSortedMapParticipantState& p) noexcept {
  return sorted_txn_erase_range_partitioned<true, true>(p, nullptr, nullptr);
}
inline Status sorted_txn_erase_from_set_si(PartitionedSortedSetParticipantState& p, const Key& start) noexcept {
  return sorted_txn_erase_range_partitioned<false, false>(p, &start, nullptr);
}
inline Status sorted_txn_erase_until_set_si(PartitionedSortedSetParticipantState& p, const Key& stop) noexcept {
  return sorted_txn_erase_range_partitioned<false, false>(p, nullptr, &stop);
}
inline Status sorted_txn_erase_all_set_si(PartitionedSortedSetParticipantState& p) noexcept {
  return sorted_txn_erase_range_partitioned<false, false>(p, nullptr, nullptr);
}
inline Status sorted_txn_erase_from_map_si(PartitionedSortedMapParticipantState& p, const Key& start) noexcept {
  return sorted_txn_erase_range_partitioned<true, false>(p, &start, nullptr);
}
inline Status sorted_txn_erase_until_map_si(PartitionedSortedMapParticipantState& p, const Key& stop) noexcept {
  return sorted_txn_erase_range_partitioned<true, false>(p, nullptr, &stop);
}
inline Status sorted_txn_erase_all_map_si(PartitionedSortedMapParticipantState& p) noexcept {
  return sorted_txn_erase_range_partitioned<true, false>(p, nullptr, nullptr);
}

// What a collection fills: status 0, or 12 with the keys gathered so far
// (the caller frees them either way).
struct KeyCollectSink {
  Status status = success_k;
  KeyList keys;
};

struct KeyStopBound {
  KeyLess less;
  const Key* stop;
};

// From `first` (the first node of a key's run, or null) while the key is
// below the stop key, a copy of every key with a version visible at `stamp`.
template <bool M>
void collect_visible_keys_until(const VersionTree<M>& t, VersionNode<M>* first, const KeyStopBound& bound,
                                Stamp stamp, KeyCollectSink& sink) noexcept {
  VisibleCursor<M> c;
  for (visible_cursor_seek(c, t, TreeIterator<VersionNode<M>>{&t, first}, stamp); !visible_cursor_at_end(c);
       visible_cursor_next(c)) {
    const Key& k = c.group.node->key;
    if (!bound.less(k, *bound.stop)) return;
    Key copy;
    Status st = copy_construct_key(&copy, k);
    if (st == success_k) {
      st = key_list_push(sink.keys, copy);
      if (st != success_k) destroy_key(copy);
    }
    if (st != success_k) {
      sink.status = st;
      return;
    }
  }
}

inline void collect_visible_keys_until_set(const SetVersionTree& t, SetVersionNode* first,
                                           const KeyStopBound& bound, Stamp stamp, KeyCollectSink& sink) noexcept {
  collect_visible_keys_until(t, first, bound, stamp, sink);
}

}  // namespace vk

#endif
