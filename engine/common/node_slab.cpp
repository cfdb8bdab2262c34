#include "engine/common/node_slab.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <new>

#include <pthread.h>

#include "engine/common/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define VK_NODE_SLAB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_NODE_SLAB_ASAN 1
#endif
#endif

#include <sys/mman.h>

#ifdef VK_NODE_SLAB_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace vk {

namespace {

#ifdef VK_NODE_SLAB_ASAN
inline void poison(void* p, std::size_t n) noexcept { ASAN_POISON_MEMORY_REGION(p, n); }
inline void unpoison(void* p, std::size_t n) noexcept { ASAN_UNPOISON_MEMORY_REGION(p, n); }
// The leak checker scans the heap, globals and stacks, not mappings of our
// own: a chunk is registered so that the keys its nodes point to are seen.
inline void scan_for_leaks(void* p, std::size_t n) noexcept { __lsan_register_root_region(p, n); }
inline void stop_scanning(void* p, std::size_t n) noexcept { __lsan_unregister_root_region(p, n); }
#else
inline void poison(void*, std::size_t) noexcept {}
inline void unpoison(void*, std::size_t) noexcept {}
inline void scan_for_leaks(void*, std::size_t) noexcept {}
inline void stop_scanning(void*, std::size_t) noexcept {}
#endif

constexpr std::size_t granule = 8;
constexpr std::size_t class_count = node_block_max_bytes / granule;
constexpr unsigned chunk_shift = 21;
static_assert(node_chunk_bytes == std::size_t{1} << chunk_shift);
// User addresses of x86-64 and AArch64 with 4-level tables; a chunk mapped
// above is given back and the request goes to malloc.
constexpr unsigned address_bits = 47;
constexpr std::size_t chunk_slots = std::size_t{1} << (address_bits - chunk_shift);

// One bit per chunk-sized slot of the address space: 8 MiB of zero pages
// that the system backs only where a chunk sets a bit.
std::atomic<std::uint64_t> g_owned[chunk_slots / 64];

struct FreeBlock {
  FreeBlock* next;
};

// The header at the start of every chunk; blocks follow it.
struct Chunk {
  // Every chunk of the class.
  Chunk* all_next;
  Chunk* all_prev;
  // Chunks of the class with a free block or untouched room.
  Chunk* room_next;
  Chunk* room_prev;
  bool has_room;
  FreeBlock* free;
  char* untouched;
  char* end;
  std::uint64_t live;
  std::size_t block_bytes;
};

constexpr std::size_t header_bytes = (sizeof(Chunk) + 63) / 64 * 64;

// A test-and-set lock: held for a few pointer moves only.
struct SpinLock {
  std::atomic<bool> held{false};

  void lock() noexcept {
    while (held.exchange(true, std::memory_order_acquire)) {
      while (held.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  void unlock() noexcept { held.store(false, std::memory_order_release); }
};

struct SpinGuard {
  explicit SpinGuard(SpinLock& l) noexcept : lock(l) { lock.lock(); }
  ~SpinGuard() { lock.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
  SpinLock& lock;
};

struct SlabClass {
  SpinLock lock;
  Chunk* all = nullptr;
  Chunk* room = nullptr;
};

SlabClass g_classes[class_count];

// A fork() while another thread holds a class lock would leave that lock
// held for ever in the child, so every class lock is taken around fork, as
// the C library does with its own.
void lock_all_classes() noexcept {
  for (SlabClass& k : g_classes) k.lock.lock();
}
void unlock_all_classes() noexcept {
  for (SlabClass& k : g_classes) k.lock.unlock();
}
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(lock_all_classes, unlock_all_classes, unlock_all_classes);

inline std::size_t slot_of(const void* p) noexcept {
  return reinterpret_cast<std::uintptr_t>(p) >> chunk_shift;
}

inline void set_owned(const void* chunk, bool on) noexcept {
  const std::size_t s = slot_of(chunk);
  const std::uint64_t bit = std::uint64_t{1} << (s % 64);
  if (on) {
    g_owned[s / 64].fetch_or(bit, std::memory_order_relaxed);
  } else {
    g_owned[s / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
}

inline Chunk* chunk_of(const void* block) noexcept {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) &
                                  ~static_cast<std::uintptr_t>(node_chunk_bytes - 1));
}

// Bytes mapped for chunks, for the figures tests and benchmarks read.
std::atomic<std::uint64_t> g_mapped_bytes{0};

#ifdef VELLUMKEEP_ALLOC_HOOK
std::atomic<bool> g_fail_chunk_maps{false};
#endif

// A fresh chunk-aligned region straight from the system, or null. Not from
// the C library: its 2 MiB blocks land in the main heap once the library's
// mmap threshold has risen, and the chunks freed there fragment it, so a
// process that builds and drops large trees keeps growing. mmap gives no
// alignment beyond a page, so one chunk more is mapped and the ends cut
// off. Huge pages only when asked: a huge page is resident whole from its
// first touch, which a process with only small stores should not pay for.
void* map_region(bool huge) noexcept {
#ifdef VELLUMKEEP_ALLOC_HOOK
  if (g_fail_chunk_maps.load(std::memory_order_relaxed)) return nullptr;
#endif
  constexpr std::size_t span = 2 * node_chunk_bytes;
  void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t aligned = (at + node_chunk_bytes - 1) & ~std::uintptr_t{node_chunk_bytes - 1};
  char* p = reinterpret_cast<char*>(aligned);
  // A cut that fails (the system's limit of mappings) leaves untouched
  // pages mapped, which cost address space only.
  if (aligned != at) munmap(m, aligned - at);
  munmap(p + node_chunk_bytes, at + span - aligned - node_chunk_bytes);
#if !defined(VK_NODE_SLAB_ASAN) && defined(MADV_HUGEPAGE)
  if (huge) madvise(p, node_chunk_bytes, MADV_HUGEPAGE);
#else
  (void)huge;
#endif
  g_mapped_bytes.fetch_add(node_chunk_bytes, std::memory_order_relaxed);
  return p;
}

void unmap_region(void* p) noexcept {
  g_mapped_bytes.fetch_sub(node_chunk_bytes, std::memory_order_relaxed);
  // Unmapping a chunk inside a merged mapping splits it, which the system's
  // limit of mappings can refuse: then its pages go back and its address
  // range stays mapped, unused.
  if (munmap(p, node_chunk_bytes) != 0) madvise(p, node_chunk_bytes, MADV_DONTNEED);
}

void reset_chunk(Chunk* c, std::size_t block_bytes) noexcept {
  char* base = reinterpret_cast<char*>(c);
  c->all_next = c->all_prev = nullptr;
  c->room_next = c->room_prev = nullptr;
  c->has_room = false;
  c->free = nullptr;
  c->untouched = base + header_bytes;
  c->end = base + header_bytes + (node_chunk_bytes - header_bytes) / block_bytes * block_bytes;
  c->live = 0;
  c->block_bytes = block_bytes;
  poison(c->untouched, static_cast<std::size_t>(c->end - c->untouched));
}

// A chunk for blocks of block_bytes, reset, on no list; null when none can
// be had.
Chunk* obtain_chunk(std::size_t block_bytes, bool huge) noexcept {
  void* p = map_region(huge);
  if (p == nullptr) return nullptr;
  if (slot_of(p) >= chunk_slots) {
    unmap_region(p);
    return nullptr;
  }
  auto* c = static_cast<Chunk*>(p);
  // The range may carry the poison of whoever mapped it before.
  unpoison(c, node_chunk_bytes);
  set_owned(c, true);
  scan_for_leaks(c, node_chunk_bytes);
  reset_chunk(c, block_bytes);
  return c;
}

// An emptied chunk back to the system. Its bit is cleared first, so a block
// malloc later maps in the same range is never taken for a node.
void release_chunk(Chunk* c) noexcept {
  set_owned(c, false);
  stop_scanning(c, node_chunk_bytes);
  unpoison(c, node_chunk_bytes);
  unmap_region(c);
}

void room_push(SlabClass& k, Chunk* c) noexcept {
  c->has_room = true;
  c->room_prev = nullptr;
  c->room_next = k.room;
  if (k.room != nullptr) k.room->room_prev = c;
  k.room = c;
}

void room_remove(SlabClass& k, Chunk* c) noexcept {
  c->has_room = false;
  if (c->room_prev != nullptr) c->room_prev->room_next = c->room_next;
  else k.room = c->room_next;
  if (c->room_next != nullptr) c->room_next->room_prev = c->room_prev;
  c->room_next = c->room_prev = nullptr;
}

void all_push(SlabClass& k, Chunk* c) noexcept {
  c->all_prev = nullptr;
  c->all_next = k.all;
  if (k.all != nullptr) k.all->all_prev = c;
  k.all = c;
}

void all_remove(SlabClass& k, Chunk* c) noexcept {
  if (c->all_prev != nullptr) c->all_prev->all_next = c->all_next;
  else k.all = c->all_next;
  if (c->all_next != nullptr) c->all_next->all_prev = c->all_prev;
}

// A block of a chunk with room (under the class lock).
void* take_block(SlabClass& k, Chunk* c) noexcept {
  void* block;
  if (c->free != nullptr) {
    FreeBlock* f = c->free;
    unpoison(f, c->block_bytes);
    c->free = f->next;
    block = f;
  } else {
    block = c->untouched;
    c->untouched += c->block_bytes;
    unpoison(block, c->block_bytes);
  }
  ++c->live;
  if (c->free == nullptr && c->untouched == c->end) room_remove(k, c);
  return block;
}

}  // namespace

void* node_alloc(std::size_t bytes) noexcept {
#ifdef VELLUMKEEP_ALLOC_HOOK
  if (allocation_should_fail()) return nullptr;
#endif
  if (bytes == 0 || bytes > node_block_max_bytes || bytes % granule != 0) {
    return std::malloc(bytes == 0 ? 1 : bytes);
  }
  SlabClass& k = g_classes[bytes / granule - 1];
  bool first = false;
  {
    SpinGuard g(k.lock);
    if (k.room != nullptr) return take_block(k, k.room);
    first = k.all == nullptr;
  }
  // A new chunk is a call into the system: made outside the lock. Another
  // thread may have made room meanwhile, which is harmless (the chunk is
  // used later). A class's first chunk takes small pages: only trees that
  // outgrow it are large enough for the TLB to matter.
  Chunk* c = obtain_chunk(bytes, !first);
  if (c == nullptr) return std::malloc(bytes);
  SpinGuard g(k.lock);
  all_push(k, c);
  room_push(k, c);
  return take_block(k, c);
}

bool node_slab_owns(const void* block) noexcept {
  const std::size_t s = slot_of(block);
  if (s >= chunk_slots) return false;
  return (g_owned[s / 64].load(std::memory_order_relaxed) >> (s % 64) & 1u) != 0;
}

void node_slab_free(void* block) noexcept {
  Chunk* c = chunk_of(block);
  // A pointer into a block (a base-class view of a node) would go onto the
  // free list as if it were one, and the next two blocks handed out overlap.
  assert(node_slab_starts_block(block) && "a node block is freed through its own address");
  SlabClass& k = g_classes[c->block_bytes / granule - 1];
  bool emptied = false;
  {
    SpinGuard g(k.lock);
    auto* f = static_cast<FreeBlock*>(block);
    f->next = c->free;
    c->free = f;
    poison(block, c->block_bytes);
    --c->live;
    if (!c->has_room) room_push(k, c);
    // An empty chunk stays while it is the class's only room, so a store
    // that empties and fills again does not fault its pages in each time.
    if (c->live == 0 && (c->room_next != nullptr || c->room_prev != nullptr)) {
      room_remove(k, c);
      all_remove(k, c);
      emptied = true;
    }
  }
  if (emptied) release_chunk(c);
}

bool node_slab_starts_block(const void* block) noexcept {
  const Chunk* c = chunk_of(block);
  const auto at = static_cast<std::size_t>(static_cast<const char*>(block) - reinterpret_cast<const char*>(c));
  return at >= header_bytes && (at - header_bytes) % c->block_bytes == 0;
}

std::uint64_t node_slab_live_blocks() noexcept {
  std::uint64_t live = 0;
  for (SlabClass& k : g_classes) {
    SpinGuard g(k.lock);
    for (const Chunk* c = k.all; c != nullptr; c = c->all_next) live += c->live;
  }
  return live;
}

std::uint64_t node_slab_mapped_bytes() noexcept {
  return g_mapped_bytes.load(std::memory_order_relaxed);
}

#ifdef VELLUMKEEP_ALLOC_HOOK
void node_slab_fail_chunk_maps(bool on) noexcept {
  g_fail_chunk_maps.store(on, std::memory_order_relaxed);
}
#endif

std::uint64_t node_slab_chunks() noexcept {
  std::uint64_t chunks = 0;
  for (SlabClass& k : g_classes) {
    SpinGuard g(k.lock);
    for (const Chunk* c = k.all; c != nullptr; c = c->all_next) ++chunks;
  }
  return chunks;
}

}  // namespace vk
