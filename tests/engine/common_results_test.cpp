// Status-carrying results and every allocating copy under allocation failure:
// a failure is status 12, the destination is untouched and nothing leaks
// (the ASan build checks the leaks).
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/results.h"
#include "tests/engine/fake_host.h"

namespace vk {
namespace {

using fake::FakeObject;

// Longer than eight bytes, so a key or value made from it needs one heap allocation; the inline
// test below shows that eight bytes need none. Each failing copy relies on that single allocation.
constexpr std::string_view long_text = "more than eight bytes, so on the heap";

Key long_key() {
  Key k;
  // EXPECT rather than ASSERT, since ASSERT_* can only return from a void function.
  EXPECT_EQ(make_string_key(key_kind_str, long_text.data(), long_text.size(), &k), success_k);
  return k;
}
Value long_value(std::uint64_t kind = value_kind_str) {
  Value v;
  EXPECT_EQ(make_string_value(kind, long_text.data(), long_text.size(), &v), success_k);
  return v;
}
// The view points into the key or value itself and is valid only while that lives.
std::string_view text_of(const Key& k) { return {key_bytes(k), key_length(k)}; }
std::string_view text_of(const Value& v) { return {value_bytes(v), value_length(v)}; }

class ResultsTest : public ::testing::Test {
 protected:
  // Reset on both sides, so the decref log and any pending allocation failure never carry over
  // from one test to the next.
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override {
    fake::reset_fake_host();
    // Runs the releases the guard still holds back.
    drain_operation_guard(guard);
  }
  // The guard every held value in these tests names; pinning it defers releases made through it.
  OperationGuard guard;
};

// Given success_k, a failure setter stores unknown_k instead, so a failed result can never read as
// ok. Other statuses are stored unchanged, and the handle result's handle is nulled.
TEST_F(ResultsTest, FailureSettersNeverStoreSuccess) {
  const struct {
    Status given, stored;
  } cases[] = {{success_k, unknown_k}, {key_not_found_k, key_not_found_k},
               {out_of_memory_heap_k, out_of_memory_heap_k}, {write_conflict_k, write_conflict_k}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    int dummy = 0;
    HandleResult h = make_handle_result(&dummy);
    fail_handle_result(h, c.given);
    EXPECT_EQ(h.status, c.stored);
    EXPECT_EQ(h.handle, nullptr);

    ValueResult v{};
    fail_value_result(v, c.given);
    EXPECT_EQ(v.status, c.stored);
    EXPECT_FALSE(value_result_ok(v));

    KeyResult k{};
    // The same setter name also serves KeyResult.
    fail_value_result(k, c.given);
    EXPECT_EQ(k.status, c.stored);

    PairResult p{};
    fail_pair_result(p, c.given);
    EXPECT_EQ(p.status, c.stored);
    EXPECT_FALSE(pair_result_ok(p));
  }
}

// The second allocation fails: the key's copy gets its memory, the value's copy does not, so
// copy_pair_to_result must free the key copy itself. Otherwise ASan reports a leak, or a double
// free if the destroy below freed it again.
TEST_F(ResultsTest, PairCopyWhoseValueCannotCopyKeepsNoKeyCopy) {
  Key k = long_key();
  Value v = long_value();
  fail_allocation_after(2);  // the key's copy gets memory, the value's does not
  PairResult r = copy_pair_to_result(k, v);
  EXPECT_EQ(r.status, out_of_memory_heap_k);
  destroy_pair_result(r);  // dead payload: must touch nothing
  // 0 clears the failure before the originals are destroyed.
  fail_allocation_after(0);
  destroy_key(k);
  destroy_value(v);
}

// The key's allocation fails first, so the held object must keep its count of 1. A later
// successful copy takes one reference (2), and destroying the result gives it back (1).
TEST_F(ResultsTest, PairCopyWhoseKeyCannotCopyTakesNoReference) {
  FakeObject o;
  Key k = long_key();
  Value v = make_held_object(&o, &guard);
  fail_allocation_after(1);
  PairResult r = copy_pair_to_result(k, v);
  EXPECT_EQ(r.status, out_of_memory_heap_k);
  EXPECT_EQ(o.refs, 1);
  fail_allocation_after(0);

  r = copy_pair_to_result(k, v);
  ASSERT_EQ(r.status, success_k);
  EXPECT_EQ(o.refs, 2);
  EXPECT_EQ(text_of(r.key), long_text);
  destroy_pair_result(r);
  EXPECT_EQ(o.refs, 1);
  destroy_key(k);
  destroy_value(v);
}

// Replacing dst's live payload releases a through the guard. While the pin is held that release is
// deferred, so a keeps its reference until the block ends.
TEST_F(ResultsTest, MoveAssignOfResultsReleasesOnlyLivePayloads) {
  FakeObject a, b;
  ValueResult dst{make_held_object(&a, &guard), success_k};
  ValueResult src{make_held_object(&b, &guard), success_k};
  {
    GuardPin pin(&guard);
    move_assign_value_result(dst, src);
    EXPECT_EQ(a.refs, 1);  // released through the guard: deferred
  }
  // Leaving the pin runs the deferred release, and a reaches 0.
  EXPECT_EQ(a.deleted, 1);
  EXPECT_EQ(b.refs, 1);
  EXPECT_EQ(held_object(dst.value), &b);
  // A self-move must leave the one reference to b alone.
  move_assign_value_result(dst, dst);
  EXPECT_EQ(b.refs, 1);

  // A failed record's payload is dead: neither destroyed nor moved.
  ValueResult failed{make_held_object(&b, &guard), out_of_memory_heap_k};
  destroy_value_result(failed);
  EXPECT_EQ(b.refs, 1);
  // The dead payload is not moved, but dst's live one is released, so b reaches 0 here.
  move_assign_value_result(dst, failed);  // destroys dst's live payload
  EXPECT_EQ(dst.status, out_of_memory_heap_k);
  EXPECT_EQ(b.deleted, 1);
  destroy_value_result(dst);
  // Two decrefs in all, a's deferred one and b's. Destroying the failed dst adds none.
  EXPECT_EQ(fake::decref_log().size(), 2u);
}

// Each allocating copy, with the allocation it needs made to fail. The
// attempt checks that its destination is as it was; the caller checks the
// status and, under ASan, that nothing leaked.
struct FailingCopy {
  const char* name;
  // A captureless lambda converted to a plain function pointer. It returns the copy's status.
  Status (*attempt)();
};

const FailingCopy failing_copies[] = {
    {"make_string_key",
     [] {
       // The destination starts as int key 3, and a failed make must leave it exactly so.
       Key out = make_int_key(3);
       fail_allocation_after(1);
       const Status s = make_string_key(key_kind_bytes, long_text.data(), long_text.size(), &out);
       EXPECT_TRUE(key_equal(out, make_int_key(3)));
       return s;
     }},
    {"copy_construct_key",
     [] {
       Key src = long_key();
       // dst is never destroyed afterwards, so a failed construction must leave nothing in it to
       // free, or ASan reports the leak.
       Key dst;
       fail_allocation_after(1);
       const Status s = copy_construct_key(&dst, src);
       destroy_key(src);
       return s;
     }},
    {"copy_assign_key",
     [] {
       Key src = long_key();
       Key dst = make_int_key(7);
       fail_allocation_after(1);
       const Status s = copy_assign_key(dst, src);
       EXPECT_TRUE(key_equal(dst, make_int_key(7)));
       destroy_key(src);
       return s;
     }},
    {"copy_key_to_result",
     [] {
       Key src = long_key();
       fail_allocation_after(1);
       KeyResult r = copy_key_to_result(src);
       destroy_key_result(r);
       destroy_key(src);
       return r.status;
     }},
    {"assign_key_copy",
     [] {
       Key src = long_key();
       Key dst;
       // dst owns heap text of its own, so a failed assign must keep that text and not free it
       // before the new allocation succeeds.
       const std::string_view kept = "the destination's own heap text";
       EXPECT_EQ(make_string_key(key_kind_str, kept.data(), kept.size(), &dst), success_k);
       fail_allocation_after(1);
       const Status s = assign_key_copy(dst, src);
       EXPECT_EQ(text_of(dst), kept);
       destroy_key(dst);
       destroy_key(src);
       return s;
     }},
    {"make_string_value",
     [] {
       Value out = make_int64_variant(3);
       fail_allocation_after(1);
       const Status s = make_string_value(value_kind_bytes, long_text.data(), long_text.size(), &out);
       EXPECT_EQ(value_kind(out), value_kind_int);
       EXPECT_EQ(out.payload.i, 3);
       return s;
     }},
    {"copy_construct_value",
     [] {
       Value src = long_value(value_kind_bytes);
       Value dst;
       fail_allocation_after(1);
       const Status s = copy_construct_value(&dst, src);
       destroy_value(src);
       return s;
     }},
    {"copy_value_to_result",
     [] {
       Value src = long_value();
       fail_allocation_after(1);
       ValueResult r = copy_value_to_result(src);
       destroy_value_result(r);
       destroy_value(src);
       return r.status;
     }},
    {"assign_value_copy over a held object",
     [] {
       FakeObject o;
       Value src = long_value();
       // No guard, so the destroy_value below releases o at once.
       Value dst = make_held_object(&o, nullptr);
       fail_allocation_after(1);
       const Status s = assign_value_copy(dst, src);
       EXPECT_EQ(held_object(dst), &o);
       EXPECT_EQ(o.refs, 1);
       destroy_value(dst);
       destroy_value(src);
       return s;
     }},
};

// Each attempt must return out_of_memory_heap_k. The failure is cleared after each, so the next
// attempt starts with none pending.
TEST_F(ResultsTest, EveryAllocatingCopyFailsWithOutOfMemoryAndLeavesNothing) {
  for (const FailingCopy& c : failing_copies) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attempt(), out_of_memory_heap_k);
    fail_allocation_after(0);
  }
}

// Eight bytes stay inline: even with every allocation failing, the pair copy succeeds and matches
// its source.
TEST_F(ResultsTest, InlineCopiesNeedNoAllocation) {
  Key k;
  ASSERT_EQ(make_string_key(key_kind_str, "12345678", 8, &k), success_k);
  Value v;
  ASSERT_EQ(make_string_value(value_kind_bytes, "12345678", 8, &v), success_k);
  fail_all_allocations(true);
  PairResult r = copy_pair_to_result(k, v);
  fail_all_allocations(false);
  ASSERT_EQ(r.status, success_k);
  EXPECT_TRUE(key_equal(r.key, k));
  EXPECT_EQ(text_of(r.value), "12345678");
  destroy_pair_result(r);
}

}  // namespace
}  // namespace vk
