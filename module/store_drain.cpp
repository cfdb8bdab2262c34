#include "module/store_drain.h"

#include <atomic>
#include <chrono>

#include "module/interpreter_lock.h"

namespace vkpy {

namespace {

#ifdef VELLUMKEEP_TEST_HOOKS
std::atomic<std::uint64_t> slices{0};
void count_slice() { slices.fetch_add(1, std::memory_order_relaxed); }
#else
inline void count_slice() {}
#endif

// Entries one step of a left drain takes: a few microseconds on a set or
// 'scalar' map, so a read that steps costs little more than the read.
constexpr std::uint64_t left_drain_step = 32;

void note_left(StoreObject* s) { s->drain_hint.owed.store(1, std::memory_order_relaxed); }

// How long a store's watermark must stay put before a look takes the
// store for idle. Writes that come more often than this are a store being
// written, which its writes drain in their budgets; a slice would only cost
// the calls that end readers (or read) beside them.
constexpr std::int64_t quiet_span_ns = 1'000'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The look of a thread beside others: it claims only if the store has been
// idle for quiet_span, and otherwise notes what is due for the store's
// next operations.
bool quiet_look(StoreObject* s, vk::IdleDrain& d) {
  DrainHint& h = s->drain_hint;
  const std::int64_t now = now_ns();
  const vk::Stamp seen = h.mark.load(std::memory_order_relaxed);
  d.quiet_only = true;
  // drain_running is no watermark: a store not yet idle long enough never
  // matches it.
  d.quiet_mark = now - h.since.load(std::memory_order_relaxed) >= quiet_span_ns ? seen : vk::drain_running;
  const bool claimed = s->ops->drain_reclaims(point_guard(s), s->handle, d);
  if (d.mark != seen) {
    h.mark.store(d.mark, std::memory_order_relaxed);
    h.since.store(now, std::memory_order_relaxed);
  }
  if (d.written) note_left(s);
  return claimed;
}

// One slice that only tries the writer side, then the drain ends where it
// is; what it leaves is noted.
void slice_and_leave(StoreObject* s, vk::IdleDrain& d) {
  const auto drain = s->ops->drain_reclaims;
  vk::OperationGuard* g = point_guard(s);
  d.step = vk::IdleDrainStep::try_slice;
  if (drain(g, s->handle, d)) {
    d.step = vk::IdleDrainStep::leave;
    (void)drain(g, s->handle, d);
  }
  if (d.left) note_left(s);
}

// A drain whose thread is alone in its interpreter, from its look to its
// end. An 'object' store's versions change only under the interpreter lock
// (its writers and the collector's walk rely on that), so its slices keep
// it, and only try the writer side; the others release it and may wait for
// the side, as writes do.
void drain_alone(StoreObject* s, vk::IdleDrain& d) {
  const auto drain = s->ops->drain_reclaims;
  if (s->object_mode != 0) {
    d.step = vk::IdleDrainStep::try_slice;
    do count_slice();
    while (drain(&s->guard, s->handle, d));
  } else {
    d.step = vk::IdleDrainStep::slice;
    PyThreadState* saved = PyEval_SaveThread();
    do count_slice();
    while (drain(nullptr, s->handle, d));
    take_interpreter_lock(saved);
  }
  if (d.left) note_left(s);
}

}  // namespace

void drain_idle_store(StoreObject* s) {
  const auto drain = s->ops->drain_reclaims;
  if (drain == nullptr) return;
  vk::IdleDrain d;
  if (alone_in_interpreter()) {
    if (drain(point_guard(s), s->handle, d)) drain_alone(s, d);
    return;
  }
  if (!quiet_look(s, d)) return;
  count_slice();
  slice_and_leave(s, d);
}

void step_left_drain(StoreObject* s) {
  // Cleared before the look: a drain that leaves work after it sets the
  // hint again, and the next operation steps.
  s->drain_hint.owed.store(0, std::memory_order_relaxed);
  if (s->ops->drain_reclaims == nullptr) return;
  vk::IdleDrain d;
  d.room = left_drain_step;
  // A drain still running notes what it leaves when it ends.
  if (quiet_look(s, d)) slice_and_leave(s, d);
}

void note_possible_backlog(StoreObject* s) {
  if (s->ops->drain_reclaims != nullptr) note_left(s);
}

#ifdef VELLUMKEEP_TEST_HOOKS
std::uint64_t idle_drain_slices() { return slices.load(std::memory_order_relaxed); }
bool drain_left(StoreObject* s) { return s->drain_hint.owed.load(std::memory_order_relaxed) != 0; }
#endif

}  // namespace vkpy
