// LockedCursor: the cursor of a locked ordered store, and the step context
// its item emitters fill; and what every ordered cursor step (locked and
// partitioned) does with its outputs.
//
// A step finds, under the store's reader lock, the next entry that counts
// and hands it to the family's emitter, which decides whether it lies before
// the stop key, moves the position past it and copies it out. The position
// moves only once the copy into it has succeeded, so a step that answers 12
// leaves the cursor where it was and the next step yields the same key. The
// non-blocking step, which takes the reader lock only if it is free at once,
// answers 140 before it touches anything, with the same effect.
//
// Outputs: every cursor_next and try_cursor_next takes key_out and value_out
// as live records the caller owns (a fresh one is the int 0), never as raw
// storage. key_out is always given; value_out is null for sets and for a
// map stepped for its keys alone. A step that yields an entry assigns the
// entry's copies into them; what they held before is destroyed once the
// step has left every store lock (it may be a held object). Any other
// answer leaves them as they were.
//
// Thread-safety: a cursor belongs to one caller at a time; the step holds
// the store's reader lock while the emitter runs.
#ifndef VELLUMKEEP_ENGINE_ORDERED_LOCKED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_LOCKED_CURSOR_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/ownership.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/common/version_record.h"

namespace vk {

inline constexpr std::uint8_t locked_cursor_open = 0;
inline constexpr std::uint8_t locked_cursor_exhausted = 1;

// Where a step begins: the least key, the least key not below `position`,
// the least key above it.
inline constexpr std::uint8_t cursor_from_first = 0;
inline constexpr std::uint8_t cursor_at_position = 1;
inline constexpr std::uint8_t cursor_after_position = 2;

struct LockedCursor {
  // The store walked (its family's store type); its less function orders keys.
  void* store = nullptr;
  // The start key at first; afterwards the last key emitted.
  Key position = default_construct_key();
  Key stop = default_construct_key();
  std::uint8_t has_start = 0;
  std::uint8_t has_stop = 0;
  std::uint8_t state = locked_cursor_open;
  std::uint8_t mode = cursor_from_first;
};

// --- an entry's copies ----------------------------------------------------------

// The copies an emitted entry needs (the key out, the value out, the new
// position), made before anything of the cursor or the outputs changes.
// Once handed out it holds what the outputs and the position held before.
// A step makes it before it takes a lock, so whatever it holds is destroyed
// after the step has left them all.
struct CursorEntryCopies {
  Key key = default_construct_key();
  Value value = default_construct_value();
  Key position = default_construct_key();

  CursorEntryCopies() noexcept = default;
  ~CursorEntryCopies() {
    destroy_key(position);
    destroy_value(value);
    destroy_key(key);
  }
  CursorEntryCopies(const CursorEntryCopies&) = delete;
  CursorEntryCopies& operator=(const CursorEntryCopies&) = delete;
};

// Copies of e's key (out and position) and, in maps with_value, its value
// into a fresh `into`: 0, or 12 with the outputs and the cursor untouched
// (what was copied stays in `into` for its destructor).
template <bool M>
Status copy_cursor_entry(const VersionEntry<M>& e, bool with_value, CursorEntryCopies& into) noexcept {
  if (copy_construct_key(&into.key, e.key) != success_k) return out_of_memory_heap_k;
  if (copy_construct_key(&into.position, e.key) != success_k) return out_of_memory_heap_k;
  if constexpr (M) {
    if (with_value && copy_construct_value(&into.value, e.value) != success_k) return out_of_memory_heap_k;
  }
  return success_k;
}

// The outputs and the position take their copies; what they held goes
// into `copies`. Nothing here can fail or destroys anything.
inline void hand_out_cursor_entry(CursorEntryCopies& copies, Key* key_out, Value* value_out,
                                  Key& position) noexcept {
  swap_keys(*key_out, copies.key);
  if (value_out != nullptr) swap_values(*value_out, copies.value);
  swap_keys(position, copies.position);
}

// --- the locked step's context ---------------------------------------------------

// What one step hands its emitter: found 0 on entry (1 once an entry was
// emitted), and the step's output, done 1 on entry.
struct CursorStepOutput {
  Status status = success_k;
  std::uint8_t done = 1;
  Key* key_out = nullptr;
  Value* value_out = nullptr;  // null for sets
};

// Made by the step before it takes the store's reader lock (so `copies` is
// destroyed after the lock is left); one step's, never copied.
struct CursorStep {
  LockedCursor* cursor;
  std::uint8_t found = 0;
  CursorStepOutput out{};
  CursorEntryCopies copies{};
};

// The locked families' emitter over a version that counts: a key not below
// the stop key leaves found 0, status 0 and done 1 (the step marks the
// cursor exhausted); a failed copy answers status 12 with found 0 and done
// 1, the position and the outputs untouched (the step answers 12 and leaves
// the cursor open, so the next step yields the same key); otherwise found
// 1, status 0, done 0, and the cursor goes on after the key.
template <bool M>
void cursor_emit_entry(CursorStep& step, KeyLess less, const VersionEntry<M>& e) noexcept {
  LockedCursor& c = *step.cursor;
  if (c.has_stop != 0 && !less(e.key, c.stop)) return;
  if (copy_cursor_entry<M>(e, step.out.value_out != nullptr, step.copies) != success_k) {
    step.out.status = out_of_memory_heap_k;
    return;
  }
  hand_out_cursor_entry(step.copies, step.out.key_out, step.out.value_out, c.position);
  step.found = 1;
  step.out.status = success_k;
  step.out.done = 0;
}

}  // namespace vk

#endif
