// The write side that the ordered stores' batch slots (put_batch, add_batch)
// share, locked and partitioned alike: the batch in key order
// (batch_order.h), one node block and one key copy reserved per kept
// element before any lock is taken, and the fresh nodes linked into a tree
// in one ordered pass.
//
//   BatchNodes            the reserved blocks and key copies, one each per
//                         kept element, freed at the end unless a tree
//                         took them
//   PartitionRuns         a batch in key order regrouped by partition, each
//                         partition's elements still in key order
//   link_sorted_run       fresh nodes linked into a tree: built as one
//                         balanced tree into an empty one, merged and
//                         rebuilt into a tree not much larger than the run,
//                         one descent each otherwise
//   take_moved_value      the caller's record left empty once its value
//                         lives in a node
//
// Each key is copied once, beside its node and in key order (BatchNodes
// says why); values are not copied: the ownership rule lets a successful
// write keep what the caller passed and leave its records empty. A fresh
// node first holds a bitwise view of its element's value; the element gives
// it up (take_moved_value) only once nothing can fail any more. Until then
// a failure hands nothing back, because nothing was taken.
//
// All-or-nothing: every block and copy is had before the lock, so the only
// allocation under it is the merge's scratch array, and when that cannot
// be had the run is linked by descents instead: linking never fails.
//
// Thread-safety: link_sorted_run runs under the writer side of the tree's
// store or partition; the rest touches only the batch's own memory.
#ifndef VELLUMKEEP_ENGINE_ORDERED_SORTED_BATCH_H
#define VELLUMKEEP_ENGINE_ORDERED_SORTED_BATCH_H

#include <cstdint>
#include <new>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/node_slab.h"
#include "engine/common/partitions.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/avl_build.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/batch_order.h"

namespace vk {

// The element's value now lives in a node: the caller's record destroys to
// nothing.
inline void take_moved_value(Value& v) noexcept {
  Value moved;
  move_construct_value(&moved, v);
}

template <bool M, class Item>
inline Key& batch_item_key(Item* items, std::uint64_t i) noexcept {
  if constexpr (M) {
    return items[i].key;
  } else {
    return items[i];
  }
}

// Per slot one raw block of sizeof(N) and a copy of the slot's key, and
// whether a tree took them; what no tree took is freed at the end (the
// blocks raw: whatever views a block held were never its own).
//
// Why the keys are copied once here rather than moved from the elements:
// the elements' keys were made in the caller's order, so a tree holding
// them would reach them in random memory order on every ordered walk and
// every comparison; copies made in key order, each beside its node, keep an
// ordered walk over a freshly filled store sequential in memory.
template <class N>
struct BatchNodes {
  N** nodes = nullptr;
  Key* keys = nullptr;
  std::uint8_t* taken = nullptr;
  std::uint64_t count = 0;

  BatchNodes() = default;
  BatchNodes(const BatchNodes&) = delete;
  BatchNodes& operator=(const BatchNodes&) = delete;
  ~BatchNodes() {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (taken[i] != 0) continue;
      engine_free(nodes[i]);
      destroy_key(keys[i]);
    }
    engine_free(nodes);
    engine_free(keys);
    engine_free(taken);
  }
};

namespace sorted_batch_detail {

inline void free_reserved(void* nodes, Key* keys, std::uint8_t* taken, std::uint64_t made) noexcept {
  for (std::uint64_t j = 0; j < made; ++j) {
    engine_free(static_cast<void**>(nodes)[j]);
    destroy_key(keys[j]);
  }
  engine_free(nodes);
  engine_free(keys);
  engine_free(taken);
}

}  // namespace sorted_batch_detail

// 0 with a block and a key copy for each of entries[0..count), none taken,
// or 12 with nothing kept. Each copy is made right after its block, in key
// order.
template <class N>
Status reserve_batch_nodes(BatchNodes<N>& b, const BatchEntry* entries, std::uint64_t count) noexcept {
  if (count == 0) return success_k;
  auto** nodes = static_cast<N**>(engine_calloc(count, sizeof(N*)));
  auto* keys = static_cast<Key*>(engine_calloc(count, sizeof(Key)));
  auto* taken = static_cast<std::uint8_t*>(engine_calloc(count, 1));
  if (nodes == nullptr || keys == nullptr || taken == nullptr) {
    sorted_batch_detail::free_reserved(nodes, keys, taken, 0);
    return out_of_memory_heap_k;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    nodes[i] = static_cast<N*>(node_alloc(sizeof(N)));
    if (nodes[i] == nullptr) {
      sorted_batch_detail::free_reserved(nodes, keys, taken, i);
      return out_of_memory_heap_k;
    }
    if (copy_construct_key(&keys[i], entries[i].key) != success_k) {
      engine_free(nodes[i]);
      sorted_batch_detail::free_reserved(nodes, keys, taken, i);
      return out_of_memory_heap_k;
    }
  }
  b.nodes = nodes;
  b.keys = keys;
  b.taken = taken;
  b.count = count;
  return success_k;
}

// One tree's share of a batch: its entries in key order and what was
// reserved for them, slot for slot.
template <class N>
struct BatchRun {
  BatchEntry* entries;
  N** nodes;
  Key* keys;
  std::uint8_t* taken;
  std::uint64_t size;
};

template <class N>
inline BatchRun<N> whole_batch_run(BatchEntry* entries, BatchNodes<N>& b) noexcept {
  return {entries, b.nodes, b.keys, b.taken, b.count};
}

// The run's elements for which keep(key) holds stay at its front, in
// order, each with its block and key copy; the others' move behind them
// (still freed at the end). The run's size follows.
template <class N, class Keep>
void keep_in_run(BatchRun<N>& run, Keep&& keep) noexcept {
  std::uint64_t kept = 0;
  for (std::uint64_t j = 0; j < run.size; ++j) {
    if (!keep(run.entries[j].key)) continue;
    if (kept != j) {
      run.entries[kept] = run.entries[j];
      N* block = run.nodes[kept];
      run.nodes[kept] = run.nodes[j];
      run.nodes[j] = block;
      const Key key = run.keys[kept];
      run.keys[kept] = run.keys[j];
      run.keys[j] = key;
    }
    ++kept;
  }
  run.size = kept;
}

// The batch's entries regrouped by partition: entries of partition q are
// entries[first[q] .. first[q + 1]), in key order.
struct PartitionRuns {
  BatchEntry* entries = nullptr;
  std::uint64_t first[partition_count + 1] = {};

  PartitionRuns() = default;
  PartitionRuns(const PartitionRuns&) = delete;
  PartitionRuns& operator=(const PartitionRuns&) = delete;
  ~PartitionRuns() { engine_free(entries); }

  std::uint64_t size(unsigned q) const noexcept { return first[q + 1] - first[q]; }
  // The partitions with at least one entry.
  std::uint64_t mask() const noexcept {
    std::uint64_t m = 0;
    for (unsigned q = 0; q < partition_count; ++q) {
      if (size(q) != 0) m |= std::uint64_t{1} << q;
    }
    return m;
  }
};

// 0, or 12 with nothing kept. A stable counting pass: key order survives
// within each partition.
inline Status split_by_partition(const BatchOrder& order, PartitionRuns& out) noexcept {
  if (order.count == 0) return success_k;
  auto* entries = static_cast<BatchEntry*>(engine_calloc(order.count, sizeof(BatchEntry)));
  auto* homes = static_cast<std::uint8_t*>(engine_alloc(order.count));
  if (entries == nullptr || homes == nullptr) {
    engine_free(entries);
    engine_free(homes);
    return out_of_memory_heap_k;
  }
  std::uint64_t counts[partition_count] = {};
  for (std::uint64_t j = 0; j < order.count; ++j) {
    homes[j] = static_cast<std::uint8_t>(partition_of_key(order.entries[j].key));
    ++counts[homes[j]];
  }
  std::uint64_t next[partition_count];
  out.first[0] = 0;
  for (unsigned q = 0; q < partition_count; ++q) {
    next[q] = out.first[q];
    out.first[q + 1] = out.first[q] + counts[q];
  }
  for (std::uint64_t j = 0; j < order.count; ++j) entries[next[homes[j]]++] = order.entries[j];
  engine_free(homes);
  out.entries = entries;
  return success_k;
}

template <class N>
inline BatchRun<N> partition_run(PartitionRuns& runs, BatchNodes<N>& b, unsigned q) noexcept {
  const std::uint64_t at = runs.first[q];
  return {runs.entries + at, b.nodes + at, b.keys + at, b.taken + at, runs.size(q)};
}

namespace sorted_batch_detail {

// A merge is worth its walk over the tree's nodes while the tree is not
// much larger than the run; beyond that one descent per node touches less.
inline constexpr std::uint64_t merge_ratio = 2;

template <class N>
inline bool same_key(KeyLess less, const N& a, const N& b) noexcept {
  return key_order(less, a.key, b.key) == 0;
}

}  // namespace sorted_batch_detail

// Links run[0..k) (fresh nodes, payload filled, strictly increasing by key,
// none of them in t) into t. For each fresh node whose key t already holds,
// met(existing, j) is called once, with one of that key's nodes; in layouts
// ordered by seq (version trees) the fresh node, whose seq is the greatest,
// is linked all the same, after the key's run; in layouts ordered by key
// alone (chain trees) it is not linked, and the caller deals with the key's
// existing node inside met. Cannot fail.
template <class N, class Met>
void link_sorted_run(AvlTree<N>& t, N** run, std::uint64_t k, Met&& met) noexcept {
  using namespace sorted_batch_detail;
  if (k == 0) return;
  const KeyLess less = t.less;
  if (t.count == 0) {
    avl_build_balanced(t, run, k);
    return;
  }
  const std::uint64_t m = t.count;
  N** all = nullptr;
  if (m <= merge_ratio * k && m <= UINT64_MAX / sizeof(N*) - k) {
    all = static_cast<N**>(engine_alloc((m + k) * sizeof(N*)));
  }
  if (all == nullptr) {
    for (std::uint64_t j = 0; j < k; ++j) {
      const AvlInsertResult<N> r = avl_tree_link(t, run[j]);
      if constexpr (N::orders_by_seq) {
        N* before = avl_prev(run[j]);
        if (before != nullptr && same_key(less, *before, *run[j])) {
          met(before, j);
          continue;
        }
        N* after = avl_next(run[j]);
        if (after != nullptr && same_key(less, *after, *run[j])) met(after, j);
      } else {
        if (r.status == avl_insert_found) met(r.node, j);
      }
    }
    return;
  }
  // The tree's nodes go to the back of the array and are merged with the
  // run from the front: the write position never passes the read position.
  N** old = all + k;
  (void)avl_collect_in_order(t, old);
  std::uint64_t w = 0;
  std::uint64_t i = 0;
  for (std::uint64_t j = 0; j < k; ++j) {
    N* f = run[j];
    N* equal = nullptr;
    while (i < m) {
      const int c = key_order(less, old[i]->key, f->key);
      if (c > 0) break;
      if (c == 0) equal = old[i];
      all[w++] = old[i++];
    }
    if (equal != nullptr) {
      met(equal, j);
      if constexpr (!N::orders_by_seq) continue;
    }
    all[w++] = f;
  }
  while (i < m) all[w++] = old[i++];
  avl_build_balanced(t, all, w);
  engine_free(all);
}

}  // namespace vk

#endif
