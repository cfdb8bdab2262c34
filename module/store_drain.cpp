#include "module/store_drain.h"

#ifdef VELLUMKEEP_TEST_HOOKS
#include <atomic>
#include <chrono>
#include <thread>
#endif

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

}  // namespace

void drain_idle_store(StoreObject* s) {
  const auto drain = s->ops->drain_reclaims;
  if (drain == nullptr) return;
  vk::OperationGuard* g = point_guard(s);
  vk::IdleDrain d;
  if (!drain(g, s->handle, d)) return;
  // Held across the slices, so what they drop stays queued until this pin
  // leaves, with the interpreter lock held.
  vk::GuardPin pin(g);
  d.step = vk::IdleDrainStep::try_slice;
  count_slice();
  if (!drain(g, s->handle, d)) return;
  d.step = vk::IdleDrainStep::slice;
  PyThreadState* saved = PyEval_SaveThread();
  do {
    pause_between_slices();
    count_slice();
  } while (drain(g, s->handle, d));
  PyEval_RestoreThread(saved);
}

#ifdef VELLUMKEEP_TEST_HOOKS
std::uint64_t idle_drain_slices() { return slices.load(std::memory_order_relaxed); }
void set_idle_drain_pause(std::int64_t microseconds) { pause_us.store(microseconds, std::memory_order_relaxed); }
#endif

}  // namespace vkpy
