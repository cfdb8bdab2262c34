// Bounded runs for tests with locks, waits and threads: a deadlock must fail
// the test, never hang the suite.
//
// A deadlocked thread cannot be cancelled, so when the bound passes the
// watchdog prints what did not finish and aborts the whole process; ctest
// runs each test in its own process, so only that test fails. Bounds are
// deadlines for a hang, not speed checks: keep them generous (sanitizer
// builds run several times slower).
//
// Inside a bounded body, spin_until waits for a condition that another thread
// will make true; it needs no bound of its own.
#ifndef VELLUMKEEP_TESTS_ENGINE_WATCHDOG_H
#define VELLUMKEEP_TESTS_ENGINE_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::test {

inline constexpr std::chrono::seconds default_watchdog_bound{20};

// Runs body on the calling thread; aborts the process with a message naming
// `what` if it has not returned within `bound`.
inline void run_with_watchdog(std::chrono::seconds bound, const std::function<void()>& body,
                              const char* what = "test body") {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread dog([&] {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, bound, [&] { return done; })) {
      std::fprintf(stderr, "watchdog: %s did not finish within %lld s (deadlock?); aborting\n",
                   what, static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::abort();
    }
  });
  struct Finish {
    std::mutex& m;
    std::condition_variable& cv;
    bool& done;
    std::thread& dog;
    ~Finish() {
      {
        std::lock_guard<std::mutex> hold(m);
        done = true;
      }
      cv.notify_all();
      dog.join();
    }
  } finish{m, cv, done, dog};
  body();
}

inline void run_with_watchdog(const std::function<void()>& body, const char* what = "test body") {
  run_with_watchdog(default_watchdog_bound, body, what);
}

// Runs body(0) .. body(threads - 1) on that many threads at once and joins
// them, all within `bound`.
inline void run_threads_with_watchdog(std::chrono::seconds bound, int threads,
                                      const std::function<void(int)>& body,
                                      const char* what = "test threads") {
  run_with_watchdog(
      bound,
      [&] {
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i) pool.emplace_back(body, i);
        for (std::thread& t : pool) t.join();
      },
      what);
}

inline void run_threads_with_watchdog(int threads, const std::function<void(int)>& body,
                                      const char* what = "test threads") {
  run_threads_with_watchdog(default_watchdog_bound, threads, body, what);
}

// Yields until cond() holds. Call it only inside a watchdog-bounded body.
inline void spin_until(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

// Aborts the process unless destroyed within `seconds`, so a hang fails;
// for tests whose body runs in the test's own scope.
class ScopedWatchdog {
 public:
  explicit ScopedWatchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: test did not finish in %d s\n", seconds);
            std::abort();
          }
        }) {}
  ~ScopedWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace vk::test

#endif
