// The idle drain's policy: how far a thread whose reader just ended goes in
// draining the deferred reclaims (deferred_reclaims.h) that its end let the
// horizon reach, so that memory comes back to a store nobody writes any
// more, while a store that is still written is left to its writers (each
// write drains a few entries within its own budget).
//
// A drain is one look, then slices of at most `room` entries each:
// - The look claims the horizon. Each rise of a store's horizon is drained
//   by at most one thread, the first to look after it; a thread whose end
//   moved nothing (another reader still holds the horizon) finds it claimed
//   and does nothing. The look notes the store's watermark as the drain's
//   mark. While a drain runs its claim carries drain_running, and no other
//   look claims (the look says so: `running`): a second thread would only
//   contend with the first for the writer side.
// - A look may ask to claim only if nobody wrote the store since the
//   caller's last look (quiet_only): a store being written is left to its
//   writers, and the look then says that some is due (`written`) so that
//   the caller can look again later.
// - A drain ends at the slice that answers false, or at a leave step. One
//   that ends with nothing due keeps its claim; one that ends with work
//   still due (a write landed, a busy writer side, no room for held
//   objects' releases, or a leave) gives it back and says so (`left`), so
//   that a later look, by a later operation on the store, goes on with it.
//   So a caller whose look answered true calls for slices until one
//   answers false, or leaves.
// - Every slice first checks the mark. Once a write has landed since the
//   look (the watermark moved) the drain stops: the writers are back and
//   drain in their budgets. So no drain goes on without bound beside
//   writers, and one beside nobody goes on until nothing is due or its
//   caller leaves.
// - The try form of a slice never waits for a writer side: a side that is
//   held or awaited means the store is being written, and the drain stops.
//   It is the form a thread may run holding the interpreter lock, which
//   must never wait on a lock word.
//
// Thread-safety: the claim is an atomic of the store's clock, raised by
// compare-and-swap and changed after that only by the drain that raised
// it; the drain record is the caller's. The slices take the writer sides as
// deferred_reclaims.h says.
#ifndef VELLUMKEEP_ENGINE_COMMON_IDLE_DRAIN_H
#define VELLUMKEEP_ENGINE_COMMON_IDLE_DRAIN_H

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "engine/common/commit_clock.h"
#include "engine/common/lock_word.h"
#include "engine/common/operation_guard.h"
#include "engine/common/stamps.h"

namespace vk {

enum class IdleDrainStep : std::uint8_t {
  look,       // claim the horizon and note the mark; no lock, no wait
  try_slice,  // one slice, only where every writer side it needs is free
  slice,      // one slice, waiting for the writer sides
  leave,      // end the drain where it is; no lock, no wait
};

// Entries an idle drain takes in one writer hold. An entry costs a lookup
// and a removal or two in the key's table or tree: behind 300,000 deferred
// keys a slice held the lock for 0.1-0.3 ms (hash) and 0.3-0.5 ms (trees)
// at most, the large frees it leads to made after the lock
// (BlocksToFree, and the trees' retired versions).
inline constexpr std::uint64_t idle_drain_slice = 256;

// One drain in progress: the step its next call makes, the room of each
// slice, and the store's watermark when it began (noted by every look,
// claiming or not).
struct IdleDrain {
  IdleDrainStep step = IdleDrainStep::look;
  std::uint64_t room = idle_drain_slice;
  Stamp mark = 0;
  // The horizon the look claimed, and the claim it raised.
  Stamp claimed = 0;
  Stamp before = 0;
  // Given to the look: claim only if the store's watermark is still
  // quiet_mark, that is nobody wrote it since the caller last looked.
  bool quiet_only = false;
  Stamp quiet_mark = 0;
  // Set by the look: another drain holds the claim; or some is due but the
  // store was written since quiet_mark (the writers are at work, and drain
  // in their budgets).
  bool running = false;
  bool written = false;
  // Set by the call that ends the drain: work is still due.
  bool left = false;
};

// What a part's drain answers when its try form found the writer side busy.
inline constexpr std::uint64_t idle_drain_busy = UINT64_MAX;

// Set in the claim while its drain runs; stamps never reach it.
inline constexpr Stamp drain_running = Stamp{1} << 63;

// The look over a store's `parts` queues: due(p, horizon) is part p's hint
// (deferred_due). True when some part is due and this caller claimed the
// horizon; the mark is then noted in d.
template <class Due>
bool look_idle_drain(CommitClock& clock, IdleDrain& d, unsigned parts, Due&& due) noexcept {
  // Read before the claim: a write that lands after it stops the drain.
  d.mark = read_watermark(clock);
  const Stamp horizon = read_horizon(clock);
  Stamp claimed = clock.idle_drain_claim.load(std::memory_order_relaxed);
  d.running = (claimed & drain_running) != 0;
  if (d.running || claimed >= horizon) return false;
  bool any = false;
  for (unsigned p = 0; p < parts && !any; ++p) any = due(p, horizon);
  if (!any) return false;
  d.written = d.quiet_only && d.mark != d.quiet_mark;
  if (d.written) return false;
  d.claimed = horizon;
  d.before = claimed;
  if (clock.idle_drain_claim.compare_exchange_strong(claimed, horizon | drain_running,
                                                     std::memory_order_relaxed)) {
    return true;
  }
  // Another look claimed first.
  d.running = true;
  return false;
}

// The drain's end: with nothing left its claim stands (the horizon it
// drained at); with work left it is returned to what it was, so the next
// look claims again.
inline void end_idle_drain(CommitClock& clock, IdleDrain& d, bool work_left) noexcept {
  d.left = work_left;
  clock.idle_drain_claim.store(work_left ? d.before : d.claimed, std::memory_order_relaxed);
}

// One call of an idle drain over a store's `parts` queues: due(p) is part
// p's hint at the current horizon; drain_part(p, room, try_form) drains at
// most room of its entries in one writer hold, lets a waiting writer in and
// answers how many it took, or idle_drain_busy. The slice (d.room) is
// shared by the parts, lowest first. Answers whether the caller should call
// again: the slice took some, some part is still due and nobody wrote the
// store since the look. Any other answer ends the drain (end_idle_drain),
// as does a leave step.
template <class Due, class DrainPart>
bool drain_idle_parts(CommitClock& clock, IdleDrain& d, unsigned parts, Due&& due,
                      DrainPart&& drain_part) noexcept {
  auto any_due = [&] {
    for (unsigned p = 0; p < parts; ++p) {
      if (due(p)) return true;
    }
    return false;
  };
  auto end = [&](bool work_left) {
    end_idle_drain(clock, d, work_left);
    return false;
  };
  if (d.step == IdleDrainStep::leave) return end(any_due());
  const bool try_form = d.step == IdleDrainStep::try_slice;
  std::uint64_t room = d.room;
  for (unsigned p = 0; p < parts && room != 0; ++p) {
    if (read_watermark(clock) != d.mark) return end(any_due());
    if (!due(p)) continue;
    const std::uint64_t took = drain_part(p, room, try_form);
    if (took == idle_drain_busy) return end(true);
    room -= took;
  }
  if (room == d.room || read_watermark(clock) != d.mark) return end(any_due());
  return any_due() || end(false);
}

// Runs part(std::bool_constant<try_form>): a slice's body, which takes its
// writer hold in the form the step asks for.
template <class F>
std::uint64_t run_idle_drain_part(bool try_form, F&& part) noexcept {
  return try_form ? part(std::true_type{}) : part(std::false_type{});
}

// The drain of a thread whose reader just ended inside the engine (a walk
// of the set algebra), with no interpreter lock held: the look, then one
// slice, which may wait for the writer side. A reader's end pays for its
// own work and no more, so what is still due is left to the store's later
// operations (the module steps a left drain on them). Answers whether work
// was left.
inline bool drain_idle(bool (*drain)(OperationGuard*, void*, IdleDrain&) noexcept, OperationGuard* g,
                       void* h) noexcept {
  IdleDrain d;
  if (!drain(g, h, d)) return false;
  d.step = IdleDrainStep::slice;
  if (drain(g, h, d)) {
    d.step = IdleDrainStep::leave;
    drain(g, h, d);
  }
  return d.left;
}

// After a slice's hold of `word` ended: a writer that announced its wait
// meanwhile takes the word before the drain may take it again, so no writer
// waits behind more than one slice. The word must change: every announced
// waiter was woken by the release, no reader enters while one is
// announced, and no other writer takes it from a waiter. The try form
// (Try) waits for nothing, since its caller may hold the interpreter lock:
// its next slice's try refuses a word a writer awaits, so that writer goes
// first anyway.
template <bool Try>
inline void let_waiting_writer_in(LockWord& word) noexcept {
  if constexpr (Try) return;
  for (;;) {
    const std::uint32_t w = word.word.load(std::memory_order_relaxed);
    if ((w & lock_waiter_mask) == 0 || (w & lock_writer_bit) != 0) return;
    word.word.wait(w, std::memory_order_relaxed);
  }
}

}  // namespace vk

#endif
