// Tests of node blocks: every size a block can have comes back whole and
// distinct and goes back through engine_free; sizes the slab does not serve
// and malloc blocks are told apart; a failed allocation hands out nothing;
// freed chunks serve later allocations instead of new ones; and threads
// allocating and freeing each other's blocks never share one.
#include "engine/common/node_slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/common/memory.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

std::uintptr_t chunk_base(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) & ~static_cast<std::uintptr_t>(node_chunk_bytes - 1);
}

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
#endif

// Three chunks' worth freed and taken again: the second round finds its
// blocks in the chunks of the first, emptied ones included.
TEST(NodeSlab, FreedChunksServeLaterAllocations) {
  constexpr std::size_t bytes = 88;
  const std::size_t n = 3 * node_chunk_bytes / bytes;
  const std::uint64_t live = node_slab_live_blocks();
  std::vector<void*> blocks(n);
  std::set<std::uintptr_t> first_chunks;
  for (void*& p : blocks) {
    p = node_alloc(bytes);
    ASSERT_NE(p, nullptr);
    first_chunks.insert(chunk_base(p));
  }
  for (void* p : blocks) engine_free(p);
  EXPECT_EQ(node_slab_live_blocks(), live);
  for (void*& p : blocks) {
    p = node_alloc(bytes);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(first_chunks.count(chunk_base(p)) == 1) << "a new chunk while freed ones wait";
    stamp_block(p, bytes, 7);
  }
  for (void* p : blocks) {
    ASSERT_TRUE(block_has(p, bytes, 7));
    engine_free(p);
  }
  EXPECT_EQ(node_slab_live_blocks(), live);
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
