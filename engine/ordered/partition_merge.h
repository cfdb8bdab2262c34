// Merges across the sixteen partitions of a partitioned ordered store: each
// partition offers its next key in a merge slot, the least offer wins, the
// winning key is handed on, and only the winning partition is advanced, so
// keys come out in strictly ascending order over the whole store.
//
//   MergeSlots, MergeSlotRef        one candidate key per partition, and what
//                                   a fill writes through
//   pick_least_partition            the least present slot (lower partition
//                                   on equal keys, which cannot occur)
//   PartitionTournament             the least of sixteen offers kept
//                                   between picks (the partitioned cursor)
//   fill_merge_slot                 a copy of a key into one slot
//   StampedMergeView<M, Ser>        a stamped participant's merged view per
//                                   partition (pending writes over the
//                                   versions visible at its snapshot); Ser
//                                   records windows and point reads
//   RcMergeView<M>                  a read_committed participant's merged
//                                   view (pending writes over the newest
//                                   committed chain versions)
//   seed_partition_slot, advance_partition_slot, merge_partitions
//                                   the loop: seed every slot from a start
//                                   key (or each partition's first key),
//                                   pick, stop test, emit, advance
//
// Read recording of a Ser view, per partition: its windows follow one
// another without overlap from the start key (or the open start) up to the
// key it holds in its slot when the merge ends, which a point read covers,
// or to the open end when the partition ran out of keys; an emitted key is
// noted as a point read before it is handed on. A partition seeded from its
// first key that has none is marked wholly read.
//
// Failure: a recording that runs out of memory degrades that partition's
// read set (the participant will fail validation) and the merge goes on;
// its 12 is kept in MergeOutcome::recorded. A slot copy that fails stops
// the merge at once with 12 in MergeOutcome::stopped: a partition's keys
// are never silently left out of a result. The emitter's own failure
// travels in its sink.
//
// Thread-safety: the merge takes no lock. Its caller holds the reader side
// of all sixteen partitions from the first seed to the last advance, so no
// partition tree changes during the merge. The participant belongs to the
// calling thread. MergeSlots lives on the caller's stack (or in a cursor).
#ifndef VELLUMKEEP_ENGINE_ORDERED_PARTITION_MERGE_H
#define VELLUMKEEP_ENGINE_ORDERED_PARTITION_MERGE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/partitions.h"
#include "engine/common/status.h"
#include "engine/common/version_record.h"
#include "engine/ordered/monotonic_ordered_partitioned.h"
#include "engine/ordered/monotonic_ordered_ranges.h"
#include "engine/ordered/stamped_merged_view.h"
#include "engine/ordered/stamped_ordered_participant.h"

namespace vk {

// Slot p holds partition p's candidate (a copy owned by the slots) when its
// presence byte is 1. Empty slots hold the integer key 0.
struct MergeSlots {
  Key slot_keys[partition_count];
  std::uint8_t presence[partition_count];

  MergeSlots() noexcept {
    for (unsigned p = 0; p < partition_count; ++p) {
      slot_keys[p] = default_construct_key();
      presence[p] = 0;
    }
  }
  ~MergeSlots() {
    for (unsigned p = partition_count; p-- > 0;) destroy_key(slot_keys[p]);
  }
  MergeSlots(const MergeSlots&) = delete;
  MergeSlots& operator=(const MergeSlots&) = delete;
};

struct MergeSlotRef {
  Key* slot_keys;
  const std::uint64_t& index;
  std::uint8_t* presence;
};

inline MergeSlotRef make_merge_slot_ref(MergeSlots& slots, const std::uint64_t& index) noexcept {
  return MergeSlotRef{slots.slot_keys, index, slots.presence};
}

struct MergePick {
  std::uint8_t found;
  std::uint64_t index;
};

// The present slot with the least key; a later slot wins only when strictly
// less, so on equal keys the lower partition does.
inline MergePick pick_least_partition(const MergeSlots& slots, KeyLess less) noexcept {
  MergePick best{0, 0};
  for (unsigned p = 0; p < partition_count; ++p) {
    if (slots.presence[p] == 0) continue;
    if (best.found == 0 || less(slots.slot_keys[p], slots.slot_keys[best.index])) best = MergePick{1, p};
  }
  return best;
}

// A copy of key into slot ref.index, presence 1: 0, or 12 with the slot
// as it was (the copy is made before the slot is touched).
inline Status fill_merge_slot(MergeSlotRef ref, const Key& key) noexcept {
  Key copy;
  if (copy_construct_key(&copy, key) != success_k) return out_of_memory_heap_k;
  move_assign_key(ref.slot_keys[ref.index], copy);
  ref.presence[ref.index] = 1;
  return success_k;
}

// --- a tournament over the partitions' offers --------------------------------------------

// Which of sixteen offers comes first, kept between picks (a loser tree): a
// new offer from the winning partition is placed with four comparisons, not
// fifteen. node[0] is the winning partition, node[1..15] the loser of each
// inner match; partition p is leaf p + 16. beats(a, b): partition a's offer
// comes before b's (an empty offer comes after every other).
struct PartitionTournament {
  std::uint8_t node[partition_count];
};

template <class Beats>
void build_partition_tournament(PartitionTournament& t, Beats&& beats) noexcept {
  std::uint8_t winner[2 * partition_count];
  for (unsigned p = 0; p < partition_count; ++p) winner[partition_count + p] = static_cast<std::uint8_t>(p);
  for (unsigned n = partition_count - 1; n >= 1; --n) {
    std::uint8_t a = winner[2 * n], b = winner[2 * n + 1];
    if (beats(b, a)) {
      const std::uint8_t swap = a;
      a = b;
      b = swap;
    }
    winner[n] = a;
    t.node[n] = b;
  }
  t.node[0] = winner[1];
}

// After the winner's offer changed: its matches played again up the tree.
template <class Beats>
void replay_partition_tournament(PartitionTournament& t, Beats&& beats) noexcept {
  std::uint8_t w = t.node[0];
  for (unsigned n = (partition_count + w) / 2; n >= 1; n /= 2) {
    if (beats(t.node[n], w)) {
      const std::uint8_t loser = w;
      w = t.node[n];
      t.node[n] = loser;
    }
  }
  t.node[0] = w;
}

// First non-zero wins.
inline void fold_status(Status& into, Status s) noexcept {
  if (into == success_k) into = s;
}

// --- per-partition views ---------------------------------------------------------------

// A stamped participant's partitions. next_live answers the partition's
// first live key at or after *bound (after: strictly after; null bound:
// its first key), or null.
template <bool M, bool Ser>
struct StampedMergeView {
  PartitionedSortedParticipantState<M>& p;

  KeyLess less() const noexcept { return p.store->less; }

  const VersionEntry<M>* next_live(unsigned q, const Key* bound, bool after) const noexcept {
    const VersionEntry<M>* found = nullptr;
    const KeyLess l = less();
    for_each_live_key_stamped<M>(p.slots[q], bound, nullptr, [&](const VersionNode<M>& v) {
      if (after && !l(*bound, v.key)) return true;
      found = &v;
      return false;
    });
    return found;
  }
  const VersionEntry<M>* lookup(unsigned q, const Key& k) const noexcept {
    return sorted_participant_lookup(p.slots[q], k);
  }
  // What the step from lower (null: the open start) found: the window up
  // to it and a point read of it, or with nothing found the window to the
  // open end (from the open start: the partition wholly read).
  Status note_found(unsigned q, const Key* lower, const Key& found) noexcept {
    if constexpr (!Ser) {
      return success_k;
    } else {
      Status st = note_read_window(p.slots[q], lower, &found);
      fold_status(st, note_read_key(p.slots[q], found));
      return st;
    }
  }
  Status note_none(unsigned q, const Key* lower) noexcept {
    if constexpr (!Ser) {
      return success_k;
    } else {
      return record_read_window(p.slots[q], lower, nullptr);
    }
  }
  Status note_emit(unsigned q, const Key& k) noexcept {
    if constexpr (!Ser) {
      return success_k;
    } else {
      return note_read_key(p.slots[q], k);
    }
  }
};

// A read_committed participant's partitions; nothing is recorded.
template <bool M>
struct RcMergeView {
  PartitionedMonotonicTreeParticipantState<M>& p;

  KeyLess less() const noexcept { return p.store->less; }

  const VersionEntry<M>* next_live(unsigned q, const Key* bound, bool after) const noexcept {
    const VersionEntry<M>* found = nullptr;
    const KeyLess l = less();
    for_each_live_key_monotonic<M>(p.slots[q], bound, nullptr, [&](const Key& k, const VersionEntry<M>& v) {
      if (after && !l(*bound, k)) return true;
      found = &v;
      return false;
    });
    return found;
  }
  const VersionEntry<M>* lookup(unsigned q, const Key& k) const noexcept {
    return live_version_monotonic(p.slots[q], k);
  }
  Status note_found(unsigned, const Key*, const Key&) noexcept { return success_k; }
  Status note_none(unsigned, const Key*) noexcept { return success_k; }
  Status note_emit(unsigned, const Key&) noexcept { return success_k; }
};

// --- the merge loop ----------------------------------------------------------------------

struct MergeOutcome {
  // First failed recording (the merge went on).
  Status recorded = success_k;
  // A slot copy failed and ended the merge.
  Status stopped = success_k;
};

// Partition q's first live key at or after *start (null: its first key)
// into slot q, recorded as the view asks. False when the slot copy failed.
template <class View>
bool seed_partition_slot(View& view, unsigned q, const Key* start, MergeSlots& slots,
                         MergeOutcome& out) noexcept {
  const std::uint64_t index = q;
  const auto* node = view.next_live(q, start, false);
  if (node == nullptr) {
    fold_status(out.recorded, view.note_none(q, start));
    return true;
  }
  fold_status(out.recorded, view.note_found(q, start, node->key));
  if (fill_merge_slot(make_merge_slot_ref(slots, index), node->key) != success_k) {
    fold_status(out.stopped, out_of_memory_heap_k);
    return false;
  }
  return true;
}

// Partition q's first live key after `after` into slot q (left empty when
// there is none). False when the slot copy failed.
template <class View>
bool advance_partition_slot(View& view, unsigned q, const Key& after, MergeSlots& slots,
                            MergeOutcome& out) noexcept {
  const std::uint64_t index = q;
  slots.presence[q] = 0;
  const auto* node = view.next_live(q, &after, true);
  if (node == nullptr) {
    fold_status(out.recorded, view.note_none(q, &after));
    return true;
  }
  fold_status(out.recorded, view.note_found(q, &after, node->key));
  if (fill_merge_slot(make_merge_slot_ref(slots, index), node->key) != success_k) {
    fold_status(out.stopped, out_of_memory_heap_k);
    return false;
  }
  return true;
}

// The live keys of [start, stop) over all sixteen partitions, ascending:
// emit(q, version) for each (the version the view sees for the key),
// until it answers nonzero. The stop key bounds only what is emitted; the
// seeds and advances record as if the window were open above.
template <class View, class Emit>
MergeOutcome merge_partitions(View& view, const Key* start, const Key* stop, Emit&& emit) noexcept {
  MergeOutcome out;
  MergeSlots slots;
  const KeyLess less = view.less();
  for (unsigned q = 0; q < partition_count; ++q) {
    if (!seed_partition_slot(view, q, start, slots, out)) return out;
  }
  for (;;) {
    const MergePick pick = pick_least_partition(slots, less);
    if (pick.found == 0) return out;
    const unsigned q = static_cast<unsigned>(pick.index);
    Key& k = slots.slot_keys[q];
    if (stop != nullptr && !less(k, *stop)) return out;
    fold_status(out.recorded, view.note_emit(q, k));
    const auto* node = view.lookup(q, k);
    if (node != nullptr && emit(q, *node) != 0) return out;
    // The slot's key is the advance's lower bound: move it out first.
    Key local;
    move_construct_key(&local, k);
    k = default_construct_key();
    slots.presence[q] = 0;
    const bool ok = advance_partition_slot(view, q, local, slots, out);
    destroy_key(local);
    if (!ok) return out;
  }
}

}  // namespace vk

#endif
