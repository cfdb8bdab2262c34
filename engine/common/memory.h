// The engine's heap. Every engine allocation goes through these functions so
// that none can throw and every failure is a null pointer the caller turns
// into status 12.
//
// Thread-safety: all functions may be called from any thread at any time.
//
// When the engine is built for its own tests (VELLUMKEEP_ALLOC_HOOK), a hook
// can make a chosen allocation fail, which is how the tests prove that an
// allocation failure leaves every structure as it was.
#ifndef VELLUMKEEP_ENGINE_COMMON_MEMORY_H
#define VELLUMKEEP_ENGINE_COMMON_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace vk {

// Returns null when the block cannot be had. A zero-byte request is valid.
void* engine_alloc(std::size_t bytes) noexcept;
// Zero-filled; null on failure or when count * size overflows.
void* engine_calloc(std::size_t count, std::size_t size) noexcept;
// `bytes` of uninitialised storage at an address that is a multiple of
// `alignment` (a power of two, at least sizeof(void*)); null on failure.
// Freed with engine_free.
void* engine_alloc_aligned(std::size_t bytes, std::size_t alignment) noexcept;
// Frees blocks of every function here and node blocks (node_slab.h) alike.
void engine_free(void* block) noexcept;

// The cache line size the tables align their blocks to, so that a slot
// never straddles two lines more often than its size makes it.
inline constexpr std::size_t cache_line_bytes = 64;

#ifdef VELLUMKEEP_ALLOC_HOOK
// The n-th allocation from now fails (1: the next one); 0 switches the hook
// off. Counts allocations of every thread.
void fail_allocation_after(std::uint64_t n) noexcept;
// Every allocation from now on fails until the hook is switched off.
void fail_all_allocations(bool on) noexcept;
// Allocations attempted since the process started (successful or not).
std::uint64_t allocation_attempts() noexcept;
// Consulted by allocators outside this file (the test host's handle
// allocator) so that they fail on the same schedule.
bool allocation_should_fail() noexcept;
#endif

}  // namespace vk

#endif
