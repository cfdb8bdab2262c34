// Node blocks: the fixed-size blocks of the trees' nodes, carved from 2 MiB
// chunks shared by every store of the process.
//
// Why not malloc: at a million keys a point lookup is some twenty dependent
// loads down a tree, and most of them miss the TLB as well as the cache when
// the nodes sit on 4 KiB pages. A chunk is aligned to its own size and,
// from a size class's second chunk on, asks for transparent huge pages, so a
// tree of a million nodes spans a few dozen TLB entries, while a process
// with only small stores pays only for the pages it touches. A block carries no allocator header either (a 96-byte chain
// head takes 96 bytes, not malloc's 112).
//
// Sizes: multiples of 8 up to node_block_max_bytes, one class per size, each
// block aligned to 8. Any other size, and any request when no chunk can be
// had, is served by malloc instead; the caller cannot tell the difference.
//
// Freeing: engine_free (memory.h) frees node blocks too: it asks
// node_slab_owns, which looks one bit up per 2 MiB of address space, so a
// node from either source goes back the same way and no call site has to
// know where its block came from.
//
// Chunks are mapped from the system (mmap), not taken from the C library,
// whose main heap they would fragment once its mmap threshold has risen: a
// process that builds and drops large trees would keep what it dropped. So
// the C library's counters (mallinfo) do not see node memory;
// node_slab_mapped_bytes does. A chunk whose last block is freed is
// unmapped, unless it is its class's only chunk with room, so that a store
// that empties and fills again does not take a fresh chunk each time.
//
// Failure: node_alloc returns null (status 12 for the caller) and changes
// nothing. A chunk that cannot be mapped is no failure by itself: the block
// comes from malloc. Under VELLUMKEEP_ALLOC_HOOK every node_alloc is one
// allocation attempt, exactly as the engine_alloc it replaces, and
// node_slab_fail_chunk_maps makes every chunk mapping fail.
//
// Thread-safety: any thread may allocate and free at any time. Each class
// has one spin lock, a leaf held for a few pointer moves and never around a
// wait or a system call; the locks are taken around fork().
//
// Sanitizers: under AddressSanitizer every chunk is a root region of the
// leak checker, which scans its nodes (a node may hold the only pointer to a
// key's heap bytes), and free or unused blocks are poisoned, so a use after
// free of a node is still caught.
#ifndef VELLUMKEEP_ENGINE_COMMON_NODE_SLAB_H
#define VELLUMKEEP_ENGINE_COMMON_NODE_SLAB_H

#include <cstddef>
#include <cstdint>

namespace vk {

inline constexpr std::size_t node_block_max_bytes = 128;
inline constexpr std::size_t node_chunk_bytes = std::size_t{1} << 21;

// A block of `bytes` (8-aligned), or null when none can be had.
void* node_alloc(std::size_t bytes) noexcept;
// Whether block (not null) is a node block of a chunk.
bool node_slab_owns(const void* block) noexcept;
// Frees a block that node_slab_owns, given by the address node_alloc
// returned (debug builds stop on any other).
void node_slab_free(void* block) noexcept;
// Whether a pointer into an owned chunk is the start of one of its blocks.
bool node_slab_starts_block(const void* block) noexcept;

// Blocks handed out and not yet freed, and chunks held, across all classes
// (tests).
std::uint64_t node_slab_live_blocks() noexcept;
std::uint64_t node_slab_chunks() noexcept;
// Bytes mapped for chunks: the node memory the C library's counters miss.
std::uint64_t node_slab_mapped_bytes() noexcept;

#ifdef VELLUMKEEP_ALLOC_HOOK
// Every chunk mapping fails while on, as when the system has no memory left.
void node_slab_fail_chunk_maps(bool on) noexcept;
#endif

}  // namespace vk

#endif
