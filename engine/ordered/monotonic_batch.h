// The batch write of the monotonic ordered stores ('monotonic_atomic_view'
// locked, 'read_committed' partitioned) into one chain tree, under its
// writer side: every element becomes its key's committed version with one
// sequence number and one stamp, as one publication of a participant that
// wrote them would leave it.
//
// Per key, as the store's own write_chain_version: a key with a committed
// version has it rewritten where it stands (for maps the old value goes
// back into the caller's element, destroyed by the caller after its locks
// and pin; the chain keeps its own equal key); a key with only pending
// versions gets its committed version directly behind its head, in the
// element's block with its key copy (remade as an entry at the block's
// address); a key without a chain gets a head, the same block. Pending versions of staged
// participants stay where they are. A set's members already present are
// left out first, and a run left with none draws nothing.
//
// Thread-safety: the caller holds the tree's writer side (its partition's
// write counter raised on release when this answers true).
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_BATCH_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_BATCH_H

#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/common/monotonic_counters.h"
#include "engine/common/ownership.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/sorted_batch.h"

namespace vk {

// Whether anything was written (false: nothing changed, nothing drawn).
template <bool M, class Item>
bool write_chain_batch(MonotonicTree<M>& t, BatchRun<ChainHead<M>> run, Item* items) noexcept {
  using Head = ChainHead<M>;
  if constexpr (!M) keep_in_run(run, [&t](const Key& k) { return !set_add_changes_nothing(t, k); });
  if (run.size == 0) return false;
  const SequenceNumber seq = draw_monotonic_sequence(t);
  const Stamp stamp = draw_monotonic_stamp(t);
  for (std::uint64_t j = 0; j < run.size; ++j) {
    Head* h = new (run.nodes[j]) Head;
    h->key = run.keys[j];
    if constexpr (M) {
      Value& value = items[run.entries[j].at].value;
      h->value = value;
      take_moved_value(value);
    }
    h->seq = seq;
    h->erased = 0;
    h->stamp = stamp;
    h->next = nullptr;
    run.taken[j] = 1;
  }
  std::uint64_t rewritten = 0;
  link_sorted_run(t.chains, run.nodes, run.size, [&](Head* head, std::uint64_t j) {
    Head* fresh = run.nodes[j];
    LinkedChainEntry<M>* v = committed_chain_version(*head);
    if (v == nullptr) {
      // The head stays (its pending versions are others'); the fresh block
      // joins its chain as an entry, remade at the block's own address.
      LinkedChainEntry<M>* e = chain_entry_in_head_block(fresh);
      e->next = head->next;
      head->next = e;
      return;
    }
    // Rewritten in place: the block and the key copy stay unused (the chain
    // keeps its own equal key), and for maps the element gets the value it
    // replaced.
    if (v->erased != 0) --t.tombstones;
    if constexpr (M) {
      items[run.entries[j].at].value = v->value;
      v->value = fresh->value;
    }
    v->seq = seq;
    v->erased = 0;
    v->stamp = stamp;
    run.taken[j] = 0;
    ++rewritten;
  });
  t.entries += run.size - rewritten;
  return true;
}

}  // namespace vk

#endif
