// The commit side of monotonic ordered participants
// (monotonic_ordered_participant.h): placing a state's pending writes into
// its tree's chains (stage), giving them one stamp (publish), taking them
// back out (unstage), removing them when a staged state is abandoned
// (discard), and the teardown built on these.
//
// Where versions go: a staged key without a chain gets a head carrying the
// state's version; a key with a chain gets the version directly behind its
// head. Each chain holds at most one version per staged state (told apart by
// seq) and at most one committed version.
//
// All-or-nothing: stage makes every allocation (placeholder heads, spare
// entry blocks, room to retire replaced values) before it moves the first
// version, and undoes its placeholders when one fails, so a stage either
// completes or leaves the chains and counters as they were (a failed spare
// reservation also empties the pool). Unstage reserves a pending node per
// staged key before it takes anything out of a chain: on 12 nothing changed
// and the state is still staged. Publish allocates nothing and cannot fail.
//
// Held objects (engine/common/ownership.h): publish moves the committed
// values it drops into the state's `retired` list (room reserved by stage);
// unstage and the take-back of a teardown move versions into the pending
// tree, dropping nothing. Only discard frees staged values in place: its
// callers are a failed stage (placeholder heads carry no value) and a
// take-back that could not have its nodes, which reserves releases on the
// caller's pin first.
//
// Thread-safety: every operation that changes a tree here runs with the
// writer side of the store's or the partition's lock word held by the
// caller (whose partition write guard raises the write counter on release).
// The teardown's freeing part (destroy_*) drops the state's own values and
// must run with no store lock or pin held once the state is open.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_STAGING_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_STAGING_H

#include <cstdint>
#include <new>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/node_slab.h"
#include "engine/common/monotonic_counters.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ownership.h"
#include "engine/common/participant_records.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace monotonic_tree_detail {

// The version of k's chain with sequence number q, and the version before it
// in the chain (null when it is the head).
template <bool M>
struct ChainVersionAt {
  LinkedChainEntry<M>* before;
  LinkedChainEntry<M>* version;
};

template <bool M>
ChainVersionAt<M> find_chain_version(ChainHead<M>& h, SequenceNumber q) noexcept {
  LinkedChainEntry<M>* before = nullptr;
  for (LinkedChainEntry<M>* v = &h; v != nullptr; v = v->next) {
    if (v->seq == q) return {before, v};
    before = v;
  }
  return {nullptr, nullptr};
}

// Moves the payload of the version `at` names into raw storage `out` and
// takes the version out of h's chain: an entry is unlinked and freed; a head
// with entries behind it takes the next entry's payload (that block freed);
// a head alone is unlinked from the tree and freed. Nothing allocates.
template <bool M>
void take_chain_version(MonotonicTree<M>& t, ChainHead<M>& h, ChainVersionAt<M> at,
                        VersionEntry<M>& out) noexcept {
  if (at.before == nullptr && h.next == nullptr) {
    // Unlinked while its key still orders it; then its payload moves out
    // and the emptied node is freed.
    ChainHead<M>* detached = unlink_chain_key(t.chains, h.key);
    chain_detail::move_version_payload<M>(out, *detached);
    free_chain_head(detached);
    return;
  }
  chain_detail::move_version_payload<M>(out, *at.version);
  if (at.before != nullptr) {
    at.before->next = at.version->next;
    engine_free(at.version);
    return;
  }
  LinkedChainEntry<M>* e = h.next;
  chain_detail::move_version_payload<M>(h, *e);
  h.next = e->next;
  engine_free(e);
}

// Pending-node blocks reserved before an unstage takes anything out of a
// chain, linked through their first word.
template <bool M>
struct NodeReserve {
  void* first = nullptr;
};

template <bool M>
void node_reserve_free(NodeReserve<M>& r) noexcept {
  while (r.first != nullptr) {
    void* after = *static_cast<void**>(r.first);
    engine_free(r.first);
    r.first = after;
  }
}

template <bool M>
Status node_reserve_fill(NodeReserve<M>& r, std::uint64_t n) noexcept {
  static_assert(sizeof(VersionNode<M>) >= sizeof(void*));
  for (std::uint64_t i = 0; i < n; ++i) {
    void* block = node_alloc(sizeof(VersionNode<M>));
    if (block == nullptr) {
      node_reserve_free(r);
      return out_of_memory_heap_k;
    }
    *static_cast<void**>(block) = r.first;
    r.first = block;
  }
  return success_k;
}

template <bool M>
VersionNode<M>* node_reserve_take(NodeReserve<M>& r) noexcept {
  void* block = r.first;
  r.first = *static_cast<void**>(block);
  return new (block) VersionNode<M>;
}

}  // namespace monotonic_tree_detail

// --- discard ----------------------------------------------------------------------------

// For each of the first n staged keys, the state's version is removed from
// the key's chain and freed (a head left without versions leaves the tree).
// The tree's counters are not touched: pending versions are not counted.
// Frees values in place (see the file comment for its callers).
template <bool M>
void discard_staged_chain_versions(MonotonicTreeParticipantState<M>& p, std::uint64_t n) noexcept {
  MonotonicTree<M>& t = *p.store;
  if (n > p.staged_keys.size) n = p.staged_keys.size;
  for (std::uint64_t i = 0; i < n; ++i) {
    ChainHead<M>* h = find_chain_head(t, p.staged_keys.data[i]);
    if (h == nullptr) continue;
    const monotonic_tree_detail::ChainVersionAt<M> at = monotonic_tree_detail::find_chain_version(*h, p.seq);
    if (at.version == nullptr) continue;
    VersionEntry<M> taken;
    monotonic_tree_detail::take_chain_version<M>(t, *h, at, taken);
    chain_detail::destroy_version_payload<M>(taken);
  }
}
inline void discard_staged_chain_versions_set(SetMonotonicTreeParticipantState& p, std::uint64_t n) noexcept {
  discard_staged_chain_versions<false>(p, n);
}
inline void discard_staged_chain_versions_map(MapMonotonicTreeParticipantState& p, std::uint64_t n) noexcept {
  discard_staged_chain_versions<true>(p, n);
}

// --- stage ------------------------------------------------------------------------------

// Places every pending write into the chains: 0 (state staged, pending tree
// empty); 1 when already staged; -4 when a watch fails; 12 when a key copy,
// a placeholder head, a spare block or room to retire values cannot be had.
// On any failure the chains and counters are as before (a failed spare
// reservation empties the pool) and the state is still open and unchanged.
template <bool M>
Status stage_monotonic_sorted_participant(MonotonicTreeParticipantState<M>& p) noexcept {
  if (p.state == monotonic_tree_participant_staged) return operation_not_permitted_k;
  const Status w = validate_watch_records_rc(p);
  if (w != success_k) return w;
  MonotonicTree<M>& t = *p.store;
  const std::uint64_t keys = p.staged_keys.size;
  // Publication drops at most one committed version per key.
  if constexpr (M) {
    if (array_reserve(p.retired, p.retired.size + keys) != success_k) return out_of_memory_heap_k;
  }

  // A placeholder head for each key without a chain; a count of the others,
  // which need one entry block each.
  std::uint64_t behind = 0;
  for (std::uint64_t i = 0; i < keys; ++i) {
    const Key& k = p.staged_keys.data[i];
    if (find_chain_head(t, k) != nullptr) {
      ++behind;
      continue;
    }
    LinkedChainEntry<M> record;
    if (copy_construct_key(&record.key, k) != success_k) {
      discard_staged_chain_versions<M>(p, i);
      return out_of_memory_heap_k;
    }
    if constexpr (M) record.value = default_construct_value();
    record.seq = p.seq;
    record.erased = 0;
    record.stamp = pending_stamp;
    record.next = nullptr;
    if (insert_or_assign_chain_head<M>(t.chains, record).status != avl_insert_linked) {
      chain_detail::destroy_version_payload<M>(record);
      discard_staged_chain_versions<M>(p, i);
      return out_of_memory_heap_k;
    }
  }
  if (spare_pool_reserve(t.pool, behind) != success_k) {
    discard_staged_chain_versions<M>(p, keys);
    return out_of_memory_heap_k;
  }

  // Placement: no allocation and no failure from here on.
  for (VersionNode<M>* n = avl_leftmost(p.pending.root); n != nullptr; n = avl_next(n)) {
    ChainHead<M>* h = find_chain_head(t, n->key);
    n->seq = p.seq;
    n->stamp = pending_stamp;
    if (h->seq == p.seq) {
      // The placeholder: it takes the version.
      chain_detail::destroy_version_payload<M>(*h);
      chain_detail::move_version_payload<M>(*h, *n);
      continue;
    }
    LinkedChainEntry<M>* e = spare_pool_take(t.pool);
    e = new (e) LinkedChainEntry<M>;
    chain_detail::move_version_payload<M>(*e, *n);
    e->next = h->next;
    h->next = e;
  }
  // The nodes' payloads moved out; what is left destroys to nothing.
  destroy_version_tree(p.pending);
  p.state = monotonic_tree_participant_staged;
  return success_k;
}
inline Status stage_monotonic_sorted_set_participant(SetMonotonicTreeParticipantState& p) noexcept {
  return stage_monotonic_sorted_participant<false>(p);
}
inline Status stage_monotonic_sorted_map_participant(MapMonotonicTreeParticipantState& p) noexcept {
  return stage_monotonic_sorted_participant<true>(p);
}

// --- publish ----------------------------------------------------------------------------

namespace monotonic_tree_detail {

// A staged add of a member whose committed version is present (not an
// erase marker) changes nothing, as the store's own add of it
// (set_add_changes_nothing): its version leaves the chain and its key the
// staged keys, so nothing is written or stamped for it. The caller holds
// the writer side that publishes. A map's put always writes.
template <bool M>
void drop_unchanging_adds(MonotonicTreeParticipantState<M>& p) noexcept {
  if constexpr (M) {
    (void)p;
  } else {
    SetMonotonicTree& t = *p.store;
    Key* keys = p.staged_keys.data;
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) {
      Key& k = keys[i];
      ChainHead<false>* h = find_chain_head(t, k);
      ChainVersionAt<false> at{nullptr, nullptr};
      if (h != nullptr) at = find_chain_version(*h, p.seq);
      if (at.version != nullptr && at.version->stamp == pending_stamp && at.version->erased == 0 &&
          set_add_changes_nothing(t, k)) {
        VersionEntry<false> taken;
        take_chain_version<false>(t, *h, at, taken);
        chain_detail::destroy_version_payload<false>(taken);
        destroy_key(k);
        continue;
      }
      if (kept != i) move_construct_key(&keys[kept], k);
      ++kept;
    }
    p.staged_keys.size = kept;
  }
}

}  // namespace monotonic_tree_detail

// Gives every staged version of the state one fresh stamp and makes it its
// key's committed version: the key's previous committed version is dropped
// first (its value retired when it holds an object), then entries + 1 and,
// for an erase marker, tombstones + 1. Adds of members already present are
// dropped first (they change nothing); a state left with nothing to publish
// draws no stamp. Its watches were checked by this commit and are dropped:
// the next round answers only for its own. The staged keys are emptied
// (storage kept), seq drawn afresh, state open. Cannot fail. True when
// anything was written.
template <bool M>
bool publish_monotonic_sorted_participant(MonotonicTreeParticipantState<M>& p) noexcept {
  MonotonicTree<M>& t = *p.store;
  monotonic_tree_detail::drop_unchanging_adds<M>(p);
  const bool writes = p.staged_keys.size != 0;
  const Stamp stamp = writes ? draw_monotonic_stamp(t) : 0;
  const SequenceNumber own = p.seq;
  for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) {
    const Key& k = p.staged_keys.data[i];
    ChainHead<M>* h = find_chain_head(t, k);
    if (h == nullptr) continue;
    LinkedChainEntry<M>* committed = committed_chain_version(*h);
    if (committed != nullptr && committed->seq != own) {
      Value dropped = default_construct_value();
      int r;
      if constexpr (M) {
        r = drop_committed_version_map_sorted(t, *h, &dropped);
        if (held_object(dropped) != nullptr) {
          array_push_reserved(p.retired, dropped);
        } else {
          destroy_value(dropped);
        }
      } else {
        r = drop_committed_version_set_sorted(t, *h);
      }
      if (r == drop_erase_head) {
        // The only version was the committed one: the state's own version
        // is not in the chain; nothing of it to publish.
        (void)erase_chain_key(t.chains, k);
        continue;
      }
    }
    const monotonic_tree_detail::ChainVersionAt<M> at = monotonic_tree_detail::find_chain_version(*h, own);
    if (at.version == nullptr || at.version->stamp != pending_stamp) continue;
    at.version->stamp = stamp;
    ++t.entries;
    if (at.version->erased != 0) ++t.tombstones;
  }
  // The commit ends its round: the watches it checked are not checked again.
  watch_list_clear(p.watches);
  key_list_clear(p.staged_keys);
  p.seq = draw_monotonic_sequence(t);
  p.state = monotonic_tree_participant_open;
  return writes;
}
inline bool publish_monotonic_sorted_set_participant(SetMonotonicTreeParticipantState& p) noexcept {
  return publish_monotonic_sorted_participant<false>(p);
}
inline bool publish_monotonic_sorted_map_participant(MapMonotonicTreeParticipantState& p) noexcept {
  return publish_monotonic_sorted_participant<true>(p);
}

// --- unstage ----------------------------------------------------------------------------

// Takes the state's versions out of the chains back into its pending tree
// under a fresh seq. One pending node per staged key is reserved before
// anything moves: 12 then means nothing changed and the state is still
// staged. A staged key whose version is missing from its chain (-2) also
// leaves the staged list, so the list keeps naming exactly the pending
// nodes (a later stage must not place a version the state no longer has).
// 0; 1 when not staged; -2; 12.
template <bool M>
Status unstage_monotonic_sorted_participant(MonotonicTreeParticipantState<M>& p) noexcept {
  if (p.state != monotonic_tree_participant_staged) return operation_not_permitted_k;
  MonotonicTree<M>& t = *p.store;
  const std::uint64_t n = p.staged_keys.size;
  monotonic_tree_detail::NodeReserve<M> nodes;
  if (monotonic_tree_detail::node_reserve_fill(nodes, n) != success_k) return out_of_memory_heap_k;

  const SequenceNumber fresh = draw_monotonic_sequence(t);
  Status status = success_k;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Key& k = p.staged_keys.data[i];
    ChainHead<M>* h = find_chain_head(t, k);
    monotonic_tree_detail::ChainVersionAt<M> at{nullptr, nullptr};
    if (h != nullptr) at = monotonic_tree_detail::find_chain_version(*h, p.seq);
    if (at.version == nullptr || at.version->stamp != pending_stamp) {
      status = consistency_k;
      destroy_key(k);
      continue;
    }
    VersionNode<M>* node = monotonic_tree_detail::node_reserve_take(nodes);
    monotonic_tree_detail::take_chain_version<M>(t, *h, at, *node);
    node->seq = fresh;
    node->stamp = pending_stamp;
    (void)avl_tree_link(p.pending, node);
    if (kept != i) move_construct_key(&p.staged_keys.data[kept], k);
    ++kept;
  }
  p.staged_keys.size = kept;
  monotonic_tree_detail::node_reserve_free(nodes);
  p.seq = fresh;
  p.state = monotonic_tree_participant_open;
  return status;
}
inline Status unstage_monotonic_sorted_set_participant(SetMonotonicTreeParticipantState& p) noexcept {
  return unstage_monotonic_sorted_participant<false>(p);
}
inline Status unstage_monotonic_sorted_map_participant(MapMonotonicTreeParticipantState& p) noexcept {
  return unstage_monotonic_sorted_participant<true>(p);
}

// --- teardown ---------------------------------------------------------------------------

// Under the tree's writer side: a staged state's versions come back into its
// pending tree (dropping nothing). Refused for memory, they are removed from
// the chains instead, with room for their values' releases reserved on the
// caller's pin when there is one (maps of held objects pass theirs). The
// state ends open either way; nothing when it has no store or is open.
template <bool M>
void take_back_staged_monotonic_tree_state(GuardPin* pin, MonotonicTreeParticipantState<M>& p) noexcept {
  if (p.store == nullptr || p.state != monotonic_tree_participant_staged) return;
  if (unstage_monotonic_sorted_participant<M>(p) != out_of_memory_heap_k) return;
  if constexpr (M) {
    if (pin != nullptr) (void)pin->reserve_releases(p.staged_keys.size);
  } else {
    (void)pin;
  }
  discard_staged_chain_versions<M>(p, p.staged_keys.size);
  key_list_clear(p.staged_keys);
  p.state = monotonic_tree_participant_open;
}

// Frees every list and the pending tree; the state is left empty, open and
// without store. A state still staged is taken back first, which needs the
// tree's writer side: callers take it back under the lock (above) and call
// this after leaving it, since this drops the state's own values.
template <bool M>
void destroy_monotonic_participant_state(MonotonicTreeParticipantState<M>& p) noexcept {
  take_back_staged_monotonic_tree_state<M>(nullptr, p);
  p.store = nullptr;
  p.state = monotonic_tree_participant_open;
  key_list_destroy(p.staged_keys);
  watch_list_destroy(p.watches);
  destroy_version_tree(p.pending);
  array_destroy(p.retired);
}
inline void destroy_monotonic_set_participant_state(SetMonotonicTreeParticipantState& p) noexcept {
  destroy_monotonic_participant_state<false>(p);
}
inline void destroy_monotonic_map_participant_state(MapMonotonicTreeParticipantState& p) noexcept {
  destroy_monotonic_participant_state<true>(p);
}

// Back to a fresh open state on the same tree: taken back when staged, then
// every list and the pending tree emptied (storage kept) and a fresh seq
// drawn. The same locking as the teardown.
template <bool M>
void reset_monotonic_participant_state(MonotonicTreeParticipantState<M>& p) noexcept {
  take_back_staged_monotonic_tree_state<M>(nullptr, p);
  key_list_clear(p.staged_keys);
  watch_list_clear(p.watches);
  destroy_version_tree(p.pending);
  array_clear(p.retired);
  p.state = monotonic_tree_participant_open;
  if (p.store != nullptr) p.seq = draw_monotonic_sequence(*p.store);
}
inline void reset_monotonic_set_participant_state(SetMonotonicTreeParticipantState& p) noexcept {
  reset_monotonic_participant_state<false>(p);
}
inline void reset_monotonic_map_participant_state(MapMonotonicTreeParticipantState& p) noexcept {
  reset_monotonic_participant_state<true>(p);
}

// The locked store's participant: nothing when its construction failed.
// A staged state is taken back under the store's writer side, then
// everything is freed after it is released. No lock may be held by the
// caller; `pin` as take_back_staged_monotonic_tree_state.
template <bool M>
void destroy_built_mav_sorted_participant(MavParticipant<M>& mp, GuardPin* pin = nullptr) noexcept {
  if (mp.state.store != nullptr && mp.state.state == monotonic_tree_participant_staged) {
    WriteGuard hold(mp.store->lock);
    take_back_staged_monotonic_tree_state<M>(pin, mp.state);
  }
  destroy_monotonic_participant_state<M>(mp.state);
}
template <bool M>
void destroy_mav_sorted_participant(MavParticipant<M>& mp, GuardPin* pin = nullptr) noexcept {
  if (mp.status != success_k) return;
  destroy_built_mav_sorted_participant<M>(mp, pin);
}
inline void destroy_mav_sorted_set_participant(SetMavParticipant& mp) noexcept {
  destroy_mav_sorted_participant<false>(mp);
}
inline void destroy_built_mav_sorted_set_participant(SetMavParticipant& mp) noexcept {
  destroy_built_mav_sorted_participant<false>(mp);
}
inline void destroy_mav_sorted_map_participant(MapMavParticipant& mp, GuardPin* pin) noexcept {
  destroy_mav_sorted_participant<true>(mp, pin);
}

}  // namespace vk

#endif
