// LockedCursor: the cursor of a locked ordered store, and the step context
// its item emitters fill.
//
// A step finds, under the store's reader lock, the next entry that counts
// and hands it to the family's emitter, which decides whether it lies before
// the stop key, moves the position past it and copies it out. The position
// moves only once the copy into it has succeeded, so a step that answers 12
// leaves the cursor where it was and the next step yields the same key. The
// non-blocking step, which takes the reader lock only if it is free at once,
// answers 140 before it touches anything, with the same effect.
//
// Thread-safety: a cursor belongs to one caller at a time; the step holds
// the store's reader lock while the emitter runs.
#ifndef VELLUMKEEP_ENGINE_ORDERED_LOCKED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_LOCKED_CURSOR_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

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

// What one step hands its emitter: found 0 on entry (1 once an entry was
// emitted), and the step's output, done 1 on entry.
struct CursorStepOutput {
  Status status = success_k;
  std::uint8_t done = 1;
  Key* key_out = nullptr;
  Value* value_out = nullptr;  // null for sets
};

struct CursorStep {
  LockedCursor* cursor;
  std::uint8_t found = 0;
  CursorStepOutput out;
};

}  // namespace vk

#endif
