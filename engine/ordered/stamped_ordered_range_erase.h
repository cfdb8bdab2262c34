// Range erases of stamped ordered participants, the all-or-nothing staging
// of pending tombstones that both ordered families' range erases share, and
// the key collection the store-level range delete uses.
//
//   stage_range_erase<M, Ser>      one state (a locked participant or one
//                                  slot): a pending tombstone for every key
//                                  live in its merged view (its own pending
//                                  writes over the versions visible at its
//                                  snapshot) in [start, stop); a null bound
//                                  is open. Ser ('serializable',
//                                  'strict_serializable') records the window
//                                  (both bounds null: the whole-store mark)
//                                  and a point read per erased key; the
//                                  'snapshot' form records nothing.
//   stage_range_erase_{from,until,all}_{set,map}_{ser,si}
//                                  its bound forms
//   stage_pending_tombstones       tombstones for a collected key list,
//                                  every allocation made before the first
//                                  change
//   prepare_pending_tombstones / place_pending_tombstones
//                                  the same in two steps, for erases that
//                                  span several states
//   sorted_txn_erase_range_partitioned, sorted_txn_erase_{from,until,all}_*
//                                  the same over all sixteen slots of a
//                                  partitioned participant, all or nothing
//                                  across the sixteen
//   collect_visible_keys_until     copies of the keys visible at a stamp
//                                  from a node on, below a stop key
//
// Statuses: 0 when every live key of the window got its tombstone (also
// when the window held none, whatever the state); 1 for a staged
// participant whose window holds a live key; 12 when memory runs out. A
// call that answers anything but 0 leaves the participant's writes (pending
// tree, pending values, staged keys) as they were. What it recorded stays:
// the window, and for a staged participant the point read of the first live
// key; more recorded reads only make validation stricter. A window that
// cannot be recorded is not an error: the read set is then degraded (its
// validation fails once anything commits) and the erase goes on. The
// partitioned wrapper is all or nothing across its sixteen slots too.
//
// Held objects: a live pending node becomes the tombstone in place, and the
// map value it held moves into the caller's `retired` list (room reserved
// first), for the caller to destroy after it has left its locks and pin.
//
// Thread-safety: a core reads the store tree under the caller's lock of the
// store or partition (the writer side, so that the committed state that
// decided the collection cannot change before the tombstones are placed)
// and changes only the participant. The wrapper takes each partition's
// writer side in turn, 0 to 15, one at a time, for the recording and the
// collection, and raises its write counter before each release, whether or
// not anything was erased there; the snapshot refresh runs first, holding
// no lock. It places the tombstones after the last release: the pending
// trees are the participant's own, read by nobody else, and what a slot
// collected at its snapshot cannot change, so placing them later is placing
// them at the collection.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_RANGE_ERASE_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_RANGE_ERASE_H

#include <cstdint>
#include <new>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/node_slab.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// Tombstones for a key list in two steps, so that a caller erasing in
// several states can have every allocation of all of them before it changes
// any: prepare_pending_tombstones makes the allocations of one state,
// place_pending_tombstones then places them and cannot fail, and
// discard_prepared_tombstones gives back what was prepared and not placed.
//
// What one state's placement needs: the new nodes (one per key without a
// pending node, in key-list order, linked through `left`) and the number of
// live pending nodes that become tombstones in place (each moves a value
// onto `retired` in maps).
template <bool M>
struct PreparedTombstones {
  VersionNode<M>* nodes = nullptr;
  std::uint64_t in_place = 0;
};

template <bool M>
void discard_prepared_tombstones(PreparedTombstones<M>& prepared) noexcept {
  while (prepared.nodes != nullptr) {
    VersionNode<M>* next = prepared.nodes->left;
    destroy_key(prepared.nodes->key);
    engine_free(prepared.nodes);
    prepared.nodes = next;
  }
  prepared.in_place = 0;
}

// The keys of `keys` are distinct, each live in the view of the state that
// owns `pending` (a live pending node or none). Reserves room for the keys
// that get a new pending node on `staged`, room on `retired` (maps) for the
// replaced values plus `retired_promised` more already promised to other
// states' placements, and makes one node with its own key copy per key
// without a pending node. 0, or 12 with `prepared` empty; either way the
// tree and the lists' contents are unchanged (only their capacity may grow).
template <bool M>
Status prepare_pending_tombstones(const VersionTree<M>& pending, KeyList& staged, SequenceNumber seq,
                                  const KeyList& keys, GrowableArray<Value>& retired,
                                  std::uint64_t retired_promised, PreparedTombstones<M>& prepared) noexcept {
  using N = VersionNode<M>;
  const KeyLess less = pending.less;
  std::uint64_t fresh = 0;
  for (std::uint64_t i = 0; i < keys.size; ++i) {
    if (avl_subtree_find(pending.root, keys.data[i], less) == nullptr) ++fresh;
  }
  if (key_list_reserve(staged, staged.size + fresh) != success_k) return out_of_memory_heap_k;
  if constexpr (M) {
    if (array_reserve(retired, retired.size + retired_promised + (keys.size - fresh)) != success_k) {
      return out_of_memory_heap_k;
    }
  }
  N** tail = &prepared.nodes;
  for (std::uint64_t i = 0; i < keys.size; ++i) {
    if (avl_subtree_find(pending.root, keys.data[i], less) != nullptr) continue;
    void* block = node_alloc(sizeof(N));
    N* n = block == nullptr ? nullptr : new (block) N;
    if (n != nullptr && copy_construct_key(&n->key, keys.data[i]) != success_k) {
      engine_free(block);
      n = nullptr;
    }
    if (n == nullptr) {
      discard_prepared_tombstones(prepared);
      return out_of_memory_heap_k;
    }
    if constexpr (M) n->value = default_construct_value();
    n->seq = seq;
    n->erased = 1;
    n->stamp = pending_stamp;
    n->left = nullptr;
    *tail = n;
    tail = &n->left;
  }
  prepared.in_place = keys.size - fresh;
  return success_k;
}

// Places what prepare_pending_tombstones made for the same tree and key
// list: a pending node of the key becomes the tombstone in place (its map
// value moved onto `retired`, the signed integer 0 left), and each new node
// goes into the tree with its key moved from `keys` onto `staged`.
// `prepared` is empty afterwards.
template <bool M>
void place_pending_tombstones(VersionTree<M>& pending, KeyList& staged, KeyList& keys,
                              GrowableArray<Value>& retired, PreparedTombstones<M>& prepared) noexcept {
  using N = VersionNode<M>;
  const KeyLess less = pending.less;
  // The keys are distinct, so placing one never changes what the search
  // finds for another.
  for (std::uint64_t i = 0; i < keys.size; ++i) {
    N* own = avl_subtree_find(pending.root, keys.data[i], less);
    if (own != nullptr) {
      own->erased = 1;
      if constexpr (M) {
        array_push_reserved(retired, own->value);
        own->value = default_construct_value();
      }
      continue;
    }
    N* n = prepared.nodes;
    prepared.nodes = n->left;
    n->left = nullptr;
    (void)avl_tree_link(pending, n);
    array_push_reserved(staged, keys.data[i]);
  }
  prepared.in_place = 0;
}

// Tombstones for the keys of `keys` in one state, all or nothing: 0, or 12
// with the tree and both lists' contents unchanged.
template <bool M>
Status stage_pending_tombstones(VersionTree<M>& pending, KeyList& staged, SequenceNumber seq, KeyList& keys,
                                GrowableArray<Value>& retired) noexcept {
  PreparedTombstones<M> prepared;
  const Status st = prepare_pending_tombstones(pending, staged, seq, keys, retired, 0, prepared);
  if (st != success_k) return st;
  place_pending_tombstones(pending, staged, keys, retired, prepared);
  return success_k;
}

// The map forms' `retired` receives the pending values that became
// tombstones; the set forms have none.
template <bool M, bool Ser>
Status stage_range_erase(SortedParticipantState<M>& s, const Key* start, const Key* stop,
                         GrowableArray<Value>& retired) noexcept;

namespace stamped_range_erase_detail {

template <bool Ser>
inline Status stage_set(SortedSetParticipantState& s, const Key* start, const Key* stop) noexcept {
  GrowableArray<Value> none;
  return stage_range_erase<false, Ser>(s, start, stop, none);
}

}  // namespace stamped_range_erase_detail

inline Status stage_range_erase_from_set_ser(SortedSetParticipantState& s, const Key& start) noexcept {
  return stamped_range_erase_detail::stage_set<true>(s, &start, nullptr);
}
inline Status stage_range_erase_until_set_ser(SortedSetParticipantState& s, const Key& stop) noexcept {
  return stamped_range_erase_detail::stage_set<true>(s, nullptr, &stop);
}
inline Status stage_range_erase_all_set_ser(SortedSetParticipantState& s) noexcept {
  return stamped_range_erase_detail::stage_set<true>(s, nullptr, nullptr);
}
inline Status stage_range_erase_from_map_ser(SortedMapParticipantState& s, const Key& start,
                                             GrowableArray<Value>& retired) noexcept {
  return stage_range_erase<true, true>(s, &start, nullptr, retired);
}
inline Status stage_range_erase_until_map_ser(SortedMapParticipantState& s, const Key& stop,
                                              GrowableArray<Value>& retired) noexcept {
  return stage_range_erase<true, true>(s, nullptr, &stop, retired);
}
inline Status stage_range_erase_all_map_ser(SortedMapParticipantState& s, GrowableArray<Value>& retired) noexcept {
  return stage_range_erase<true, true>(s, nullptr, nullptr, retired);
}
inline Status stage_range_erase_from_set_si(SortedSetParticipantState& s, const Key& start) noexcept {
  return stamped_range_erase_detail::stage_set<false>(s, &start, nullptr);
}
inline Status stage_range_erase_until_set_si(SortedSetParticipantState& s, const Key& stop) noexcept {
  return stamped_range_erase_detail::stage_set<false>(s, nullptr, &stop);
}
inline Status stage_range_erase_all_set_si(SortedSetParticipantState& s) noexcept {
  return stamped_range_erase_detail::stage_set<false>(s, nullptr, nullptr);
}
inline Status stage_range_erase_from_map_si(SortedMapParticipantState& s, const Key& start,
                                            GrowableArray<Value>& retired) noexcept {
  return stage_range_erase<true, false>(s, &start, nullptr, retired);
}
inline Status stage_range_erase_until_map_si(SortedMapParticipantState& s, const Key& stop,
                                             GrowableArray<Value>& retired) noexcept {
  return stage_range_erase<true, false>(s, nullptr, &stop, retired);
}
inline Status stage_range_erase_all_map_si(SortedMapParticipantState& s, GrowableArray<Value>& retired) noexcept {
  return stage_range_erase<true, false>(s, nullptr, nullptr, retired);
}

// The partitioned wrapper: refresh; 1 when staged (nothing touched); else
// every partition touched, its window recorded (Ser) and its live keys
// collected under its writer side, one partition at a time. The tombstones
// of all sixteen are then placed all or nothing: 12 (memory ran out in any
// partition) leaves the pending writes of every partition as they were. The
// pending values that became tombstones go onto `retired`, for the caller
// to destroy after its pin.
template <bool M, bool Ser>
Status sorted_txn_erase_range_partitioned(PartitionedSortedParticipantState<M>& p, const Key* start,
                                          const Key* stop, GrowableArray<Value>& retired) noexcept;

// The same for a caller that holds no pin: the replaced values are freed
// before it returns.
template <bool M, bool Ser>
inline Status sorted_txn_erase_range_partitioned(PartitionedSortedParticipantState<M>& p, const Key* start,
                                                 const Key* stop) noexcept {
  GrowableArray<Value> retired;
  const Status st = sorted_txn_erase_range_partitioned<M, Ser>(p, start, stop, retired);
  array_destroy(retired);
  return st;
}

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
