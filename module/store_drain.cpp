#include "module/store_drain.h"

#include <atomic>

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

// A thread alone in its interpreter has nobody to wait for; the newest
// thread state heads the list, so one that heads it and has no next is
// alone. Only this thread's own state is read.
bool alone_in_interpreter() {
  PyThreadState* self = PyThreadState_Get();
  return PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)) == self &&
         PyThreadState_Next(self) == nullptr;
}

void note_left(StoreObject* s) { s->drain_hint.left.fetch_add(1, std::memory_order_release); }

// Ends a claimed drain where it is, noting what it leaves.
void leave_drain(StoreObject* s, vk::IdleDrain& d) {
  d.step = vk::IdleDrainStep::leave;
  (void)s->ops->drain_reclaims(point_guard(s), s->handle, d);
  if (d.left) note_left(s);
}

// The rest of a drain whose thread is alone. An 'object' store's versions
// change only under the interpreter lock (its writers and the collector's
// walk rely on that), so its slices keep it, and only try the writer side;
// the others release it and may wait for the side, as writes do.
void drain_alone(StoreObject* s, vk::IdleDrain& d) {
  const auto drain = s->ops->drain_reclaims;
  if (s->object_mode != 0) {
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
  vk::OperationGuard* g = point_guard(s);
  vk::IdleDrain d;
  if (!drain(g, s->handle, d)) return;
  d.step = vk::IdleDrainStep::try_slice;
  count_slice();
  if (!drain(g, s->handle, d)) {
    if (d.left) note_left(s);
    return;
  }
  if (alone_in_interpreter()) {
    drain_alone(s, d);
  } else {
    leave_drain(s, d);
  }
}

void step_left_drain(StoreObject* s) {
  const auto drain = s->ops->drain_reclaims;
  // Read before the look: a drain that leaves work after it raises `left`
  // past this, and the next operation steps again.
  const std::uint64_t left = s->drain_hint.left.load(std::memory_order_acquire);
  vk::OperationGuard* g = point_guard(s);
  vk::IdleDrain d;
  d.room = left_drain_step;
  if (drain == nullptr || !drain(g, s->handle, d)) {
    // A drain still running notes what it leaves when it ends; with none
    // running and nothing claimable, nothing is left.
    if (!d.running) s->drain_hint.seen.store(left, std::memory_order_relaxed);
    return;
  }
  d.step = vk::IdleDrainStep::try_slice;
  if (drain(g, s->handle, d)) {
    d.step = vk::IdleDrainStep::leave;
    (void)drain(g, s->handle, d);
  }
  if (!d.left) s->drain_hint.seen.store(left, std::memory_order_relaxed);
}

void note_possible_backlog(StoreObject* s) {
  if (s->ops->drain_reclaims != nullptr) note_left(s);
}

#ifdef VELLUMKEEP_TEST_HOOKS
std::uint64_t idle_drain_slices() { return slices.load(std::memory_order_relaxed); }
bool drain_left(StoreObject* s) {
  return s->drain_hint.left.load(std::memory_order_relaxed) != s->drain_hint.seen.load(std::memory_order_relaxed);
}
#endif

}  // namespace vkpy
