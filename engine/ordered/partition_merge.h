// Merges across the sixteen partitions of a partitioned ordered store: each
// partition keeps a live walk of its view, seeded by one bound search (the
// sixteen descents interleaved, avl_multi_search.h) and then stepped in key
// order; the least walk's key wins and is handed on, and only the winning
// walk steps, so keys come out in strictly ascending order over the whole
// store without a search per key.
//
//   PartitionTournament             the least of sixteen offers kept
//                                   between picks (the merge and the
//                                   partitioned cursor)
//   StampedMergeView<M, Ser>        a stamped participant's merged view per
//                                   partition (pending writes over the
//                                   versions visible at its snapshot); Ser
//                                   records windows and point reads
//   RcMergeView<M>                  a read_committed participant's merged
//                                   view (pending writes over the newest
//                                   committed chain versions)
//   merge_partitions                the loop: seed every walk from a start
//                                   key (or each partition's first key),
//                                   pick, stop test, emit, step the winner
//
// Read recording of a Ser view, per partition: its windows follow one
// another without overlap from the start key (or the open start) up to the
// key its walk stands on when the merge ends, which a point read covers,
// or to the open end when the partition ran out of keys; an emitted key is
// noted as a point read before it is handed on. A partition seeded from its
// first key that has none is marked wholly read.
//
// Failure: a recording that runs out of memory degrades that partition's
// read set (the participant will fail validation) and the merge goes on;
// its 12 is kept in MergeOutcome::recorded. The merge itself allocates
// nothing. The emitter's own failure travels in its sink.
//
// Thread-safety: the merge takes no lock. Its caller holds the reader side
// of all sixteen partitions from the first seed to the last step, so no
// partition tree changes during the merge and the walks, which point into
// the trees, stay valid. The participant belongs to the calling thread.
#ifndef VELLUMKEEP_ENGINE_ORDERED_PARTITION_MERGE_H
#define VELLUMKEEP_ENGINE_ORDERED_PARTITION_MERGE_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/partitions.h"
#include "engine/common/status.h"
#include "engine/common/version_record.h"
#include "engine/ordered/avl_multi_search.h"
#include "engine/ordered/monotonic_ordered_partitioned.h"
#include "engine/ordered/monotonic_ordered_ranges.h"
#include "engine/ordered/stamped_merged_view.h"
#include "engine/ordered/stamped_ordered_participant.h"

namespace vk {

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
// Which side wins a match is a coin toss to the branch predictor when keys
// are spread evenly over the partitions, so the outcome selects rather than
// branches.
template <class Beats>
void replay_partition_tournament(PartitionTournament& t, Beats&& beats) noexcept {
  unsigned w = t.node[0];
  for (unsigned n = (partition_count + w) / 2; n >= 1; n /= 2) {
    const unsigned held = t.node[n];
    const unsigned swap = (held ^ w) & (0u - static_cast<unsigned>(beats(held, w)));
    t.node[n] = static_cast<std::uint8_t>(held ^ swap);
    w ^= swap;
  }
  t.node[0] = static_cast<std::uint8_t>(w);
}

// First non-zero wins.
inline void fold_status(Status& into, Status s) noexcept {
  if (into == success_k) into = s;
}

// --- per-partition views ---------------------------------------------------------------

// A stamped participant's partitions. A walk's live version is the one the
// view sees for its key.
template <bool M, bool Ser>
struct StampedMergeView {
  PartitionedSortedParticipantState<M>& p;
  using Walk = StampedLiveWalk<M>;

  KeyLess less() const noexcept { return p.store->less; }

  using Node = VersionNode<M>;
  Node* root(unsigned q) const noexcept { return p.slots[q].tree->versions.root; }
  void seek_from(Walk& w, unsigned q, const Key* start, Node* first) const noexcept {
    stamped_walk_seek_from<M>(w, p.slots[q], start, first, nullptr);
    stamped_walk_ask_ahead<M>(w);
  }
  static void next(Walk& w) noexcept {
    stamped_walk_next<M>(w);
    stamped_walk_ask_ahead<M>(w);
  }
  static const VersionEntry<M>* live(const Walk& w) noexcept { return w.live; }
  static const Key& key(const Walk& w) noexcept { return w.live->key; }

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
  using Walk = MonotonicLiveWalk<M>;

  KeyLess less() const noexcept { return p.store->less; }

  using Node = ChainHead<M>;
  Node* root(unsigned q) const noexcept { return p.slots[q].store->chains.root; }
  void seek_from(Walk& w, unsigned q, const Key* start, Node* first) const noexcept {
    monotonic_walk_seek_from<M>(w, p.slots[q], start, first, nullptr);
    monotonic_walk_ask_ahead<M>(w);
  }
  static void next(Walk& w) noexcept {
    monotonic_walk_next<M>(w);
    monotonic_walk_ask_ahead<M>(w);
  }
  static const VersionEntry<M>* live(const Walk& w) noexcept { return w.live; }
  static const Key& key(const Walk& w) noexcept { return *w.key; }

  Status note_found(unsigned, const Key*, const Key&) noexcept { return success_k; }
  Status note_none(unsigned, const Key*) noexcept { return success_k; }
  Status note_emit(unsigned, const Key&) noexcept { return success_k; }
};

// --- the merge loop ----------------------------------------------------------------------

struct MergeOutcome {
  // First failed recording (the merge went on).
  Status recorded = success_k;
};

namespace partition_merge_detail {

// Records where partition q's walk stands after a seed or step from lower.
template <class View>
void note_position(View& view, const typename View::Walk& w, unsigned q, const Key* lower,
                   MergeOutcome& out) noexcept {
  if (View::live(w) == nullptr) {
    fold_status(out.recorded, view.note_none(q, lower));
  } else {
    fold_status(out.recorded, view.note_found(q, lower, View::key(w)));
  }
}

}  // namespace partition_merge_detail

// The live keys of [start, stop) over all sixteen partitions, ascending:
// emit(q, version) for each (the version the view sees for the key),
// until it answers nonzero. The stop key bounds only what is emitted; the
// seeds and steps record as if the window were open above, so a walk may
// stand on a key beyond the stop when the merge ends.
template <class View, class Emit>
MergeOutcome merge_partitions(View& view, const Key* start, const Key* stop, Emit&& emit) noexcept {
  using partition_merge_detail::note_position;
  MergeOutcome out;
  typename View::Walk walks[partition_count];
  const KeyLess less = view.less();
  {
    typename View::Node* roots[partition_count];
    typename View::Node* first[partition_count];
    for (unsigned q = 0; q < partition_count; ++q) roots[q] = view.root(q);
    avl_lower_bounds_interleaved(roots, start, less, first);
    for (unsigned q = 0; q < partition_count; ++q) {
      view.seek_from(walks[q], q, start, first[q]);
      note_position(view, walks[q], q, start, out);
    }
  }
  // An ended walk comes after every other.
  const auto beats = [&walks, less](unsigned a, unsigned b) noexcept {
    if (View::live(walks[a]) == nullptr) return false;
    return View::live(walks[b]) == nullptr || key_less(less, View::key(walks[a]), View::key(walks[b]));
  };
  PartitionTournament t;
  build_partition_tournament(t, beats);
  for (;;) {
    const unsigned q = t.node[0];
    typename View::Walk& w = walks[q];
    if (View::live(w) == nullptr) return out;
    // The key lives in its tree node, so it outlasts the walk's step.
    const Key& k = View::key(w);
    if (stop != nullptr && !key_less(less, k, *stop)) return out;
    fold_status(out.recorded, view.note_emit(q, k));
    if (emit(q, *View::live(w)) != 0) return out;
    View::next(w);
    note_position(view, w, q, &k, out);
    replay_partition_tournament(t, beats);
  }
}

}  // namespace vk

#endif
