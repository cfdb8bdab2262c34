// The collector's walk of the ordered map participants (the txn_traverse
// slot, engine/common/ops_record.h): the held objects of a participant's own
// writes, each reference it owns visited once.
//
//   traverse_participant_state   one state: a stamped one
//                                (SortedMapParticipantState) or a monotonic
//                                one (MapMonotonicTreeParticipantState)
//   traverse_participant_states  the states of one participant in turn: the
//                                one of a locked store, or the sixteen slots
//                                of a partitioned one
//
// What a state owns follows from its invariants
// (stamped_ordered_participant.h, monotonic_ordered_participant.h):
// - open: the values of its pending tree (erase markers hold none);
// - staged: its pending tree is empty and each staged key has exactly one
//   version of the state's sequence number, with pending_stamp, in the store
//   (a stamped state's in its version tree, a monotonic state's in the key's
//   chain). The store's own walk visits only committed versions (a stamped
//   store's every one, stamped_tree_collector.h), so no reference is
//   counted by both;
// - a monotonic state also owns the values in its retired list until it is
//   released, whichever state it is in.
//
// Thread-safety: the caller holds the interpreter lock, without which the
// participant of an 'object' store is never changed, so the participant's
// own records are read without a lock. A staged state's versions are read
// under the reader side of the word guarding its tree, taken for that state
// alone (a partitioned participant holds one partition at a time) and only
// if it is free at once: a state whose word is not is skipped, which only
// keeps the collector from freeing through its values this time, where
// waiting with the interpreter lock held could wait on a holder that needs
// it. Nothing is changed or allocated, so the walk cannot fail.
#ifndef VELLUMKEEP_ENGINE_ORDERED_ORDERED_PARTICIPANT_TRAVERSE_H
#define VELLUMKEEP_ENGINE_ORDERED_ORDERED_PARTICIPANT_TRAVERSE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/ops_record.h"
#include "engine/common/stamps.h"
#include "engine/common/value.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/stamped_ordered_participant.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace participant_traverse_detail {

inline int visit_value(const Value& v, VisitFn visit, void* arg) noexcept {
  void* object = held_object(v);
  return object == nullptr ? 0 : visit(object, arg);
}

inline int visit_pending_tree(const MapVersionTree& pending, VisitFn visit, void* arg) noexcept {
  for (const MapVersionNode* n = avl_leftmost(pending.root); n != nullptr; n = avl_next(n)) {
    const int r = visit_value(n->value, visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

// The version a staged monotonic state placed in k's chain, or null.
inline const MapLinkedChainEntry* staged_chain_version(const MapMonotonicTree& t, const Key& k,
                                                       SequenceNumber seq) noexcept {
  const MapChainHead* h = find_chain_head(t, k);
  for (const MapLinkedChainEntry* v = h; v != nullptr; v = v->next) {
    if (v->seq == seq && v->stamp == pending_stamp) return v;
  }
  return nullptr;
}

}  // namespace participant_traverse_detail

// `lock` guards the state's tree: its store's word, or its partition's.
inline int traverse_participant_state(const SortedMapParticipantState& s, LockWord& lock, VisitFn visit,
                                      void* arg) noexcept {
  using namespace participant_traverse_detail;
  if (s.state != sorted_participant_staged) return visit_pending_tree(s.pending, visit, arg);
  if (s.staged_keys.size == 0) return 0;
  TryReadGuard hold(lock);
  if (!hold.held()) return 0;
  for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
    const MapVersionNode* n = find_own_version(s.tree->versions, s.staged_keys.data[i], s.seq);
    if (n == nullptr || n->stamp != pending_stamp) continue;
    const int r = visit_value(n->value, visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

inline int traverse_participant_state(const MapMonotonicTreeParticipantState& p, LockWord& lock, VisitFn visit,
                                      void* arg) noexcept {
  using namespace participant_traverse_detail;
  for (std::uint64_t i = 0; i < p.retired.size; ++i) {
    const int r = visit_value(p.retired.data[i], visit, arg);
    if (r != 0) return r;
  }
  if (p.state != monotonic_tree_participant_staged) return visit_pending_tree(p.pending, visit, arg);
  if (p.store == nullptr || p.staged_keys.size == 0) return 0;
  TryReadGuard hold(lock);
  if (!hold.held()) return 0;
  for (std::uint64_t i = 0; i < p.staged_keys.size; ++i) {
    const MapLinkedChainEntry* v = staged_chain_version(*p.store, p.staged_keys.data[i], p.seq);
    if (v == nullptr) continue;
    const int r = visit_value(v->value, visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

// states[0..n) in turn, states[i] reading its tree under lock_of(i) (a
// LockWord&); the first non-zero visit answer ends the walk and is
// returned. Each state goes by its own state byte, not the participant's:
// a partitioned participant's slots are what stage and unstage move, and an
// untouched slot is open with nothing pending.
template <class State, class LockOf>
int traverse_participant_states(const State* states, unsigned n, LockOf&& lock_of, VisitFn visit,
                                void* arg) noexcept {
  for (unsigned i = 0; i < n; ++i) {
    const int r = traverse_participant_state(states[i], lock_of(i), visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace vk

#endif
