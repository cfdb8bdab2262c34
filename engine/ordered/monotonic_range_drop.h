// Store-level removal of committed versions from a monotonic tree (chain
// tree of chain_tree.h), for pop-min and range erase of the monotonic
// ordered stores, locked and partitioned:
//
//   RetiredChainVersions     versions taken out of a tree under its lock,
//                            freed by the caller after it has left its
//                            locks and pin
//   retire_committed_version one key's committed version out of its chain
//                            (the head leaving the tree when it was the
//                            chain's only version)
//   drop_committed_range_set / drop_committed_range_map
//                            the same for every head from a first head up
//                            to, not including, an end head (null: to the
//                            tree's end)
//
// A key's pending versions (participants' staged writes) always stay. The
// removal writes no erase marker and draws no sequence number or stamp; it
// lowers `entries` by one per key that had a committed version and
// `tombstones` by one when that version was an erase marker, so the store's
// size falls by one exactly when a live version goes.
//
// Invariants: the chain invariants of chain_tree.h hold after every call; a
// retired record is out of every tree and chain, and nothing but the
// retired list points at it.
//
// Held objects (engine/common/ownership.h): nothing is destroyed here. A
// removed version, with its key and value, moves into the caller's
// RetiredChainVersions (linked through its own pointers, so retiring
// allocates nothing and cannot fail), and free_retired_chain_versions
// destroys them once the caller holds no lock and no pin.
//
// Thread-safety: none inside. The caller holds the writer side of the lock
// that guards the tree (the store's LockWord, or its partition's, whose
// write counter the caller raises before release).
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_RANGE_DROP_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_RANGE_DROP_H

#include <cassert>
#include <cstdint>

#include "engine/common/memory.h"
#include "engine/common/ownership.h"
#include "engine/common/stamps.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/chain_tree.h"

namespace vk {

template <bool IsMap>
struct RetiredChainVersions {
  // Chain entries, linked through `next`.
  LinkedChainEntry<IsMap>* entries = nullptr;
  // Heads that left their tree, linked through `left` (their chains are
  // empty).
  ChainHead<IsMap>* heads = nullptr;
};

// Every retired record destroyed (values released) and freed; the list is
// empty afterwards.
template <bool M>
void free_retired_chain_versions(RetiredChainVersions<M>& r) noexcept {
  while (r.entries != nullptr) {
    LinkedChainEntry<M>* e = r.entries;
    r.entries = e->next;
    free_chain_entry(e);
  }
  while (r.heads != nullptr) {
    ChainHead<M>* h = r.heads;
    r.heads = h->left;
    h->next = nullptr;
    free_chain_head(h);
  }
}

namespace range_drop_detail {

template <bool M>
inline void swap_version_payload(VersionEntry<M>& a, VersionEntry<M>& b) noexcept {
  swap_keys(a.key, b.key);
  if constexpr (M) swap_values(a.value, b.value);
  const SequenceNumber seq = a.seq;
  a.seq = b.seq;
  b.seq = seq;
  const std::uint8_t erased = a.erased;
  a.erased = b.erased;
  b.erased = erased;
  const Stamp stamp = a.stamp;
  a.stamp = b.stamp;
  b.stamp = stamp;
}

}  // namespace range_drop_detail

// Takes the key's committed version (erase markers included) out of h's
// chain into r: an entry behind the head is unlinked; a head with entries
// behind it trades payloads with the next entry, which is unlinked (the head
// stays in the tree with that entry's version); a head that is the chain's
// only version leaves the tree (count - 1). drop_nothing (no committed
// version, nothing changed), drop_done or drop_erase_head (h itself is
// retired now). A caller walking the tree takes h's successor first.
template <bool M>
int retire_committed_version(MonotonicTree<M>& t, ChainHead<M>& h, RetiredChainVersions<M>& r) noexcept {
  LinkedChainEntry<M>* before = nullptr;
  LinkedChainEntry<M>* v = &h;
  while (v != nullptr && v->stamp == pending_stamp) {
    before = v;
    v = v->next;
  }
  if (v == nullptr) return drop_nothing;
  --t.entries;
  if (v->erased != 0) --t.tombstones;
  if (before != nullptr) {
    before->next = v->next;
    v->next = r.entries;
    r.entries = v;
    return drop_done;
  }
  if (h.next != nullptr) {
    LinkedChainEntry<M>* e = h.next;
    range_drop_detail::swap_version_payload<M>(h, *e);
    h.next = e->next;
    e->next = r.entries;
    r.entries = e;
    return drop_done;
  }
  // The probe names h's own key, which the erase reads only on its way
  // down, before h is detached.
  ChainHead<M>* out = avl_tree_unlink(t.chains, probe_of(h));
  assert(out == &h && "a head is unlinked from the tree that holds it");
  if (out == nullptr) return drop_nothing;
  out->left = r.heads;
  r.heads = out;
  return drop_erase_head;
}

// Every head from `first` (null: nothing) up to, not including, `end` (null:
// to the tree's end), in key order, loses its committed version into r.
// `end` must be null or a head at or after `first`; it is never removed, and
// an erase never moves another node, so the successor taken before each
// removal stays valid.
template <bool M>
void drop_committed_range(MonotonicTree<M>& t, ChainHead<M>* first, const ChainHead<M>* end,
                          RetiredChainVersions<M>& r) noexcept {
  ChainHead<M>* h = first;
  while (h != nullptr && h != end) {
    ChainHead<M>* next = avl_next(h);
    (void)retire_committed_version(t, *h, r);
    h = next;
  }
}

inline void drop_committed_range_set(SetMonotonicTree& t, SetChainHead* first, const SetChainHead* end,
                                     RetiredChainVersions<false>& r) noexcept {
  drop_committed_range<false>(t, first, end, r);
}
inline void drop_committed_range_map(MapMonotonicTree& t, MapChainHead* first, const MapChainHead* end,
                                     RetiredChainVersions<true>& r) noexcept {
  drop_committed_range<true>(t, first, end, r);
}

}  // namespace vk

#endif
