// The idle drain's policy: how far a thread whose reader just ended goes in
// draining the deferred reclaims (deferred_reclaims.h) that its end let the
// horizon reach, so that memory comes back to a store nobody writes any
// more, while a store that is still written is left to its writers (each
// write drains a few entries within its own budget).
//
// A drain is one look, then slices of idle_drain_slice entries:
// - The look claims the horizon. Each rise of a store's horizon is drained
//   by at most one thread, the first to look after it; a thread whose end
//   moved nothing (another reader still holds the horizon) finds it claimed
//   and does nothing. The look notes the store's watermark as the drain's
//   mark. While a drain runs its claim carries drain_running, and no other
//   look claims: a second thread would only contend with the first for the
//   writer side (and, holding the interpreter lock, keep it from others).
//   The drain's last slice, the one that answers false, ends the claim;
//   one that stops with nothing taken while some is due (no room for held
//   objects' releases, a busy writer side) gives it back, so the next look
//   tries again. So a caller whose look answered true calls for slices
//   until one answers false.
// - Every slice first checks the mark. Once a write has landed since the
//   look (the watermark moved) the drain stops: the writers are back and
//   drain the rest in their budgets. So no drain goes on without bound
//   beside writers, and one beside nobody goes on until nothing is due.
// - The try form of a slice never waits for a writer side: a side that is
//   held or awaited means the store is being written, and the drain stops.
//   It is the form a thread may run holding the interpreter lock, which
//   must never wait on a lock word.
//
// Thread-safety: the claim is an atomic of the store's clock, raised by
// compare-and-swap; the mark is the caller's. The slices take the writer
// sides as deferred_reclaims.h says.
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
};

// One drain in progress: the step its next call makes, and the store's
// watermark when it began.
struct IdleDrain {
  IdleDrainStep step = IdleDrainStep::look;
  Stamp mark = 0;
  // The horizon the look claimed, and the claim it raised.
  Stamp claimed = 0;
  Stamp before = 0;
};

// Entries an idle drain takes in one writer hold. An entry costs a lookup
// and a removal or two in the key's table or tree: behind 300,000 deferred
// keys a slice held the lock for 0.1-0.3 ms (hash) and 0.3-0.5 ms (trees)
// at most, the large frees it leads to made after the lock
// (BlocksToFree, and the trees' retired versions).
inline constexpr std::uint64_t idle_drain_slice = 256;

// What a part's drain answers when its try form found the writer side busy.
inline constexpr std::uint64_t idle_drain_busy = UINT64_MAX;

// Set in the claim while its drain runs; stamps never reach it.
inline constexpr Stamp drain_running = Stamp{1} << 63;

// The look over a store's `parts` queues: due(p, horizon) is part p's hint
// (deferred_due). True when some part is due and this caller claimed the
// horizon; the mark is then noted in d.
template <class Due>
bool look_idle_drain(CommitClock& clock, IdleDrain& d, unsigned parts, Due&& due) noexcept {
  const Stamp horizon = read_horizon(clock);
  Stamp claimed = clock.idle_drain_claim.load(std::memory_order_relaxed);
  if ((claimed & drain_running) != 0 || claimed >= horizon) return false;
  bool any = false;
  for (unsigned p = 0; p < parts && !any; ++p) any = due(p, horizon);
  if (!any) return false;
  // Read before the claim: a write that lands after it stops the drain.
  d.mark = read_watermark(clock);
  d.claimed = horizon;
  d.before = claimed;
  return clock.idle_drain_claim.compare_exchange_strong(claimed, horizon | drain_running,
                                                        std::memory_order_relaxed);
}

// The drain's end: its claim stands (the horizon it drained at), or with
// give_back is returned to what it was.
inline void end_idle_drain(CommitClock& clock, const IdleDrain& d, bool give_back = false) noexcept {
  clock.idle_drain_claim.store(give_back ? d.before : d.claimed, std::memory_order_relaxed);
}

// One call of an idle drain over a store's `parts` queues: due(p) is part
// p's hint at the current horizon; drain_part(p, room, try_form) drains at
// most room of its entries in one writer hold, lets a waiting writer in and
// answers how many it took, or idle_drain_busy. The slice is shared by the
// parts, lowest first. Answers whether the caller should call again: the
// slice took some, some part is still due and nobody wrote the store since
// the look. A call that could take none (no room for held objects, a busy
// side) ends the caller's loop.
template <class Due, class DrainPart>
bool drain_idle_parts(CommitClock& clock, const IdleDrain& d, unsigned parts, Due&& due,
                      DrainPart&& drain_part) noexcept {
  const bool try_form = d.step == IdleDrainStep::try_slice;
  std::uint64_t room = idle_drain_slice;
  auto end = [&](bool give_back) {
    end_idle_drain(clock, d, give_back);
    return false;
  };
  for (unsigned p = 0; p < parts && room != 0; ++p) {
    if (read_watermark(clock) != d.mark) return end(false);
    if (!due(p)) continue;
    const std::uint64_t took = drain_part(p, room, try_form);
    if (took == idle_drain_busy) return end(true);
    room -= took;
  }
  if (room == idle_drain_slice) return end(true);
  if (read_watermark(clock) != d.mark) return end(false);
  for (unsigned p = 0; p < parts; ++p) {
    if (due(p)) return true;
  }
  return end(false);
}

// Runs part(std::bool_constant<try_form>): a slice's body, which takes its
// writer hold in the form the step asks for.
template <class F>
std::uint64_t run_idle_drain_part(bool try_form, F&& part) noexcept {
  return try_form ? part(std::true_type{}) : part(std::false_type{});
}

// The whole drain of a thread whose reader just ended and which minds no
// interpreter lock (a walk inside the engine): the look, then slices for
// as long as they answer true.
inline void drain_idle(bool (*drain)(OperationGuard*, void*, IdleDrain&) noexcept, OperationGuard* g,
                       void* h) noexcept {
  IdleDrain d;
  if (!drain(g, h, d)) return;
  d.step = IdleDrainStep::slice;
  while (drain(g, h, d)) {
  }
}

// After a slice's hold of `word` ended: a writer that announced its wait
// meanwhile takes the word before the drain may take it again, so no writer
// waits behind more than one slice. The word must change: every announced
// waiter was woken by the release, no reader enters while one is
// announced, and no other writer takes it from a waiter.
inline void let_waiting_writer_in(LockWord& word) noexcept {
  for (;;) {
    const std::uint32_t w = word.word.load(std::memory_order_relaxed);
    if ((w & lock_waiter_mask) == 0 || (w & lock_writer_bit) != 0) return;
    word.word.wait(w, std::memory_order_relaxed);
  }
}

}  // namespace vk

#endif
