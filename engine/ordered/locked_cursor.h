// LockedCursor: the cursor of a locked ordered store, and the step both
// locked families (stamped and monotonic) share; also what every ordered
// cursor step (locked and partitioned) does with its outputs.
//
// A step hands out the next entry of the cursor's run (cursor_buffer.h).
// Only when the run is empty does it take the store's reader lock, once, and
// fill the run with the next few dozen entries that count, up to the stop
// key; the family's fill decides what counts (stamped: a key group with a
// version visible at the watermark read under that hold; monotonic: a chain
// head with a live committed version). The non-blocking step takes the
// reader lock only if it is free at once and otherwise answers 140 before
// it changes anything.
//
// What a walk sees: keys come out strictly ascending, each at most once,
// and a key present in the window for the whole walk comes out. The store
// is looked at only when a fill runs, so a key written or erased while the
// walk runs may or may not be seen: an entry handed out from the run is
// what the store held at that fill. Once a fill met the end of the window
// the walk ends after what it fetched (a key added later above it is not
// produced).
//
// Failure: a step that answers 12 (a fill whose first copy failed, or the
// copy of the position) leaves the cursor so that the next step yields the
// same key; a fill whose copy fails part-way keeps what it copied first.
//
// Outputs: every cursor_next and try_cursor_next takes key_out and value_out
// as live records the caller owns (a fresh one is the int 0), never as raw
// storage. key_out is always given; value_out is null for sets and for a
// map stepped for its keys alone. A step that yields an entry assigns the
// entry into them; what they held before is destroyed once the step has
// left every store lock (it may be a held object). Any other answer leaves
// them as they were.
//
// Thread-safety: a cursor belongs to one caller at a time; a fill holds the
// store's reader lock, a hand-out holds none.
#ifndef VELLUMKEEP_ENGINE_ORDERED_LOCKED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_LOCKED_CURSOR_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/cursor_buffer.h"

namespace vk {

inline constexpr std::uint8_t locked_cursor_open = 0;
inline constexpr std::uint8_t locked_cursor_exhausted = 1;

// One lock hold per fill, so a run this size makes the lock and the search
// from the root a small share of a key's cost.
using LockedCursorRun = CursorRun<64, 8>;

struct LockedCursor {
  // The store walked (its family's store type); its less function orders keys.
  void* store = nullptr;
  LockedCursorRun run;
  Key stop = default_construct_key();
  std::uint8_t has_stop = 0;
  std::uint8_t state = locked_cursor_open;

  LockedCursor() noexcept {}
  ~LockedCursor() { destroy_key(stop); }
  LockedCursor(const LockedCursor&) = delete;
  LockedCursor& operator=(const LockedCursor&) = delete;
};

// The step of both locked families: fill(run, with_values) fills the empty
// run under the reader lock on `word` (fill_cursor_run's answer). Answers
// as cursor_next: {0, 0} with an entry, {1, 0} at the end, {0, 12} or, with
// Try, {0, 140} with the cursor as it was.
template <bool M, bool Try, class Fill>
BoolResult step_locked_cursor(LockedCursor& c, LockWord& word, Key* key_out, Value* value_out,
                              Fill&& fill) noexcept {
  if (c.state == locked_cursor_exhausted) return BoolResult{1, success_k};
  LockedCursorRun& run = c.run;
  if constexpr (!M) value_out = nullptr;
  if (value_out != nullptr && run.waiting() && run.with_values == 0) reseek_cursor_run_at_head(run);
  if (!run.waiting()) {
    if (run.ended != 0) {
      c.state = locked_cursor_exhausted;
      return BoolResult{1, success_k};
    }
    ReaderHold<Try> lock(word);
    if (!lock.held()) return BoolResult{0, would_block_k};
    if (const Status st = fill(run, value_out != nullptr); st != success_k) return BoolResult{0, st};
  }
  if (!run.waiting()) {
    c.state = locked_cursor_exhausted;
    return BoolResult{1, success_k};
  }
  return BoolResult{0, hand_out_cursor_entry(run, key_out, value_out)};
}

}  // namespace vk

#endif
