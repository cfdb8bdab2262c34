// The batch index: one slot per distinct key naming its last element, room
// that grows with distinct keys rather than elements, and failures that
// leave nothing behind.
#include "engine/hash/batch_index.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/common/memory.h"

namespace vk {
namespace {

std::vector<Key> string_keys(const std::vector<int>& ids) {
  std::vector<Key> keys;
  for (int id : ids) {
    const std::string s = "batch-key-" + std::to_string(id);
    Key k;
    EXPECT_EQ(make_string_key(key_kind_str, s.data(), s.size(), &k), success_k);
    keys.push_back(k);
  }
  return keys;
}

// key id -> the element the index names for it.
std::map<std::string, std::uint64_t> named(const BatchIndex& index, const std::vector<Key>& keys) {
  std::map<std::string, std::uint64_t> out;
  batch_index_for_each(index, [&](std::uint64_t item, std::uint64_t hash32) {
    EXPECT_EQ(hash32, hash_key(keys[item]) & 0xffffffffu);
    const std::string text(key_bytes(keys[item]), key_length(keys[item]));
    EXPECT_TRUE(out.emplace(text, item).second) << "a key named twice: " << text;
  });
  return out;
}

TEST(BatchIndex, NamesEachDistinctKeysLastElement) {
  // 5,000 distinct keys, each written three times in interleaved rounds:
  // the index grows past its first block and keeps only the third round.
  std::vector<int> ids;
  for (int round = 0; round < 3; ++round) {
    for (int id = 0; id < 5000; ++id) ids.push_back(id);
  }
  std::vector<Key> keys = string_keys(ids);
  BatchIndex index;
  ASSERT_EQ(build_batch_index(index, keys.size(), [&](std::uint64_t i) -> const Key& { return keys[i]; }),
            success_k);
  EXPECT_EQ(index.count, 5000u);
  EXPECT_LE(index.capacity, 8192u) << "room follows distinct keys, not elements";
  const auto got = named(index, keys);
  ASSERT_EQ(got.size(), 5000u);
  for (const auto& [text, item] : got) EXPECT_GE(item, 10000u) << text;
  destroy_batch_index(index);
  for (Key& k : keys) destroy_key(k);
}

TEST(BatchIndex, RepeatedKeyNeedsOneSlotAndFailuresLeaveItEmpty) {
  std::vector<Key> one = string_keys({7});
  BatchIndex index;
  ASSERT_EQ(build_batch_index(index, 1'000'000, [&](std::uint64_t) -> const Key& { return one[0]; }),
            success_k);
  EXPECT_EQ(index.count, 1u);
  EXPECT_LE(index.capacity, 1024u);
  destroy_batch_index(index);

  std::vector<int> ids;
  for (int id = 0; id < 3000; ++id) ids.push_back(id);
  std::vector<Key> keys = string_keys(ids);
  for (std::uint64_t n : {1u, 2u, 3u}) {
    SCOPED_TRACE(n);
    fail_allocation_after(n);
    const Status st =
        build_batch_index(index, keys.size(), [&](std::uint64_t i) -> const Key& { return keys[i]; });
    fail_allocation_after(0);
    EXPECT_EQ(st, out_of_memory_heap_k);
    EXPECT_EQ(index.slots, nullptr);
    EXPECT_EQ(index.count, 0u);
  }
  EXPECT_EQ(build_batch_index(index, batch_index_max_elements + 1,
                              [&](std::uint64_t) -> const Key& { return one[0]; }),
            out_of_memory_heap_k);
  EXPECT_EQ(index.slots, nullptr);
  for (Key& k : keys) destroy_key(k);
  destroy_key(one[0]);
}

}  // namespace
}  // namespace vk
