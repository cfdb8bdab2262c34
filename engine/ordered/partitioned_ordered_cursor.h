// PartitionCursor: the cursor of a 'partitioned' ordered store (records 17,
// 18, 21, 24, 27, 30 stamped; 25, 28 read_committed), and its slots
// cursor_open, cursor_close, cursor_next and try_cursor_next.
//
// The cursor walks [start, stop) in ascending key order, one key per step,
// holding no lock, snapshot or registration between steps. It merges the
// sixteen partitions: merge slot p keeps the next key partition p offered
// after the position, and counter_seen[p] the partition's write counter as
// it was when that slot was filled. A step reloads the partitions whose
// counter moved, picks the least slot, checks that key again under that one
// partition's reader side (a stale slot moves to the partition's next
// present key and the pick is made again), produces it and moves that slot
// past it.
//
// Presence: stamped, the key's version visible at the clock's watermark
// read at that moment is not an erase marker; read_committed, its newest
// committed chain version exists and is not one.
//
// What a walk sees: produced keys are strictly ascending and never at or
// below the position; a key present for the whole walk inside the window is
// produced; a key made present in partition p above the position is
// produced only when p's write counter moved since p's slot was filled.
// Once every slot is empty the cursor is drained and answers no entry for
// ever (a key added later is not produced), unlike a locked cursor, which
// looks at the store again on every step.
//
// Failure: every copy a step needs (the key and value out, the new
// position, the slot's next key) is made before anything of the cursor or
// the outputs changes, so 12 leaves the cursor where it was and the next
// step yields the same key. A slot reload whose copy fails answers 12 and
// leaves that slot marked for reload; it never counts as an emptied
// partition.
//
// The non-blocking step (try_cursor_next) answers 140 at the first reader
// side it cannot take at once, before the position or the outputs change;
// slots it reloaded before that keep what they took, as after any step, and
// the next step yields the same key.
//
// Thread-safety: a cursor belongs to one caller at a time (the Python
// cursor's lock serialises its steps). Open and a step take one partition's
// reader side at a time, never two together and never the clock's lock; the
// non-blocking step takes each only if it is free at once. Write counters are loaded with acquire order before the partition's
// reader side is taken or while it is held, so counter_seen never claims
// more than its slot reflects. cursor_open and cursor_close run with the
// interpreter lock held (the handle comes from the interpreter's
// allocator); close pins the store's guard while it frees the cursor.
#ifndef VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_PARTITIONED_ORDERED_CURSOR_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/partitions.h"
#include "engine/common/results.h"
#include "engine/common/value.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/partition_merge.h"

namespace vk {

struct PartitionCursor {
  // PartitionedStampedTreeStore or PartitionedMonotonicTreeStore; not owned.
  void* store = nullptr;
  MergeSlots merge_slots;
  std::uint64_t counter_seen[partition_count] = {};
  // The start key at open (integer 0 without one); afterwards the last key
  // produced.
  Key position = default_construct_key();
  // cursor_from_first, cursor_at_position or cursor_after_position
  // (locked_cursor.h): where a slot reload searches from.
  std::uint8_t mode = cursor_from_first;
  Key stop = default_construct_key();
  std::uint8_t has_stop = 0;
  // 1 once a step met the stop bound; never cleared.
  std::uint8_t exhausted = 0;

  PartitionCursor() noexcept = default;
  ~PartitionCursor() {
    destroy_key(stop);
    destroy_key(position);
  }
  PartitionCursor(const PartitionCursor&) = delete;
  PartitionCursor& operator=(const PartitionCursor&) = delete;
};

// A counter_seen value no partition counter reaches: the slot must be
// reloaded on the next step.
inline constexpr std::uint64_t partition_cursor_reload = ~std::uint64_t{0};

// Status 0 with the handle, or 12 with no cursor. Fills all sixteen slots,
// one partition's reader side at a time, 0 to 15.
HandleResult sorted_set_stamped_partitioned_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
HandleResult sorted_map_stamped_partitioned_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
HandleResult rc_sorted_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
HandleResult rc_sorted_map_cursor_open(void* h, const Key* start, const Key* stop) noexcept;
// All eight records; null: nothing.
void sorted_partitioned_cursor_close(OperationGuard* g, void* cursor) noexcept;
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
