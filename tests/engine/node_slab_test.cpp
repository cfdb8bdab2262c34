// Tests of node blocks: every size a block can have comes back whole and
// distinct and goes back through engine_free; sizes the slab does not serve
// and malloc blocks are told apart; a failed allocation hands out nothing,
// and a chunk that cannot be mapped changes nothing of the slab; emptied
// chunks are unmapped but for one, which is reused, also while threads map
// and unmap chunks of one class at once; only a class's second chunk on
// asks for huge pages; the leak checker sees heap blocks only a node points
// to; fork() with threads allocating leaves the child able to allocate; and
// threads allocating and freeing each other's blocks never share one.
#include "engine/common/node_slab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/common/memory.h"
#include "tests/engine/watchdog.h"

#if defined(__SANITIZE_ADDRESS__)
#define VK_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_TEST_LSAN 1
#endif
#endif
#ifdef VK_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace vk {
namespace {

// Fills a block with a pattern naming its owner and index.
void stamp_block(void* p, std::size_t bytes, std::uint64_t tag) {
  auto* words = static_cast<std::uint64_t*>(p);
  for (std::size_t i = 0; i < bytes / 8; ++i) words[i] = tag + i;
}

bool block_has(const void* p, std::size_t bytes, std::uint64_t tag) {
  const auto* words = static_cast<const std::uint64_t*>(p);
  for (std::size_t i = 0; i < bytes / 8; ++i) {
    if (words[i] != tag + i) return false;
  }
  return true;
}

std::uintptr_t chunk_base(const void* block) {
  return reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{node_chunk_bytes - 1};
}

// Whether no page of the process is mapped at address (mincore refuses
// unmapped ranges).
bool unmapped(std::uintptr_t address) {
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(address), 1, &resident) != 0 && errno == ENOMEM;
}

// The slab's two counts of chunks agree (no chunk is being mapped).
void expect_mapped_bytes_match_chunks() {
  EXPECT_EQ(node_slab_mapped_bytes(), node_slab_chunks() * node_chunk_bytes);
}

TEST(NodeSlab, EverySizeComesBackWholeAndGoesBackThroughEngineFree) {
  const std::uint64_t live = node_slab_live_blocks();
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (std::size_t bytes = 8; bytes <= node_block_max_bytes; bytes += 8) {
    for (int i = 0; i < 100; ++i) {
      void* p = node_alloc(bytes);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
      EXPECT_TRUE(node_slab_owns(p));
      stamp_block(p, bytes, blocks.size() << 8);
      blocks.emplace_back(p, bytes);
    }
  }
  EXPECT_EQ(node_slab_live_blocks(), live + blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(block_has(blocks[i].first, blocks[i].second, i << 8)) << "block " << i << " overlaps another";
  }
  for (auto& [p, bytes] : blocks) engine_free(p);
  EXPECT_EQ(node_slab_live_blocks(), live);
}

TEST(NodeSlab, OtherSizesAndMallocBlocksAreNotNodeBlocks) {
  struct Case {
    std::size_t bytes;
  };
  for (const Case c : {Case{0}, Case{12}, Case{node_block_max_bytes + 8}, Case{4096}}) {
    void* p = node_alloc(c.bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(node_slab_owns(p)) << c.bytes;
    engine_free(p);
  }
  void* m = engine_alloc(96);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(node_slab_owns(m));
  engine_free(m);
  engine_free(nullptr);
}

#ifdef VELLUMKEEP_ALLOC_HOOK
TEST(NodeSlab, AFailedAllocationHandsOutNothing) {
  void* before = node_alloc(96);
  ASSERT_NE(before, nullptr);
  const std::uint64_t live = node_slab_live_blocks();
  fail_allocation_after(1);
  EXPECT_EQ(node_alloc(96), nullptr);
  fail_allocation_after(0);
  EXPECT_EQ(node_slab_live_blocks(), live);
  void* after = node_alloc(96);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  engine_free(before);
  engine_free(after);
}

// No chunk can be mapped: once the room the class has is used up, blocks
// come from malloc and go back through engine_free, and the slab's counts do
// not move; once mapping works again the slab serves again, and a class
// with room serves from it without mapping.
TEST(NodeSlab, AChunkThatCannotBeMappedChangesNothing) {
  constexpr std::size_t bytes = 120;
  const std::uint64_t live = node_slab_live_blocks();
  const std::uint64_t chunks = node_slab_chunks();
  const std::uint64_t mapped = node_slab_mapped_bytes();
  node_slab_fail_chunk_maps(true);
  std::vector<void*> room, fallback;
  while (fallback.size() < 100) {
    void* p = node_alloc(bytes);
    ASSERT_NE(p, nullptr);
    if (node_slab_owns(p)) {
      ASSERT_TRUE(fallback.empty()) << "a node block after a malloc one, with no chunk mapped";
      ASSERT_LE(room.size(), chunks * node_chunk_bytes / bytes) << "more blocks than the chunks hold";
      room.push_back(p);
      continue;
    }
    stamp_block(p, bytes, fallback.size() << 8);
    fallback.push_back(p);
  }
  EXPECT_EQ(node_slab_live_blocks(), live + room.size());
  EXPECT_EQ(node_slab_chunks(), chunks);
  EXPECT_EQ(node_slab_mapped_bytes(), mapped);
  node_slab_fail_chunk_maps(false);

  void* first = node_alloc(bytes);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(node_slab_owns(first));
  node_slab_fail_chunk_maps(true);
  void* second = node_alloc(bytes);
  node_slab_fail_chunk_maps(false);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(node_slab_owns(second)) << "a chunk with room needs no mapping";
  EXPECT_EQ(chunk_base(second), chunk_base(first));

  for (std::size_t i = 0; i < fallback.size(); ++i) {
    ASSERT_TRUE(block_has(fallback[i], bytes, i << 8));
    engine_free(fallback[i]);
  }
  for (void* p : room) engine_free(p);
  engine_free(first);
  engine_free(second);
  EXPECT_EQ(node_slab_live_blocks(), live);
  expect_mapped_bytes_match_chunks();
}
#endif

// Three chunks' worth freed: the emptied chunks are unmapped, so their
// ranges are no node's any more, but for one, which the next round starts
// in.
TEST(NodeSlab, EmptiedChunksAreUnmappedButOneWhichIsReused) {
  constexpr std::size_t bytes = 88;
  const std::size_t n = 3 * node_chunk_bytes / bytes;
  const std::uint64_t live = node_slab_live_blocks();
  const std::uint64_t chunks = node_slab_chunks();
  std::set<std::uintptr_t> kept;
  for (int round = 0; round < 2; ++round) {
    std::vector<void*> blocks(n);
    for (void*& p : blocks) {
      p = node_alloc(bytes);
      ASSERT_NE(p, nullptr);
      stamp_block(p, bytes, 7);
    }
    if (round > 0) {
      EXPECT_EQ(kept.count(chunk_base(blocks[0])), 1u) << "the round did not start in the spare";
    }
    EXPECT_GE(node_slab_chunks(), chunks + 3);
    expect_mapped_bytes_match_chunks();
    std::set<std::uintptr_t> used;
    for (void* p : blocks) used.insert(chunk_base(p));
    // Nothing is allocated between the frees and the checks, so no other
    // mapping can land in a range just given back.
    std::vector<std::uintptr_t> owned, gone, stray;
    owned.reserve(used.size());
    gone.reserve(used.size());
    stray.reserve(used.size());
    for (void* p : blocks) {
      ASSERT_TRUE(block_has(p, bytes, 7));
      engine_free(p);
    }
    for (std::uintptr_t c : used) {
      if (node_slab_owns(reinterpret_cast<void*>(c))) owned.push_back(c);
      else if (unmapped(c)) gone.push_back(c);
      else stray.push_back(c);
    }
    EXPECT_EQ(node_slab_live_blocks(), live);
    EXPECT_LE(node_slab_chunks(), chunks + 1);
    expect_mapped_bytes_match_chunks();
    EXPECT_LE(owned.size(), 1u);
    EXPECT_GE(gone.size(), 3u);
    EXPECT_TRUE(stray.empty()) << stray.size() << " emptied chunks left mapped";
    kept.clear();
    kept.insert(owned.begin(), owned.end());
  }
}

// Threads fill and empty more than a chunk each of one class, round after
// round, so chunks are mapped and unmapped while others take blocks from
// the same class: no block is shared, and the rounds end with no more than
// the one spare mapped.
TEST(NodeSlab, ChunksComeAndGoWhileThreadsAllocate) {
  constexpr int threads = 4;
  constexpr std::size_t bytes = 64;
  constexpr std::size_t per_round = node_chunk_bytes * 3 / 2 / bytes;
  const std::uint64_t live = node_slab_live_blocks();
  const std::uint64_t chunks = node_slab_chunks();
  test::run_threads_with_watchdog(threads, [&](int t) {
    std::vector<void*> mine(per_round);
    for (int round = 0; round < 6; ++round) {
      const std::uint64_t tag = (static_cast<std::uint64_t>(t) << 40) | (static_cast<std::uint64_t>(round) << 32);
      for (void*& p : mine) {
        p = node_alloc(bytes);
        ASSERT_NE(p, nullptr);
        stamp_block(p, bytes, tag);
      }
      for (void* p : mine) {
        ASSERT_TRUE(block_has(p, bytes, tag));
        engine_free(p);
      }
    }
  });
  EXPECT_EQ(node_slab_live_blocks(), live);
  EXPECT_LE(node_slab_chunks(), chunks + 1);
  expect_mapped_bytes_match_chunks();
}

#if !defined(VK_TEST_LSAN) && defined(MADV_HUGEPAGE)
// The flags of the mapping holding address, from /proc/self/smaps; empty
// when none holds it.
std::string mapping_flags(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= address && address < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return {};
}

// A class's first chunk stays on small pages, so a process with small
// stores only pays for what it touches; from its second chunk on, a class
// asks for huge pages.
TEST(NodeSlab, OnlyAClassesSecondChunkOnAsksForHugePages) {
  if (node_slab_chunks() != 0) GTEST_SKIP() << "needs a process with no chunk yet";
  constexpr std::size_t bytes = 104;
  std::vector<void*> blocks{node_alloc(bytes)};
  ASSERT_TRUE(node_slab_owns(blocks[0]));
  const std::uintptr_t first = chunk_base(blocks[0]);
  while (chunk_base(blocks.back()) == first) {
    blocks.push_back(node_alloc(bytes));
    ASSERT_TRUE(node_slab_owns(blocks.back()));
  }
  const std::string small = mapping_flags(first);
  const std::string huge = mapping_flags(chunk_base(blocks.back()));
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(huge.empty());
  EXPECT_EQ(small.find(" hg "), std::string::npos) << small;
  EXPECT_NE(huge.find(" hg "), std::string::npos) << huge;
  for (void* p : blocks) engine_free(p);
}
#endif

#ifdef VK_TEST_LSAN
void* volatile g_leak_test_node;

// Out of line, and the stack overwritten after it, so that no copy of the
// heap pointer outlives it anywhere but in the node.
[[gnu::noinline]] void hang_heap_block_on_a_node() {
  auto** node = static_cast<void**>(node_alloc(16));
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node_slab_owns(node));
  node[0] = std::malloc(100);
  g_leak_test_node = node;
}

[[gnu::noinline]] void overwrite_stack() {
  volatile char bytes[8192];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = 0;
}

// A node may hold the only pointer to a key's heap bytes: the leak checker
// must find it through the chunk, which it does not scan unless told to.
TEST(NodeSlab, TheLeakCheckerSeesWhatNodesPointTo) {
  hang_heap_block_on_a_node();
  overwrite_stack();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  auto** node = static_cast<void**>(g_leak_test_node);
  std::free(node[0]);
  engine_free(node);
}
#endif

// fork() while other threads allocate and free: the child's first node
// allocation must not find a class lock held by a thread it does not have.
TEST(NodeSlab, ForkWhileThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&] {
      std::vector<void*> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) mine.push_back(node_alloc(96));
        for (void* p : mine) engine_free(p);
        mine.clear();
      }
    });
  }
  // Joined before any check, so a failure reports instead of aborting.
  bool forked = true, hung = false, failed = false;
  for (int i = 0; i < 40 && forked && !hung && !failed; ++i) {
    const pid_t child = fork();
    if (child < 0) {
      forked = false;
      break;
    }
    if (child == 0) {
      void* p = node_alloc(96);
      engine_free(p);
      _exit(p == nullptr ? 1 : 0);
    }
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 10000 && done == 0; ++waited) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) usleep(1000);
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      hung = true;
    } else {
      failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  stop.store(true);
  for (std::thread& w : workers) w.join();
  EXPECT_TRUE(forked);
  EXPECT_FALSE(hung) << "the child hung on a slab lock";
  EXPECT_FALSE(failed);
}

// Each thread allocates, marks and frees blocks of two classes, and frees
// the blocks its neighbour handed over: a block given to two threads at
// once, or a free list broken by a race, shows as a pattern overwritten.
TEST(NodeSlab, ThreadsNeverShareABlock) {
  constexpr int threads = 4;
  constexpr std::size_t per_thread = 20000;
  const std::uint64_t live = node_slab_live_blocks();
  std::vector<std::vector<void*>> handed(threads);
  for (int t = 0; t < threads; ++t) {
    for (std::size_t i = 0; i < per_thread; ++i) handed[t].push_back(node_alloc(96));
  }
  test::run_threads_with_watchdog(threads, [&](int t) {
    std::vector<std::pair<void*, std::size_t>> mine;
    for (int round = 0; round < 4; ++round) {
      for (std::size_t i = 0; i < per_thread / 4; ++i) {
        const std::size_t bytes = i % 2 == 0 ? 96 : 72;
        void* p = node_alloc(bytes);
        ASSERT_NE(p, nullptr);
        stamp_block(p, bytes, (static_cast<std::uint64_t>(t) << 40) | (mine.size() << 8));
        mine.emplace_back(p, bytes);
      }
      for (std::size_t i = 0; i < mine.size(); ++i) {
        const std::uint64_t tag = (static_cast<std::uint64_t>(t) << 40) | (i << 8);
        ASSERT_TRUE(block_has(mine[i].first, mine[i].second, tag));
      }
      for (std::size_t i = round % 2; i < mine.size(); i += 2) engine_free(mine[i].first);
      std::vector<std::pair<void*, std::size_t>> kept;
      for (std::size_t i = 1 - round % 2; i < mine.size(); i += 2) kept.push_back(mine[i]);
      // Renumbered so the tags checked next round are the ones written.
      for (std::size_t i = 0; i < kept.size(); ++i) {
        stamp_block(kept[i].first, kept[i].second,
                    (static_cast<std::uint64_t>(t) << 40) | (i << 8));
      }
      mine.swap(kept);
    }
    for (auto& [p, bytes] : mine) engine_free(p);
    for (void* p : handed[(t + 1) % threads]) engine_free(p);
  });
  EXPECT_EQ(node_slab_live_blocks(), live);
}

}  // namespace
}  // namespace vk
