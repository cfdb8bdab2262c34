// GrowableArray: the growth rule, the element limit, and failures that leave
// the array and the element to append as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/growable_array.h"
#include "engine/common/memory.h"
#include "engine/common/participant_records.h"
#include "tests/engine/fake_host.h"

namespace vk {
namespace {

// Builds a bytes-kind key whose text is longer than the inline limit, so each call makes one
// allocation of its own; a failed make_string_key is reported through EXPECT and the key is still
// returned.
Key heap_key(int i) {
  const std::string s = "a key long enough for the heap #" + std::to_string(i);
  Key k;
  EXPECT_EQ(make_string_key(key_kind_bytes, s.data(), s.size(), &k), success_k);
  return k;
}
// The view points into the key's storage, so it is valid only while the key is alive and not moved
// from or destroyed.
std::string_view text_of(const Key& k) { return {key_bytes(k), key_length(k)}; }

// Every test runs between two resets of the fake host, so allocation counts and injected failures
// left by one test do not reach the next.
class ArraysTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { fake::reset_fake_host(); }
};

// Int keys need no storage of their own, so only growth allocates: append 1 gets capacity 4,
// append 5 doubles to 8 and append 9 doubles to 16, which makes the three attempts counted below.
TEST_F(ArraysTest, AppendsGrowToFourThenDouble) {
  KeyList list;
  const std::uint64_t expected_capacity[] = {4, 4, 4, 4, 8, 8, 8, 8, 16, 16};
  const std::uint64_t before = allocation_attempts();
  for (int i = 0; i < 10; ++i) {
    Key k = make_int_key(i);
    ASSERT_EQ(key_list_push(list, k), success_k);
    EXPECT_EQ(list.size, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(list.capacity, expected_capacity[i]) << "after append " << i + 1;
  }
  EXPECT_EQ(allocation_attempts() - before, 3u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(key_equal(list.data[i], make_int_key(i)));

  // clear keeps the storage: refilling to the old capacity allocates nothing.
  key_list_clear(list);
  EXPECT_EQ(list.capacity, 16u);
  const std::uint64_t after_clear = allocation_attempts();
  for (int i = 0; i < 16; ++i) {
    Key k = heap_key(i);
    ASSERT_EQ(key_list_push(list, k), success_k);
  }
  // Each heap_key call allocates once, and the 16 pushes into the kept capacity add nothing, so
  // the difference is exactly 16.
  EXPECT_EQ(allocation_attempts() - after_clear, 16u);  // the keys' own strings only
  EXPECT_EQ(list.capacity, 16u);
  key_list_destroy(list);
  EXPECT_EQ(list.data, nullptr);
  EXPECT_EQ(list.capacity, 0u);
}

// Reserving from empty rounds a small request up to 4; otherwise capacity is the larger of the
// request and double the old one, e.g. 4 reserve 5 gives 8 but 4 reserve 100 gives 100, and
// reserve 0 on empty stays at 0 with no storage.
TEST_F(ArraysTest, ReserveTakesTheLargerOfRequestAndDoubling) {
  const struct {
    std::uint64_t from_capacity, request, capacity;
  } cases[] = {
      {0, 1, 4}, {0, 3, 4}, {4, 4, 4}, {4, 5, 8}, {4, 100, 100}, {8, 9, 16}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from_capacity << " reserve " << c.request);
    KeyList list;
    if (c.from_capacity != 0) {
      ASSERT_EQ(key_list_reserve(list, c.from_capacity), success_k);
    }
    ASSERT_EQ(list.capacity, c.from_capacity);
    ASSERT_EQ(key_list_reserve(list, c.request), success_k);
    EXPECT_EQ(list.capacity, c.capacity);
    key_list_destroy(list);
  }
}

TEST_F(ArraysTest, ReserveBeyondElementLimitFailsWithoutAllocating) {
  KeyList list;
  Key k = heap_key(0);
  ASSERT_EQ(key_list_push(list, k), success_k);
  // The limit is the largest count whose byte size fits in 64 bits, so limit + 1 and UINT64_MAX
  // are refused before any allocation is tried.
  constexpr std::uint64_t limit = array_element_limit<Key>();
  static_assert(limit == UINT64_MAX / sizeof(Key));
  for (std::uint64_t n : {limit + 1, UINT64_MAX}) {
    const std::uint64_t before = allocation_attempts();
    EXPECT_EQ(key_list_reserve(list, n), out_of_memory_heap_k);
    EXPECT_EQ(allocation_attempts(), before);
  }
  EXPECT_EQ(list.size, 1u);
  EXPECT_EQ(list.capacity, 4u);
  // The pushed key was moved into the list, so a fresh key with the same text is built to compare
  // against.
  Key expected = heap_key(0);
  EXPECT_TRUE(key_equal(list.data[0], expected));
  destroy_key(expected);
  key_list_destroy(list);
}

TEST_F(ArraysTest, FailedPushLeavesElementWithCallerAndArrayUnchanged) {
  KeyList list;
  for (int i = 0; i < 4; ++i) {
    Key k = heap_key(i);
    ASSERT_EQ(key_list_push(list, k), success_k);
  }
  const Key* storage = list.data;
  Key extra = heap_key(4);
  const std::string extra_text(text_of(extra));

  // The injected failure hits the growth from 4 to 8, and the checks below show the array keeps
  // its storage, size and capacity while extra keeps its bytes.
  fail_allocation_after(1);
  EXPECT_EQ(key_list_push(list, extra), out_of_memory_heap_k);
  fail_allocation_after(0);
  EXPECT_EQ(text_of(extra), extra_text);
  EXPECT_EQ(list.data, storage);
  EXPECT_EQ(list.size, 4u);
  EXPECT_EQ(list.capacity, 4u);
  for (int i = 0; i < 4; ++i) {
    Key expected = heap_key(i);
    EXPECT_TRUE(key_equal(list.data[i], expected));
    destroy_key(expected);
  }

  // With memory back the same element goes in and the old ones move along.
  ASSERT_EQ(key_list_push(list, extra), success_k);
  // A successful push moves the key in and leaves the caller's key at length 0.
  EXPECT_EQ(key_length(extra), 0u);
  EXPECT_EQ(text_of(list.data[4]), extra_text);
  key_list_destroy(list);
}

TEST_F(ArraysTest, RecordListsMoveTheirKeysAndKeepTheirFields) {
  ReadSet reads;
  // Record pushes move the key out of the entry but copy the other fields as they are.
  ReadSetEntry e{heap_key(1), read_window_start | read_window_no_stop};
  ASSERT_EQ(read_set_push(reads, e), success_k);
  EXPECT_EQ(key_length(e.key), 0u);
  EXPECT_EQ(reads.data[0].flags, read_window_start | read_window_no_stop);

  WatchList watches;
  WatchRecord w{heap_key(2), 41, 1};
  ASSERT_EQ(watch_list_push(watches, w), success_k);
  EXPECT_EQ(key_length(w.key), 0u);
  EXPECT_EQ(watches.data[0].observed_seq, 41);
  EXPECT_EQ(watches.data[0].observed_erased, 1);

  // Moving an array hands its storage over and leaves the source empty.
  ReadSet taken;
  array_move(taken, reads);
  EXPECT_EQ(reads.data, nullptr);
  EXPECT_EQ(reads.size, 0u);
  EXPECT_EQ(taken.size, 1u);
  read_set_destroy(taken);
  read_set_destroy(reads);
  watch_list_destroy(watches);
}

TEST_F(ArraysTest, DestroyingAPairListReleasesHeldObjects) {
  fake::FakeObject o;
  PairList pairs;
  KeyValuePair p{heap_key(0), make_held_object(&o, nullptr)};
  ASSERT_EQ(pair_list_push(pairs, p), success_k);
  EXPECT_EQ(held_object(p.value), nullptr);
  // A result whose status is a failure is not released, so the object keeps its one reference;
  // only the successful result's destroy deletes it.
  PairListResult failed{pairs, out_of_memory_heap_k};
  destroy_pair_list_result(failed);  // dead: must not release
  EXPECT_EQ(o.refs, 1);
  PairListResult ok{pairs, success_k};
  destroy_pair_list_result(ok);
  EXPECT_EQ(o.deleted, 1);
}

}  // namespace
}  // namespace vk
