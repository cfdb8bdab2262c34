// The fast path of the stamped ordered stores' one-key writes
// (write_key_at_once, stamped_ordered_write.h, and its non-blocking form,
// stamped_ordered_try_write.h): a write that no registered reader and no
// commit in flight could tell apart from its old version publishes in place
// instead of linking a new version beside it and reclaiming the old one.
//
// The condition is the hash engine's (stamped_in_place_write.h states it
// and why it is safe), decided under the writer side of the key's tree (its
// store's or its partition's): the key's run is empty or exactly one
// committed version, and within one hold of the clock's word
// (InPlaceCommit, commit_clock.h) no reader is registered and no commit is
// in flight. A tree is ordered by (key, seq) and only within a key's run
// does seq order anything, so a run of one node may take the write's seq
// where it stands.
//
// Within the hold the run's one node takes the write's stamp, seq, erase
// flag and (a map put) value: the old value is swapped into the caller's
// record, which destroys it after its locks and pin. After the hold, still
// under the tree's writer side, an erase's node, now a lone erase marker
// that shows the key absent at every stamp, is unlinked into the caller's
// RetiredVersions, as reclamation would take it. An insert links its node
// pending before the hold (the allocation never happens inside it) and
// stamps it within; when the hold is refused the node stays pending and the
// usual path publishes it.
//
// One descent serves both ways (place_write): the probe (key, the write's
// fresh seq) is in no run, so its descent passes the key's run if there is
// one (the probe's neighbours) and ends where the write's node goes, in
// place or pending.
//
// The store erase (erase_found_in_place) goes in place once its answer is
// copied, as the usual path copies it, in place of the erase marker.
//
// Held objects: nothing is destroyed here; what leaves the tree is in the
// record or in `retired`, both the caller's.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_IN_PLACE_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_IN_PLACE_H

#include <cstdint>
#include <new>

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/node_slab.h"
#include "engine/common/ownership.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/avl_build.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/stamped_ordered_publish.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk::stamped_ordered_in_place {

enum class Outcome : std::uint8_t {
  // Published. The record keeps its key and, after a map put over a value,
  // holds the value it replaced; its own value was taken.
  written,
  // Nothing changed; the usual path follows.
  not_written,
  // The record's version is linked pending under its seq (key and value
  // taken); the usual path publishes it without placing it again.
  placed,
  // The insert's node could not be had: 12, nothing changed.
  no_memory,
};

// The key's run as a write needs it: its node when it has exactly one; some
// node of it, with more set, when it has several; null when it has none.
template <bool M>
struct KeyRun {
  VersionNode<M>* first = nullptr;
  bool more = false;
};

// When the tree holds one node per live key, every key it holds has exactly
// one node, committed and present (a pending version, an erase marker or an
// older version would each count without a live key): no need to look at
// the next node.
template <bool M>
inline KeyRun<M> key_run(const StampedTree<M>& t, const Key& key) noexcept {
  KeyRun<M> run;
  const VersionTree<M>& v = t.versions;
  VersionNode<M>* first = avl_subtree_lower_bound(v.root, key, v.less);
  if (first == nullptr || !avl_same_key(v.less, key, *first)) return run;
  run.first = first;
  if (v.count == t.live_count) return run;
  VersionNode<M>* next = avl_next(first);
  run.more = next != nullptr && avl_same_key(v.less, key, *next);
  return run;
}

// The same from the spot of a probe (key, seq) with no node: the probe's
// in-order neighbours sit on the descent's path, so the key has a run
// exactly when one of them is of the key. The seq need not be above the
// run's, so both sides are looked at.
template <bool M>
inline KeyRun<M> key_run_at(const StampedTree<M>& t, const Key& key, const AvlSpot<VersionNode<M>>& spot) noexcept {
  KeyRun<M> run;
  const VersionTree<M>& v = t.versions;
  VersionNode<M>* before = spot.before != nullptr && avl_same_key(v.less, key, *spot.before) ? spot.before : nullptr;
  VersionNode<M>* after = spot.after != nullptr && avl_same_key(v.less, key, *spot.after) ? spot.after : nullptr;
  if (before == nullptr && after == nullptr) return run;
  if (before != nullptr && after != nullptr) {
    run.first = before;
    run.more = true;
    return run;
  }
  run.first = before != nullptr ? before : after;
  if (v.count == t.live_count) return run;
  VersionNode<M>* beyond = before != nullptr ? avl_prev(before) : avl_next(after);
  run.more = beyond != nullptr && avl_same_key(v.less, key, *beyond);
  return run;
}

// Try: the clock's word only if it is free; else waited for. Draw: the
// write's seq is drawn once the word is held (a refused attempt draws none);
// else the caller drew it and passes it.

// The key's one committed node becomes the write's: the erase flag `erase`,
// and for a map `*value` and the node's value swap (value null: the node
// keeps its value, which an erase retires with it). An erase then unlinks
// the node into `retired`.
template <bool Try, bool Draw, bool M>
bool publish_over(StampedTree<M>& t, VersionNode<M>& mine, SequenceNumber seq, bool erase, Value* value,
                  RetiredVersions<M>& retired) noexcept {
  const bool was_present = mine.erased == 0;
  {
    InPlaceCommit commit(*t.clock, !Try);
    if (!commit.held()) return false;
    mine.seq = Draw ? draw_sequence(*t.clock) : seq;
    mine.erased = erase ? 1 : 0;
    mine.stamp = commit.stamp();
    if constexpr (M) {
      if (value != nullptr) swap_values(mine.value, *value);
    } else {
      (void)value;
    }
  }
  if (!erase) {
    if (!was_present) ++t.live_count;
    return true;
  }
  if (was_present) --t.live_count;
  VersionNode<M>* out = avl_tree_unlink(t.versions, probe_of(mine));
  if (out != nullptr) retire_version(retired, out);
  return true;
}

// The record's version (pending, key and value taken) linked at the spot,
// which found no node; null with nothing changed when no node can be had.
template <bool M>
VersionNode<M>* link_pending_at(StampedTree<M>& t, const AvlSpot<VersionNode<M>>& spot,
                                VersionEntry<M>& record) noexcept {
  void* block = node_alloc(sizeof(VersionNode<M>));
  if (block == nullptr) return nullptr;
  VersionNode<M>* n = new (block) VersionNode<M>;
  move_construct_key(&n->key, record.key);
  if constexpr (M) move_construct_value(&n->value, record.value);
  n->seq = record.seq;
  n->erased = record.erased;
  n->stamp = pending_stamp;
  avl_link_at(t.versions, spot, n);
  return n;
}

// The key has no node: the record's version is linked pending at the spot,
// then stamped within the hold. An erase marker of a key with no node links
// nothing (a normal commit would reclaim it at once) but still takes its
// stamp.
template <bool Try, bool M>
Outcome insert_in_place(StampedTree<M>& t, const AvlSpot<VersionNode<M>>& spot, VersionEntry<M>& record) noexcept {
  if (record.erased != 0) {
    InPlaceCommit commit(*t.clock, !Try);
    return commit.held() ? Outcome::written : Outcome::not_written;
  }
  VersionNode<M>* n = link_pending_at(t, spot, record);
  if (n == nullptr) return Outcome::no_memory;
  {
    InPlaceCommit commit(*t.clock, !Try);
    if (!commit.held()) return Outcome::placed;
    n->stamp = commit.stamp();
  }
  ++t.live_count;
  return Outcome::written;
}

// record: pending, its seq drawn, and spot the descent of (key, that seq),
// which found no node. Try: the clock's word only if it is free.
template <bool Try, bool M>
Outcome write_in_place(StampedTree<M>& t, const Key& key, const AvlSpot<VersionNode<M>>& spot,
                       VersionEntry<M>& record, RetiredVersions<M>& retired) noexcept {
  if (!may_commit_in_place(*t.clock)) return Outcome::not_written;
  const KeyRun<M> run = key_run_at(t, key, spot);
  Outcome out;
  if (run.first == nullptr) {
    out = insert_in_place<Try, M>(t, spot, record);
  } else if (run.more || run.first->stamp == pending_stamp) {
    return Outcome::not_written;
  } else {
    const bool erase = record.erased != 0;
    Value* value = nullptr;
    if constexpr (M) value = erase ? nullptr : &record.value;
    out = publish_over<Try, false, M>(t, *run.first, record.seq, erase, value, retired) ? Outcome::written
                                                                                       : Outcome::not_written;
  }
  // With no reader registered every deferred key is due; in-place writes are
  // what follows a long reader's end, so they must drain its backlog too.
  if (out == Outcome::written) drain_deferred_reclaims(t, 1, retired);
  return out;
}

// The one-key write's version placed, with one descent for both ways: in
// place (written), or linked pending for the caller to publish (placed), or
// no_memory with nothing changed. record: pending, its seq freshly drawn.
template <bool Try, bool M>
Outcome place_write(StampedTree<M>& t, const Key& key, VersionEntry<M>& record,
                    RetiredVersions<M>& retired) noexcept {
  const VersionTree<M>& v = t.versions;
  const AvlSpot<VersionNode<M>> spot = avl_find_spot(v.root, VersionProbe{&key, record.seq}, v.less);
  if (spot.found != nullptr) {
    // A fresh seq matches no node; kept right all the same.
    return version_tree_insert(t.versions, record) == success_k ? Outcome::placed : Outcome::no_memory;
  }
  const Outcome in_place = write_in_place<Try, M>(t, key, spot, record, retired);
  if (in_place != Outcome::not_written) return in_place;
  // Not written changed nothing since the descent, so its spot still holds.
  return link_pending_at(t, spot, record) != nullptr ? Outcome::placed : Outcome::no_memory;
}

// A store's erase of `found`, the key's version visible at the store's read
// stamp, once the answer has been copied out: true when `found` was the
// key's one node and was erased in place (retired into `retired`, its value
// with it); false with nothing changed and nothing drawn.
template <bool Try, bool M>
bool erase_found_in_place(StampedTree<M>& t, const Key& key, VersionNode<M>& found,
                          RetiredVersions<M>& retired) noexcept {
  if (!may_commit_in_place(*t.clock)) return false;
  if (t.versions.count != t.live_count) {
    const KeyRun<M> run = key_run(t, key);
    if (run.first != &found || run.more) return false;
  }
  if (!publish_over<Try, true, M>(t, found, 0, true, nullptr, retired)) return false;
  drain_deferred_reclaims(t, 1, retired);
  return true;
}

}  // namespace vk::stamped_ordered_in_place

#endif
