// PartitionCursor: the cursor of a 'partitioned' ordered store (records 17,
// 18, 21, 24, 27, 30 stamped; 25, 28 read_committed), and its slots
// cursor_open, cursor_close, cursor_next and try_cursor_next.
//
// The cursor walks [start, stop) in ascending key order, holding no lock,
// snapshot or registration between steps. Each partition has its own run
// (cursor_buffer.h): the next few of its keys, fetched under that one
// partition's reader side, with the position its next fill searches after.
// A tournament over the runs' head entries (partition_merge.h) picks the
// least; a step hands it out and plays the winner's next head again. Only
// when a partition's run is empty, and its last fill did not meet the end
// of the window, does the next step fill it again, before it picks.
//
// Presence: stamped, the key's version visible at the clock's watermark
// read at that fill is not an erase marker; read_committed, its newest
// committed chain version exists and is not one.
//
// What a walk sees: produced keys are strictly ascending and never at or
// below the start; a key present for the whole walk inside the window is
// produced, once. A key written or erased while the walk runs may or may
// not be seen: a partition is looked at only when its run is filled, and a
// partition whose fill met the end of the window is not looked at again.
// Once every run is ended and empty the cursor answers no entry for ever.
//
// Failure: a fill whose first copy fails, and the copy of a run's position
// when its last entry is handed out, answer 12 with the cursor so that the
// next step yields the same key; a fill that fails part-way keeps what it
// copied first. A partition whose fill failed is filled again by the next
// step; it never counts as an ended one.
//
// The non-blocking step (try_cursor_next) answers 140 at the first reader
// side it cannot take at once, before the outputs change; runs it filled
// before that keep what they took, and the next step yields the same key.
//
// Thread-safety: a cursor belongs to one caller at a time (the Python
// cursor's lock serialises its steps). Open and a step take one partition's
// reader side at a time, never two together and never the clock's lock; the
// non-blocking step takes each only if it is free at once. cursor_open and
// cursor_close run with the interpreter lock held (the handle comes from
// the interpreter's allocator, and close releases buffered held objects);
// close pins the store's guard while it frees the cursor.
#ifndef VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_CURSOR_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/common/value.h"
#include "engine/ordered/cursor_buffer.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/partition_merge.h"

namespace vk {

// Smaller than a locked cursor's run: sixteen of them fill at open.
using PartitionCursorRun = CursorRun<32, 2>;

struct PartitionCursor {
  // PartitionedStampedTreeStore or PartitionedMonotonicTreeStore; not owned.
  void* store = nullptr;
  PartitionCursorRun runs[partition_count];
  PartitionTournament tournament;
  // Partitions whose run must be filled before the next pick (all at open).
  std::uint32_t due = static_cast<std::uint32_t>(all_partitions_mask);
  // 0 until the tournament is played over filled runs; a re-seek of every
  // run clears it again.
  std::uint8_t tournament_built = 0;
  // 1 while some run may hold keys without values (the last fills ran for
  // keys alone).
  std::uint8_t keys_only = 0;
  Key stop = default_construct_key();
  std::uint8_t has_stop = 0;

  PartitionCursor() noexcept {}
  ~PartitionCursor() { destroy_key(stop); }
  PartitionCursor(const PartitionCursor&) = delete;
  PartitionCursor& operator=(const PartitionCursor&) = delete;
};

// Status 0 with the handle, or 12 with no cursor. Fills all sixteen runs,
// one partition's reader side at a time, 0 to 15.
HandleResult sorted_set_stamped_partitioned_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
HandleResult sorted_map_stamped_partitioned_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
HandleResult rc_sorted_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
HandleResult rc_sorted_map_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
// All eight records; null: nothing.
void sorted_partitioned_cursor_close(OperationGuard* g, void* cursor) noexcept;
// The collector's walk of a partitioned cursor (ops_record.h); all eight
// records.
int sorted_partitioned_cursor_traverse(void* cursor, VisitFn visit, void* arg) noexcept;
// {0, 0} with the entry copied out (a map's value too when value_out is
// given); {1, 0} for no entry; {0, 12} with nothing changed. key_out and
// value_out are live records, replaced by an entry (locked_cursor.h).
BoolResult sorted_set_stamped_partitioned_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult sorted_map_stamped_partitioned_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult rc_sorted_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult rc_sorted_map_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
// The non-blocking steps (ops_record.h): as above, or {0, 140} with the
// position and the outputs as they were when a partition's reader side the
// step needs is not free at once.
BoolResult sorted_set_stamped_partitioned_try_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult sorted_map_stamped_partitioned_try_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult rc_sorted_try_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;
BoolResult rc_sorted_map_try_cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept;

}  // namespace vk

#endif
