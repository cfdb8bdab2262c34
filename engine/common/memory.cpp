/*
 * Routes engine allocations to malloc, calloc and posix_memalign without throwing, turning
 * zero-byte requests into one-byte ones so success is never null. Frees send node blocks back to
 * the slab. Under the test hook each allocation first calls allocation_should_fail, which counts
 * the attempt and fails it when all are set to fail or when a countdown runs out.
 */
#include "engine/common/memory.h"

#include <atomic>
#include <cstdlib>

#include "engine/common/node_slab.h"

namespace vk {

#ifdef VELLUMKEEP_ALLOC_HOOK
namespace {
std::atomic<std::uint64_t> g_countdown{0};
std::atomic<bool> g_fail_all{false};
std::atomic<std::uint64_t> g_attempts{0};
}  // namespace

void fail_allocation_after(std::uint64_t n) noexcept {
  g_countdown.store(n, std::memory_order_relaxed);
}

void fail_all_allocations(bool on) noexcept {
  g_fail_all.store(on, std::memory_order_relaxed);
}

std::uint64_t allocation_attempts() noexcept {
  return g_attempts.load(std::memory_order_relaxed);
}

bool allocation_should_fail() noexcept {
  g_attempts.fetch_add(1, std::memory_order_relaxed);
  if (g_fail_all.load(std::memory_order_relaxed)) return true;
  std::uint64_t left = g_countdown.load(std::memory_order_relaxed);
  // The compare-exchange loop lets each concurrent caller take exactly one step, so only one
  // fails. After fail_allocation_after(2), the first call moves 2 to 1 and succeeds; the second
  // moves 1 to 0 and fails.
  while (left != 0) {
    if (g_countdown.compare_exchange_weak(left, left - 1,
                                          std::memory_order_relaxed)) {
      return left == 1;
    }
  }
  return false;
}
#endif

void* engine_alloc(std::size_t bytes) noexcept {
#ifdef VELLUMKEEP_ALLOC_HOOK
  if (allocation_should_fail()) return nullptr;
#endif
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* engine_calloc(std::size_t count, std::size_t size) noexcept {
#ifdef VELLUMKEEP_ALLOC_HOOK
  if (allocation_should_fail()) return nullptr;
#endif
  if (count == 0 || size == 0) return std::calloc(1, 1);
  return std::calloc(count, size);
}

void* engine_alloc_aligned(std::size_t bytes, std::size_t alignment) noexcept {
#ifdef VELLUMKEEP_ALLOC_HOOK
  if (allocation_should_fail()) return nullptr;
#endif
  void* block = nullptr;
  if (posix_memalign(&block, alignment, bytes == 0 ? 1 : bytes) != 0) return nullptr;
  return block;
}

void engine_free(void* block) noexcept {
  // Node blocks were never returned by malloc, so they must go back to their chunk instead of to
  // std::free.
  if (block != nullptr && node_slab_owns(block)) {
    node_slab_free(block);
    return;
  }
  std::free(block);
}

}  // namespace vk
