// pop_min and erase_range of the ordered stores outside any transaction,
// written once for both sharings: a locked store's one tree under its
// writer lock, and a partitioned store's sixteen trees under all sixteen
// writer sides. What a removal does to one tree is its kind's; which trees
// there are, how they are held and how they are ordered is the sharing's.
//
//   no_pair, copy_version_out, settle_pop
//                                  a pop's answer: copied before anything
//                                  is removed, settled after the locks and
//                                  the pin
//   window_is_empty                a start not below the stop
//   collect_window_keys            copies of the keys visible in a window,
//                                  the runs passed over reclaimed
//   CommittedRemovals<M>           the monotonic trees' kind: committed
//                                  versions dropped in place
//   StampedRemovals<Wait, M>       the stamped trees' kind: erase markers
//                                  published under stamps of their own
//                                  (Wait: waited visible)
//   RemovalTarget<Kind, Store, Sharing>
//                                  a store's trees under their writer hold
//   pop_min_form<Target>           the pop slot
//   erase_range_form<Target, Clear>
//                                  the erase slot: with neither bound the
//                                  store's clear, else each tree's part of
//                                  the window as its own unit
//
// A kind names its Tree, its Retired list and the Found record of a tree's
// least present key, and gives:
//   less_of(tree)                  the tree's key order
//   reading(tree)                  what presence is judged by (read once per
//                                  pop: the trees of one store share it)
//   least(tree, reading, retired)  the least present key's record, or null
//                                  (a stamped walk reclaims the runs it
//                                  passes over into retired)
//   pop(tree, found, out, retired) found copied into out, then removed: 0,
//                                  or 12 with nothing removed (out may hold
//                                  the copy, which settle_pop destroys)
//   erase_window(tree, start, stop, retired)
//                                  every present key of the window removed
//                                  as one unit: 0, or 12 with the tree as
//                                  every reader sees it
//   release(retired)               frees what the removals took out
// Passing over runs that no reader sees, under the writer hold anyway, the
// stamped kind reclaims them: that is no change any reader can tell, so a
// failed removal still leaves the store as it was for all of them.
// RemovalTarget<Kind, Store, Sharing> joins a kind to a store: its trees
// (a span of the kind's Tree), their writer hold and their key order.
//
// Thread-safety: a slot pins the guard, then takes the sharing's writer
// hold (partitions ascending), which the clock's lock follows inside a
// stamped write; it leaves the hold and then the pin. Everything a call
// takes out of a tree, and the copies of a failed pop, is destroyed after
// both: a held object is never released under an engine lock.
#ifndef VELLUMKEEP_ENGINE_ORDERED_ORDERED_REMOVAL_STEPS_H
#define VELLUMKEEP_ENGINE_ORDERED_ORDERED_REMOVAL_STEPS_H

#include <cstdint>
#include <span>
#include <type_traits>

#include "engine/common/commit_clock.h"
#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/common/version_record.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_range_drop.h"
#include "engine/ordered/stamped_ordered_publish.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/stamped_ordered_write.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// --- a pop's answer ------------------------------------------------------------------

// A result with nothing alive in it.
inline PairResult no_pair(Status s) noexcept {
  PairResult r;
  r.key = default_construct_key();
  r.value = default_construct_value();
  r.status = s;
  return r;
}

// The answer of a version: copies of its key and, in maps, its value; sets
// answer the int 0. Nothing is alive unless the status is 0.
template <bool M>
PairResult copy_version_out(const VersionEntry<M>& v) noexcept {
  if constexpr (M) {
    return copy_pair_to_result(v.key, v.value);
  } else {
    const KeyResult k = copy_key_to_result(v.key);
    if (k.status != success_k) return no_pair(k.status);
    PairResult r;
    r.key = k.key;
    r.value = default_construct_value();
    r.status = success_k;
    return r;
  }
}

// The slot's answer once the pin is left: the copy when the pop succeeded,
// else the status (the copy, if one was made, destroyed here).
inline PairResult settle_pop(PairResult& copy, Status st) noexcept {
  if (st == success_k) return copy;
  destroy_pair_result(copy);
  return no_pair(st);
}

// --- windows --------------------------------------------------------------------------

inline bool window_is_empty(KeyLess less, const Key* start, const Key* stop) noexcept {
  return start != nullptr && stop != nullptr && !less(*start, *stop);
}

// Copies of the keys visible at `at` in [start, stop), in key order: 0, or
// 12 with what was gathered so far (the caller frees the list either way).
// The caller holds the tree's writer side: the runs passed over, which no
// reader at `at` sees, are reclaimed at horizon h into `retired`.
template <bool M>
Status collect_window_keys(StampedTree<M>& tree, const Key* start, const Key* stop, Stamp at, Stamp h,
                           KeyList& out, RetiredVersions<M>& retired) noexcept {
  const VersionTree<M>& t = tree.versions;
  VisibleCursor<M> c;
  visible_cursor_open(c, t, start != nullptr ? avl_lower_bound(t, *start) : avl_first(t), at);
  for (visible_cursor_skip_reclaiming(c, tree, h, retired); !visible_cursor_at_end(c);
       visible_cursor_step(c), visible_cursor_skip_reclaiming(c, tree, h, retired)) {
    const Key& k = c.group.node->key;
    if (stop != nullptr && !t.less(k, *stop)) break;
    Key copy;
    if (copy_construct_key(&copy, k) != success_k) return out_of_memory_heap_k;
    if (key_list_push(out, copy) != success_k) {
      destroy_key(copy);
      return out_of_memory_heap_k;
    }
  }
  return success_k;
}

// --- the kinds of tree ----------------------------------------------------------------

// A monotonic tree: a key is present while its newest committed version is
// (participants' staged versions are passed over and survive); a removal
// drops that version in place and cannot fail once its copy is made.
template <bool M>
struct CommittedRemovals {
  using Tree = MonotonicTree<M>;
  using Retired = RetiredChainVersions<M>;
  using Found = ChainHead<M>;
  // Committed versions need no reading point.
  struct Reading {};

  static KeyLess less_of(const Tree& t) noexcept { return t.chains.less; }
  static Reading reading(const Tree&) noexcept { return Reading{}; }
  static Found* least(Tree& t, Reading, Retired&) noexcept {
    ChainHead<M>* h = avl_leftmost(t.chains.root);
    while (h != nullptr && newest_committed_version(*h) == nullptr) h = avl_next(h);
    return h;
  }
  static Status pop(Tree& t, Found& h, PairResult& out, Retired& retired) noexcept {
    out = copy_version_out<M>(*newest_committed_version(h));
    if (out.status != success_k) return out.status;
    (void)retire_committed_version(t, h, retired);
    return success_k;
  }
  static Status erase_window(Tree& t, const Key* start, const Key* stop, Retired& retired) noexcept {
    ChainTree<M>& chains = t.chains;
    // Both ends are found before anything is removed.
    ChainHead<M>* first = start != nullptr ? avl_subtree_lower_bound(chains.root, *start, chains.less)
                                           : avl_leftmost(chains.root);
    const ChainHead<M>* end = stop != nullptr ? avl_subtree_lower_bound(chains.root, *stop, chains.less)
                                              : nullptr;
    drop_committed_range<M>(t, first, end, retired);
    return success_k;
  }
  static void release(Retired& retired) noexcept { free_retired_chain_versions(retired); }
};

// A stamped tree: a key is present when its version visible at the clock's
// watermark is not an erase marker; a removal writes erase markers, so
// readers with older snapshots still see the key.
template <bool Wait, bool M>
struct StampedRemovals {
  using Tree = StampedTree<M>;
  using Retired = RetiredVersions<M>;
  using Found = const VersionNode<M>;
  using Reading = Stamp;

  static KeyLess less_of(const Tree& t) noexcept { return t.versions.less; }
  static Stamp reading(const Tree& t) noexcept { return read_watermark(*t.clock); }
  static Found* least(Tree& t, Stamp at, Retired& retired) noexcept {
    VisibleCursor<M> c;
    visible_cursor_open(c, t.versions, avl_first(t.versions), at);
    visible_cursor_skip_reclaiming(c, t, read_horizon(*t.clock), retired);
    return visible_cursor_at_end(c) ? nullptr : c.visible;
  }
  // The marker is written and published under a stamp of its own. 12 when
  // a copy or the marker's node cannot be had, with nothing written.
  static Status pop(Tree& t, Found& found, PairResult& out, Retired& retired) noexcept {
    out = copy_version_out<M>(found);
    if (out.status != success_k) return out.status;
    Key lookup;
    if (copy_construct_key(&lookup, found.key) != success_k) return out_of_memory_heap_k;
    VersionEntry<M> marker;
    if (copy_construct_key(&marker.key, found.key) != success_k) {
      destroy_key(lookup);
      return out_of_memory_heap_k;
    }
    if constexpr (M) marker.value = default_construct_value();
    marker.erased = 1;
    // `found` may be reclaimed by the write: it is not read again.
    const Status st = write_key_at_once<Wait, M>(t, lookup, marker, retired);
    if constexpr (M) destroy_value(marker.value);
    destroy_key(marker.key);
    destroy_key(lookup);
    return st;
  }
  // Every key visible at the watermark gets an erase marker, all in one
  // batch under one stamp; no sequence number or stamp is drawn when no key
  // qualifies. On 12 the markers placed so far leave the tree again.
  static Status erase_window(Tree& t, const Key* start, const Key* stop, Retired& retired) noexcept {
    KeyList keys;
    Status st = collect_window_keys(t, start, stop, read_watermark(*t.clock), read_horizon(*t.clock), keys, retired);
    if (st == success_k && keys.size != 0) {
      OneShotBatch<M> b;
      init_one_shot_batch(b, &t);
      st = key_list_reserve(b.keys, keys.size);
      for (std::uint64_t i = 0; st == success_k && i < keys.size; ++i) st = stage_batch_removal<M>(b, keys.data[i]);
      if (st == success_k) st = publish_batch<Wait, M>(b, retired);
      // After a publication nothing is left to take out.
      undo_batch(b);
    }
    key_list_destroy(keys);
    return st;
  }
  static void release(Retired& retired) noexcept { free_retired_versions(retired); }
};

// --- the stores -----------------------------------------------------------------------

enum class RemovalSharing : std::uint8_t {
  // A locked store: its one tree, under the store's writer lock.
  one_tree,
  // A partitioned store: its sixteen partition trees, under all sixteen
  // writer sides (taken 0 to 15). An erase raises every partition's write
  // counter, also for an empty window or a failed partition; a pop raises
  // none.
  sixteen_partitions,
};

template <class K, class S, RemovalSharing Sharing>
struct RemovalTarget {
  using Kind = K;
  using Store = S;
  static constexpr bool partitioned = Sharing == RemovalSharing::sixteen_partitions;
  using Hold = std::conditional_t<partitioned, AllPartitionsWriteGuard, WriteGuard>;
  static constexpr bool counts_erases = partitioned;

  static auto& locks(Store& s) noexcept {
    if constexpr (partitioned) {
      return s.locks;
    } else {
      return s.lock;
    }
  }
  static std::span<typename Kind::Tree> trees(Store& s) noexcept {
    if constexpr (partitioned) {
      return s.partitions;
    } else {
      return {&s.tree, 1};
    }
  }
  static KeyLess less(const Store& s) noexcept {
    if constexpr (partitioned) {
      return s.less;
    } else {
      return Kind::less_of(s.tree);
    }
  }
};

// --- the slots ------------------------------------------------------------------------

// The least present key over the trees, copied into `out` and removed from
// its tree: 0; 2 when no tree has one; 12 with nothing removed. Choosing
// compares the trees' records in place (the writer hold keeps them still),
// so it cannot fail; a later tree wins only with a strictly smaller key (a
// key lives in one tree, so there are no ties). The reading is taken once:
// every commit publishes under its trees' writer sides, so with all of
// them held it is the same for every tree.
template <class Kind>
Status pop_least(std::span<typename Kind::Tree> trees, KeyLess less, PairResult& out,
                 typename Kind::Retired& retired) noexcept {
  const typename Kind::Reading at = Kind::reading(trees.front());
  typename Kind::Tree* best_tree = nullptr;
  typename Kind::Found* best = nullptr;
  for (typename Kind::Tree& t : trees) {
    typename Kind::Found* found = Kind::least(t, at, retired);
    if (found != nullptr && (best == nullptr || less(found->key, best->key))) {
      best_tree = &t;
      best = found;
    }
  }
  if (best == nullptr) return key_not_found_k;
  return Kind::pop(*best_tree, *best, out, retired);
}

template <class Target>
PairResult pop_min_form(OperationGuard* g, void* h) noexcept {
  using Kind = typename Target::Kind;
  typename Target::Store& s = *static_cast<typename Target::Store*>(h);
  PairResult copy = no_pair(key_not_found_k);
  typename Kind::Retired retired;
  Status st;
  {
    GuardPin pin(g);
    typename Target::Hold hold(Target::locks(s));
    st = pop_least<Kind>(Target::trees(s), Target::less(s), copy, retired);
  }
  Kind::release(retired);
  return settle_pop(copy, st);
}

// Each tree's part of the window is its own unit; the answer is the last
// failing tree's status (0 when none failed, also for an empty window). The
// clear refuses or goes through as a whole, on its own path.
template <class Target, Status (*Clear)(OperationGuard*, void*) noexcept>
Status erase_range_form(OperationGuard* g, void* h, const Key* start, const Key* stop) noexcept {
  using Kind = typename Target::Kind;
  if (start == nullptr && stop == nullptr) return Clear(g, h);
  typename Target::Store& s = *static_cast<typename Target::Store*>(h);
  typename Kind::Retired retired;
  Status last = success_k;
  {
    GuardPin pin(g);
    typename Target::Hold hold(Target::locks(s));
    if constexpr (Target::counts_erases) hold.count_release();
    if (!window_is_empty(Target::less(s), start, stop)) {
      for (typename Kind::Tree& t : Target::trees(s)) {
        const Status st = Kind::erase_window(t, start, stop, retired);
        if (st != success_k) last = st;
      }
    }
  }
  Kind::release(retired);
  return last;
}

}  // namespace vk

#endif
