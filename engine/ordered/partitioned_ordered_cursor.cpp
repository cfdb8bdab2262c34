// The partitioned cursors: one step template over a search policy per
// family (stamped: key groups with a version visible at the watermark;
// read_committed: chain heads with a live newest committed version), each
// answering a partition's least present key at or after a bound, after it,
// or from its first key, as a place in the tree from which `next` finds the
// following present key without a search from the root. The caller of a
// search holds the partition's reader side until it is done with the place.
#include "engine/ordered/partitioned_ordered_cursor.h"

#include <atomic>

#include "engine/common/commit_clock.h"
#include "engine/common/host.h"
#include "engine/common/lock_word.h"
#include "engine/common/version_record.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace {

template <bool M>
struct StampedSearch {
  using Store = PartitionedStampedTreeStore<M>;
  static constexpr bool is_map = M;
  // The watermark is read once per search; `next` judges by the same one.
  using Place = VisibleCursor<M>;

  static Place find(Store& s, unsigned q, const Key* bound, bool after) noexcept {
    const VersionTree<M>& t = s.partitions[q].versions;
    VersionNode<M>* start = bound == nullptr ? avl_leftmost(t.root)
                            : after          ? avl_subtree_upper_bound(t.root, *bound, t.less)
                                             : avl_subtree_lower_bound(t.root, *bound, t.less);
    Place vc;
    visible_cursor_seek(vc, t, TreeIterator<VersionNode<M>>{&t, start}, read_watermark(s.shared_clock));
    return vc;
  }
  static const VersionEntry<M>* entry(const Place& at) noexcept { return at.visible; }
  static const VersionEntry<M>* next(Place& at) noexcept {
    visible_cursor_next(at);
    return at.visible;
  }
};

template <bool M>
struct RcSearch {
  using Store = PartitionedMonotonicTreeStore<M>;
  static constexpr bool is_map = M;
  struct Place {
    const ChainHead<M>* head;
    const LinkedChainEntry<M>* version;
  };

  // The first head from h on with a live newest committed version.
  static Place first_present(const ChainHead<M>* h) noexcept {
    for (; h != nullptr; h = avl_next(h)) {
      if (const LinkedChainEntry<M>* v = newest_committed_version(*h); v != nullptr) return Place{h, v};
    }
    return Place{nullptr, nullptr};
  }
  static Place find(Store& s, unsigned q, const Key* bound, bool after) noexcept {
    const MonotonicTree<M>& t = s.partitions[q];
    return first_present(bound == nullptr ? avl_leftmost(t.chains.root)
                         : after          ? avl_subtree_upper_bound(t.chains.root, *bound, t.chains.less)
                                          : avl_subtree_lower_bound(t.chains.root, *bound, t.chains.less));
  }
  static const VersionEntry<M>* entry(const Place& at) noexcept { return at.version; }
  static const VersionEntry<M>* next(Place& at) noexcept {
    at = first_present(avl_next(at.head));
    return at.version;
  }
};

template <class Search>
inline typename Search::Store& store_of(const PartitionCursor& c) noexcept {
  return *static_cast<typename Search::Store*>(c.store);
}

// Slot p reloaded by the cursor's mode under p's reader side; counter is
// p's write counter, loaded before the lock. A failed copy leaves the slot
// as it was and marked for reload: 12. With Try a reader side not free at
// once answers 140 with the slot untouched (still due for its reload).
template <class Search, bool Try>
Status refill_partition_cursor_slot(PartitionCursor& c, unsigned p, std::uint64_t counter) noexcept {
  auto& s = store_of<Search>(c);
  ReaderHold<Try> hold(partition_lock_word(s.locks, p));
  if (!hold.held()) return would_block_k;
  const Key* bound = c.mode == cursor_from_first ? nullptr : &c.position;
  const auto* node = Search::entry(Search::find(s, p, bound, c.mode == cursor_after_position));
  if (node == nullptr) {
    c.merge_slots.presence[p] = 0;
  } else {
    const std::uint64_t index = p;
    if (fill_merge_slot(make_merge_slot_ref(c.merge_slots, index), node->key) != success_k) {
      c.counter_seen[p] = partition_cursor_reload;
      return out_of_memory_heap_k;
    }
  }
  c.counter_seen[p] = counter;
  return success_k;
}

// Every slot whose partition's counter moved since it was filled (at open:
// all of them, their counters at 0 and the cursor's marked for reload).
template <class Search, bool Try>
Status refill_partition_cursors(PartitionCursor& c) noexcept {
  PartitionLocks& locks = store_of<Search>(c).locks;
  for (unsigned p = 0; p < partition_count; ++p) {
    const std::uint64_t counter = read_write_counter(locks, p);
    if (counter == c.counter_seen[p]) continue;
    const Status st = refill_partition_cursor_slot<Search, Try>(c, p, counter);
    if (st != success_k) return st;
  }
  return success_k;
}

// Drained: no slot holds a key and none waits for a reload.
inline bool partition_cursor_drained(const PartitionCursor& c) noexcept {
  for (unsigned p = 0; p < partition_count; ++p) {
    if (c.merge_slots.presence[p] != 0 || c.counter_seen[p] == partition_cursor_reload) return false;
  }
  return true;
}

template <class Search>
HandleResult cursor_open(void* h, const Key* start, const Key* stop) noexcept {
  PartitionCursor* c = new_handle_object<PartitionCursor>();
  if (c == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  c->store = h;
  Status st = success_k;
  if (start != nullptr) st = copy_construct_key(&c->position, *start);
  if (st == success_k && stop != nullptr) st = copy_construct_key(&c->stop, *stop);
  if (st == success_k) {
    c->has_stop = stop != nullptr ? 1 : 0;
    c->mode = start != nullptr ? cursor_at_position : cursor_from_first;
    for (std::uint64_t& seen : c->counter_seen) seen = partition_cursor_reload;
    st = refill_partition_cursors<Search, false>(*c);
  }
  if (st != success_k) {
    delete_handle_object(c);
    return HandleResult{nullptr, st};
  }
  return make_handle_result(c);
}

// With Try (the non-blocking form) every reader side is taken only if it is
// free at once; one that is not answers 140 before the position or the
// outputs change. Slots reloaded or moved past a vanished candidate before
// that stay as they are: each reflects its partition after the position, as
// the next step would have made it.
template <class Search, bool Try>
BoolResult cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept {
  constexpr bool M = Search::is_map;
  PartitionCursor& c = *static_cast<PartitionCursor*>(cursor);
  auto& s = store_of<Search>(c);
  const KeyLess less = s.less;
  // Made before any reader side is taken: what the outputs held before is
  // destroyed after the last one is left.
  CursorEntryCopies copies;
  for (;;) {
    if (c.exhausted != 0 || partition_cursor_drained(c)) return BoolResult{1, success_k};
    if (const Status st = refill_partition_cursors<Search, Try>(c); st != success_k) return BoolResult{0, st};
    const MergePick pick = pick_least_partition(c.merge_slots, less);
    if (pick.found == 0) return BoolResult{1, success_k};
    const unsigned p = static_cast<unsigned>(pick.index);
    Key& candidate = c.merge_slots.slot_keys[p];
    if (c.has_stop != 0 && !less(candidate, c.stop)) {
      c.exhausted = 1;
      return BoolResult{1, success_k};
    }
    ReaderHold<Try> hold(partition_lock_word(s.locks, p));
    if (!hold.held()) return BoolResult{0, would_block_k};
    auto place = Search::find(s, p, &candidate, false);
    const auto* node = Search::entry(place);
    if (node == nullptr) {
      c.merge_slots.presence[p] = 0;
      c.counter_seen[p] = read_write_counter(s.locks, p);
      continue;
    }
    const std::uint64_t index = p;
    if (less(candidate, node->key)) {
      // The candidate is gone: the slot takes the partition's next key and
      // the pick is made again.
      if (fill_merge_slot(make_merge_slot_ref(c.merge_slots, index), node->key) != success_k) {
        c.counter_seen[p] = partition_cursor_reload;
        return BoolResult{0, out_of_memory_heap_k};
      }
      c.counter_seen[p] = read_write_counter(s.locks, p);
      continue;
    }
    // Every copy, the slot's next key too, is made before anything changes.
    const auto* after = Search::next(place);
    Key next;
    if (copy_cursor_entry<M>(*node, value_out != nullptr, copies) != success_k ||
        (after != nullptr && copy_construct_key(&next, after->key) != success_k)) {
      return BoolResult{0, out_of_memory_heap_k};
    }
    hand_out_cursor_entry(copies, key_out, M ? value_out : nullptr, c.position);
    if (after != nullptr) {
      move_assign_key(c.merge_slots.slot_keys[p], next);
    } else {
      c.merge_slots.presence[p] = 0;
    }
    c.counter_seen[p] = read_write_counter(s.locks, p);
    c.mode = cursor_after_position;
    return BoolResult{0, success_k};
  }
}

}  // namespace

HandleResult sorted_set_stamped_partitioned_cursor_open(void* h, const Key* start, const Key* stop) noexcept {
  return cursor_open<StampedSearch<false>>(h, start, stop);
}
HandleResult sorted_map_stamped_partitioned_cursor_open(void* h, const Key* start, const Key* stop) noexcept {
  return cursor_open<StampedSearch<true>>(h, start, stop);
}
HandleResult rc_sorted_cursor_open(void* h, const Key* start, const Key* stop) noexcept {
  return cursor_open<RcSearch<false>>(h, start, stop);
}
HandleResult rc_sorted_map_cursor_open(void* h, const Key* start, const Key* stop) noexcept {
  return cursor_open<RcSearch<true>>(h, start, stop);
}

void sorted_partitioned_cursor_close(OperationGuard* g, void* cursor) noexcept {
  GuardPin pin(g);
  if (cursor == nullptr) return;
  delete_handle_object(static_cast<PartitionCursor*>(cursor));
}

BoolResult sorted_set_stamped_partitioned_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<StampedSearch<false>, false>(c, k, v);
}
BoolResult sorted_set_stamped_partitioned_try_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<StampedSearch<false>, true>(c, k, v);
}
BoolResult sorted_map_stamped_partitioned_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<StampedSearch<true>, false>(c, k, v);
}
BoolResult sorted_map_stamped_partitioned_try_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<StampedSearch<true>, true>(c, k, v);
}
BoolResult rc_sorted_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<RcSearch<false>, false>(c, k, v);
}
BoolResult rc_sorted_try_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<RcSearch<false>, true>(c, k, v);
}
BoolResult rc_sorted_map_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<RcSearch<true>, false>(c, k, v);
}
BoolResult rc_sorted_map_try_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<RcSearch<true>, true>(c, k, v);
}

}  // namespace vk
