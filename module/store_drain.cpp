#include "module/store_drain.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "module/interpreter_lock.h"

namespace vkpy {

namespace {

#ifdef VELLUMKEEP_TEST_HOOKS
std::atomic<std::uint64_t> slices{0};
std::atomic<std::int64_t> pause_us{0};

void count_slice() { slices.fetch_add(1, std::memory_order_relaxed); }

// Interpreter lock released.
void pause_between_slices() {
  const std::int64_t us = pause_us.load(std::memory_order_relaxed);
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}
#else
inline void count_slice() {}
inline void pause_between_slices() {}
#endif

// Whether other threads keep the interpreter lock busy, as the last drain
// to hand it over found: one that waited long to take it back (other
// threads ran Python code meanwhile) makes the drains that follow, for a
// while, leave everything to the writers. Beside threads that do not want
// the lock, handing it over costs nothing, and the drains go on until
// nothing is due or a write lands.
using Clock = std::chrono::steady_clock;
constexpr Clock::duration slow_take_back = std::chrono::milliseconds(1);
constexpr Clock::duration busy_for = std::chrono::seconds(1);
constexpr Clock::duration hand_over_room = std::chrono::microseconds(50);
std::atomic<Clock::rep> busy_until{0};

// A thread alone in its interpreter has nobody to wait for; the newest
// thread state heads the list, so one that heads it and has no next is
// alone. Only this thread's own state is read.
bool alone_in_interpreter() {
  PyThreadState* self = PyThreadState_Get();
  return PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)) == self &&
         PyThreadState_Next(self) == nullptr;
}

bool interpreter_lock_busy() {
  const Clock::rep until = busy_until.load(std::memory_order_relaxed);
  if (until == 0 || Clock::now().time_since_epoch().count() >= until) return false;
  return !alone_in_interpreter();
}

void note_interpreter_lock_wait(Clock::time_point asked) {
  const Clock::time_point now = Clock::now();
  if (now - asked > slow_take_back) {
    busy_until.store((now + busy_for).time_since_epoch().count(), std::memory_order_relaxed);
  }
}

}  // namespace

void drain_idle_store(StoreObject* s) {
  const auto drain = s->ops->drain_reclaims;
  // While other threads keep the interpreter lock busy, the writers drain
  // in their budgets and nothing is claimed: even a slice under the lock
  // would cost the calls that end readers more than their own work.
  if (drain == nullptr || interpreter_lock_busy()) return;
  vk::OperationGuard* g = point_guard(s);
  vk::IdleDrain d;
  if (!drain(g, s->handle, d)) return;
  d.step = vk::IdleDrainStep::try_slice;
  count_slice();
  if (!drain(g, s->handle, d)) return;
  d.step = vk::IdleDrainStep::slice;
  if (s->object_mode == 0) {
    PyThreadState* saved = PyEval_SaveThread();
    do {
      pause_between_slices();
      count_slice();
    } while (drain(nullptr, s->handle, d));
    const auto asked = Clock::now();
    take_interpreter_lock(saved);
    note_interpreter_lock_wait(asked);
    return;
  }
  // An 'object' store's versions change only under the interpreter lock,
  // which its writers and the collector's walk rely on: its slices keep it,
  // handing it over between them so that a waiting writer can write, which
  // ends the drain. A waiter needs a moment to wake and take it; alone in
  // the interpreter, nobody waits.
  const bool others = !alone_in_interpreter();
  do {
    PyThreadState* saved = PyEval_SaveThread();
    pause_between_slices();
    if (others) std::this_thread::sleep_for(hand_over_room);
    const auto asked = Clock::now();
    take_interpreter_lock(saved);
    note_interpreter_lock_wait(asked);
    count_slice();
  } while (drain(g, s->handle, d));
}

#ifdef VELLUMKEEP_TEST_HOOKS
std::uint64_t idle_drain_slices() { return slices.load(std::memory_order_relaxed); }
void forget_busy_interpreter_lock() { busy_until.store(0, std::memory_order_relaxed); }
void set_idle_drain_pause(std::int64_t microseconds) { pause_us.store(microseconds, std::memory_order_relaxed); }
#endif

}  // namespace vkpy
