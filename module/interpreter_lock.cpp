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
std::int64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

#ifdef CLOCK_MONOTONIC_COARSE
constexpr clockid_t coarse_clock = CLOCK_MONOTONIC_COARSE;
#else
constexpr clockid_t coarse_clock = CLOCK_MONOTONIC;
#endif

// CPython's default switch interval: how long a thread may keep the lock
// from a waiter.
constexpr std::int64_t switch_span_ns = 5'000'000;
// Long enough for a waiter woken by the release to take the lock (a sleep
// lasts its timer slack longer, some 50 us more on Linux).
constexpr auto hand_over_pause = std::chrono::microseconds(20);

// This thread's run of takes, each within a switch interval of the one
// before: for that long no waiter saw the lock stay with it for a whole
// interval. `last` and `since` are coarse; `wall` and `cpu` are the
// precise and the thread's CPU clocks at its start. A thread that ran for
// most of a run's span held the lock meanwhile (but for its releases) and
// may keep a waiter out; one that slept, or waited its turn beside other
// busy threads, handed the lock over anyway, and a pause would only cost
// it another turn's wait.
struct TakeRun {
  std::int64_t last = 0;
  std::int64_t since = 0;
  std::int64_t wall = 0;
  std::int64_t cpu = 0;
};

// Read at every take: glibc gives a module loaded later static room for a
// few bytes of it, which spares a call per read.
#ifdef __GLIBC__
[[gnu::tls_model("initial-exec")]]
#endif
thread_local TakeRun take_run;

void start_run(TakeRun& r, std::int64_t now) {
  r.last = r.since = now;
  r.wall = clock_ns(CLOCK_MONOTONIC);
  r.cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

// At the end of a run a switch interval long: whether the thread ran for
// more than two thirds of it.
bool ran_through(const TakeRun& r) {
  const std::int64_t wall = clock_ns(CLOCK_MONOTONIC) - r.wall;
  const std::int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - r.cpu;
  return 3 * cpu > 2 * wall;
}

}  // namespace

void take_interpreter_lock(PyThreadState* saved) {
  auto take = [](PyThreadState* state) { take_interpreter_lock(state, [] {}); };
  take(saved);
#ifndef Py_GIL_DISABLED
  TakeRun& r = take_run;
  const std::int64_t now = clock_ns(coarse_clock);
  if (now - r.last >= switch_span_ns) {
    start_run(r, now);
    return;
  }
  r.last = now;
  if (now - r.since < switch_span_ns) return;
  if (!ran_through(r) || alone_in_interpreter()) {
    start_run(r, now);
    return;
  }
  PyThreadState* again = PyEval_SaveThread();
  std::this_thread::sleep_for(hand_over_pause);
  take(again);
  start_run(r, clock_ns(coarse_clock));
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
