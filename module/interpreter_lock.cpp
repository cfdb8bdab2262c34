// The fair take of the interpreter lock and the parking of a thread the
// interpreter ended (interpreter_lock.h).
#include "module/interpreter_lock.h"

#include <chrono>
#include <cstdint>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <unistd.h>
#endif
#include <thread>

namespace vkpy {

bool alone_in_interpreter() {
  PyThreadState* self = PyThreadState_Get();
  return PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)) == self &&
         PyThreadState_Next(self) == nullptr;
}

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPython's default switch interval: how long a thread may keep the lock
// from a waiter.
constexpr std::int64_t switch_span_ns = 5'000'000;
// A take that took this long found the lock held: another thread had its
// turn.
constexpr std::int64_t contended_take_ns = 50'000;
// Long enough for a waiter woken by the release to take the lock.
constexpr std::int64_t hand_over_pause_ns = 50'000;

// Since when this thread has only taken the lock back at once; 0 before its
// first take.
thread_local std::int64_t uncontended_since = 0;

}  // namespace

void take_interpreter_lock(PyThreadState* saved) {
  auto take = [](PyThreadState* state) {
    run_exit_guarded([state] { PyEval_RestoreThread(state); }, [] {});
  };
#ifdef Py_GIL_DISABLED
  take(saved);
#else
  const std::int64_t before = now_ns();
  take(saved);
  const std::int64_t after = now_ns();
  if (uncontended_since == 0 || after - before >= contended_take_ns) {
    uncontended_since = after;
    return;
  }
  if (after - uncontended_since < switch_span_ns) return;
  uncontended_since = after;
  if (alone_in_interpreter()) return;
  PyThreadState* again = PyEval_SaveThread();
  const std::int64_t until = now_ns() + hand_over_pause_ns;
  for (std::int64_t now = now_ns(); now < until; now = now_ns()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(until - now));
  }
  take(again);
  uncontended_since = now_ns();
#endif
}

// As CPython 3.14 parks such a thread itself: pause() in a loop, so a
// signal handler run here returns to the wait. Cancellation is switched off
// first: a second forced unwind inside the handler of the first would end
// the process.
void park_exiting_thread() noexcept {
#if defined(__unix__) || defined(__APPLE__)
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) pause();
#else
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
#endif
}

}  // namespace vkpy
