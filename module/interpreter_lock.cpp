// The fair take of the interpreter lock and the parking of a thread the
// interpreter ended (interpreter_lock.h).
#include "module/interpreter_lock.h"

#include <chrono>
#include <cstdint>
#include <ctime>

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

// The coarse clock costs a few nanoseconds where the precise one costs tens,
// and a tick or two of error does not matter against a switch interval.
std::int64_t coarse_now_ns() {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
#else
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
#endif
}

// CPython's default switch interval: how long a thread may keep the lock
// from a waiter.
constexpr std::int64_t switch_span_ns = 5'000'000;
// Long enough for a waiter woken by the release to take the lock (a sleep
// lasts its timer slack longer, some 50 us more on Linux).
constexpr auto hand_over_pause = std::chrono::microseconds(20);

// When this thread last handed the lock over at a take; 0 before its first
// take. Read at every take: glibc gives a module loaded later static room
// for a few bytes of it, which spares a call per read.
#ifdef __GLIBC__
[[gnu::tls_model("initial-exec")]]
#endif
thread_local std::int64_t handed_over_at = 0;

}  // namespace

void take_interpreter_lock(PyThreadState* saved) {
  auto take = [](PyThreadState* state) {
    run_exit_guarded([state] { PyEval_RestoreThread(state); }, [] {});
  };
  take(saved);
#ifndef Py_GIL_DISABLED
  // Takes that waited for another thread count too: telling them apart
  // would cost a precise clock read around every take, to spare one pause
  // a switch interval.
  const std::int64_t now = coarse_now_ns();
  if (handed_over_at == 0) handed_over_at = now;
  if (now - handed_over_at < switch_span_ns) return;
  handed_over_at = now;
  if (alone_in_interpreter()) return;
  PyThreadState* again = PyEval_SaveThread();
  std::this_thread::sleep_for(hand_over_pause);
  take(again);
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
