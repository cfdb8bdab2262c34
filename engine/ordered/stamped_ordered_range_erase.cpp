// Range erases of stamped ordered participants. The keys are collected
// first, so the tombstones written into the participant's own pending tree
// never disturb the walk that finds them.
#include "engine/ordered/stamped_ordered_range_erase.h"

#include "engine/common/partitions.h"

namespace vk {

namespace {

// Copies of the keys live in the state's merged view within [start, stop):
// the pending tree and the store tree's visible groups walked side by side,
// a key's pending node deciding over the store.
template <bool M>
Status collect_live_keys(const SortedParticipantState<M>& s, const Key* start, const Key* stop,
                         KeyList& out) noexcept {
  const VersionTree<M>& pending = s.pending;
  const VersionTree<M>& store = s.tree->versions;
  const KeyLess less = store.less;
  VersionNode<M>* p = start != nullptr ? avl_subtree_lower_bound(pending.root, *start, less)
                                       : avl_leftmost(pending.root);
  VisibleCursor<M> c;
  visible_cursor_seek(c, store,
                      start != nullptr ? avl_lower_bound(store, *start) : avl_first(store), s.snapshot);
  for (;;) {
    const bool have_store = !visible_cursor_at_end(c);
    if (p == nullptr && !have_store) return success_k;
    const Key* k;
    bool live;
    if (p != nullptr && (!have_store || less(p->key, c.group.node->key))) {
      k = &p->key;
      live = p->erased == 0;
      p = avl_next(p);
    } else if (p == nullptr || less(c.group.node->key, p->key)) {
      k = &c.group.node->key;
      live = true;
      visible_cursor_next(c);
    } else {
      k = &p->key;
      live = p->erased == 0;
      p = avl_next(p);
      visible_cursor_next(c);
    }
    if (stop != nullptr && !less(*k, *stop)) return success_k;
    if (!live) continue;
    Key copy;
    Status st = copy_construct_key(&copy, *k);
    if (st == success_k) {
      st = key_list_push(out, copy);
      if (st != success_k) destroy_key(copy);
    }
    if (st != success_k) return st;
  }
}

template <bool M>
Status erase_one(SortedParticipantState<M>& s, const Key& key) noexcept {
  Key record_key;
  Key list_key;
  if (copy_construct_key(&record_key, key) != success_k) return out_of_memory_heap_k;
  if (copy_construct_key(&list_key, key) != success_k) {
    destroy_key(record_key);
    return out_of_memory_heap_k;
  }
  VersionEntry<M> r;
  move_construct_key(&r.key, record_key);
  if constexpr (M) r.value = default_construct_value();
  r.seq = 0;
  r.erased = 1;
  r.stamp = pending_stamp;
  const Status st = stage_version(s, list_key, r);
  destroy_key(r.key);
  if constexpr (M) destroy_value(r.value);
  destroy_key(list_key);
  return st;
}

}  // namespace

template <bool M, bool Ser>
Status stage_range_erase(SortedParticipantState<M>& s, const Key* start, const Key* stop) noexcept {
  if (s.state == sorted_participant_staged) return operation_not_permitted_k;
  if constexpr (Ser) {
    if (start == nullptr && stop == nullptr) {
      s.read_set_state = sorted_read_set_whole_store;
    } else {
      const Status st = note_read_window(s, start, stop);
      if (st != success_k) return st;
    }
  }
  KeyList keys;
  Status result = collect_live_keys(s, start, stop, keys);
  for (std::uint64_t i = 0; result == success_k && i < keys.size; ++i) {
    const Key& k = keys.data[i];
    Status st = success_k;
    if constexpr (Ser) st = note_read_key(s, k);
    if (st == success_k && sorted_participant_lookup(s, k) != nullptr) st = erase_one(s, k);
    if (st != success_k && st != key_not_found_k) result = st;
  }
  key_list_destroy(keys);
  return result;
}

template <bool M, bool Ser>
Status sorted_txn_erase_range_partitioned(PartitionedSortedParticipantState<M>& p, const Key* start,
                                          const Key* stop) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state == sorted_participant_staged) return operation_not_permitted_k;
  Status last = success_k;
  for (unsigned i = 0; i < partition_count; ++i) {
    p.touched_mask |= std::uint64_t{1} << i;
    PartitionWriteGuard hold(p.store->locks, i);
    const Status st = stage_range_erase<M, Ser>(p.slots[i], start, stop);
    if (st != success_k) last = st;
  }
  return last;
}

template Status stage_range_erase<false, true>(SortedSetParticipantState&, const Key*, const Key*) noexcept;
template Status stage_range_erase<false, false>(SortedSetParticipantState&, const Key*, const Key*) noexcept;
template Status stage_range_erase<true, true>(SortedMapParticipantState&, const Key*, const Key*) noexcept;
template Status stage_range_erase<true, false>(SortedMapParticipantState&, const Key*, const Key*) noexcept;
template Status sorted_txn_erase_range_partitioned<false, true>(PartitionedSortedSetParticipantState&, const Key*,
                                                                const Key*) noexcept;
template Status sorted_txn_erase_range_partitioned<false, false>(PartitionedSortedSetParticipantState&, const Key*,
                                                                 const Key*) noexcept;
template Status sorted_txn_erase_range_partitioned<true, true>(PartitionedSortedMapParticipantState&, const Key*,
                                                               const Key*) noexcept;
template Status sorted_txn_erase_range_partitioned<true, false>(PartitionedSortedMapParticipantState&, const Key*,
                                                                const Key*) noexcept;

}  // namespace vk
