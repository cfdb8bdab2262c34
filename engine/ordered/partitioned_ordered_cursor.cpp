// The partitioned cursors: one step template over a search policy per
// family (stamped: key groups with a version visible at the watermark;
// read_committed: chain heads with a live newest committed version), each
// filling one partition's run from where the run's mode and position say,
// walking on from there without a search from the root. The caller of a
// fill holds the partition's reader side.
#include "engine/ordered/partitioned_ordered_cursor.h"

#include <bit>

#include "engine/common/commit_clock.h"
#include "engine/common/host.h"
#include "engine/common/lock_word.h"
#include "engine/common/version_record.h"
#include "engine/ordered/avl_tree.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/cursor_fills.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

namespace {

template <bool M>
struct StampedSearch {
  using Store = PartitionedStampedTreeStore<M>;
  static constexpr bool is_map = M;

  // The watermark is read once per fill and judges every version it weighs.
  static Status fill(Store& s, unsigned q, PartitionCursorRun& run, const Key* stop, bool with_values) noexcept {
    return fill_run_from_versions<M>(run, s.partitions[q].versions, read_watermark(s.shared_clock), stop,
                                     with_values);
  }
};

template <bool M>
struct RcSearch {
  using Store = PartitionedMonotonicTreeStore<M>;
  static constexpr bool is_map = M;

  static Status fill(Store& s, unsigned q, PartitionCursorRun& run, const Key* stop, bool with_values) noexcept {
    return fill_run_from_chains<M>(run, s.partitions[q].chains, stop, with_values);
  }
};

template <class Search>
inline typename Search::Store& store_of(const PartitionCursor& c) noexcept {
  return *static_cast<typename Search::Store*>(c.store);
}

// Partition a's head comes before b's; an empty run comes after every other.
struct HeadBefore {
  const PartitionCursor& c;
  KeyLess less;
  bool operator()(unsigned a, unsigned b) const noexcept {
    const PartitionCursorRun& x = c.runs[a];
    const PartitionCursorRun& y = c.runs[b];
    if (!x.waiting()) return false;
    return !y.waiting() || key_less(less, x.head_key(), y.head_key());
  }
};

// Every due run filled, each under its own partition's reader side; then
// the tournament played: from scratch when it was not built, else again
// for the winner, the only run that can have been due. 12 or 140 leave the
// partitions not yet filled due.
template <class Search, bool Try>
Status fill_due_runs(PartitionCursor& c, bool with_values) noexcept {
  auto& s = store_of<Search>(c);
  const Key* stop = c.has_stop != 0 ? &c.stop : nullptr;
  while (c.due != 0) {
    const unsigned q = static_cast<unsigned>(std::countr_zero(c.due));
    {
      ReaderHold<Try> hold(partition_lock_word(s.locks, q));
      if (!hold.held()) return would_block_k;
      if (const Status st = Search::fill(s, q, c.runs[q], stop, with_values); st != success_k) return st;
    }
    if (!with_values) c.keys_only = 1;
    c.due &= ~(std::uint32_t{1} << q);
    if (c.tournament_built != 0) replay_partition_tournament(c.tournament, HeadBefore{c, s.less});
  }
  if (c.tournament_built == 0) {
    build_partition_tournament(c.tournament, HeadBefore{c, s.less});
    c.tournament_built = 1;
  }
  return success_k;
}

// A step that wants values after steps that took keys alone: every run
// still holding keys without values searches again from its head key.
inline void reseek_runs_for_values(PartitionCursor& c) noexcept {
  for (unsigned q = 0; q < partition_count; ++q) {
    PartitionCursorRun& run = c.runs[q];
    if (!run.waiting() || run.with_values != 0) continue;
    reseek_cursor_run_at_head(run);
    c.due |= std::uint32_t{1} << q;
    c.tournament_built = 0;
  }
  c.keys_only = 0;
}

template <class Search>
HandleResult cursor_open(void* h, const Key* start, const Key* stop) noexcept {
  PartitionCursor* c = new_handle_object<PartitionCursor>();
  if (c == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  c->store = h;
  Status st = success_k;
  for (PartitionCursorRun& run : c->runs) {
    if (start == nullptr || st != success_k) break;
    st = copy_construct_key(&run.position, *start);
    run.mode = cursor_at_position;
  }
  if (st == success_k && stop != nullptr) st = copy_construct_key(&c->stop, *stop);
  if (st == success_k) {
    c->has_stop = stop != nullptr ? 1 : 0;
    st = fill_due_runs<Search, false>(*c, Search::is_map);
  }
  if (st != success_k) {
    delete_handle_object(c);
    return HandleResult{nullptr, st};
  }
  return make_handle_result(c);
}

// With Try (the non-blocking form) every reader side is taken only if it is
// free at once; one that is not answers 140 before the outputs change. Runs
// filled before that keep what they took, as the next step would have made
// them.
template <class Search, bool Try>
BoolResult cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept {
  constexpr bool M = Search::is_map;
  PartitionCursor& c = *static_cast<PartitionCursor*>(cursor);
  if constexpr (!M) value_out = nullptr;
  const bool with_values = value_out != nullptr;
  if (with_values && c.keys_only != 0) reseek_runs_for_values(c);
  if (c.due != 0) {
    if (const Status st = fill_due_runs<Search, Try>(c, with_values); st != success_k) return BoolResult{0, st};
  }
  const unsigned w = c.tournament.node[0];
  PartitionCursorRun& run = c.runs[w];
  if (!run.waiting()) return BoolResult{1, success_k};
  if (const Status st = hand_out_cursor_entry(run, key_out, value_out); st != success_k) return BoolResult{0, st};
  if (!run.waiting() && run.ended == 0) {
    c.due |= std::uint32_t{1} << w;  // played again once filled
  } else {
    replay_partition_tournament(c.tournament, HeadBefore{c, store_of<Search>(c).less});
  }
  return BoolResult{0, success_k};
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

int sorted_partitioned_cursor_traverse(void* cursor, VisitFn visit, void* arg) noexcept {
  if (cursor == nullptr) return 0;
  for (const PartitionCursorRun& run : static_cast<const PartitionCursor*>(cursor)->runs) {
    const int r = traverse_cursor_run(run, visit, arg);
    if (r != 0) return r;
  }
  return 0;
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
