// Values: reference accounting of held objects through copy, move and
// destroy, and the emptied source of string and object moves.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/common/operation_guard.h"
#include "engine/common/value.h"
#include "tests/engine/fake_host.h"

namespace vk {
namespace {

using fake::FakeObject;

// Each test starts with an empty decref log, and TearDown runs the releases the guard still holds
// back.
class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override { drain_operation_guard(guard); }
  OperationGuard guard;
};

TEST_F(ValuesTest, TwoCopiesAndThreeDestroysDropExactlyThreeReferences) {
  // incref and decref leave an immortal object's count alone, but host_decref still logs each
  // call, so three decrefs are logged in both runs.
  for (bool immortal : {false, true}) {
    SCOPED_TRACE(immortal ? "immortal" : "mortal");
    fake::clear_decref_log();
    FakeObject o;
    o.immortal = immortal;
    Value v[3];
    v[0] = make_held_object(&o, &guard);
    ASSERT_EQ(copy_construct_value(&v[1], v[0]), success_k);
    ASSERT_EQ(copy_construct_value(&v[2], v[1]), success_k);
    // make_held_object takes over the test's own reference (1) and each copy adds one: 1 + 2 = 3
    // when mortal.
    EXPECT_EQ(o.refs, immortal ? 1 : 3);
    for (Value& x : v) {
      EXPECT_EQ(held_object(x), &o);
      EXPECT_EQ(held_guard(x), &guard);  // copies keep the guard
    }
    for (Value& x : v) destroy_value(x);
    EXPECT_EQ(o.refs, immortal ? 1 : 0);
    EXPECT_EQ(o.deleted, immortal ? 0 : 1);
    EXPECT_EQ(fake::decref_log().size(), 3u);
    // A destroyed held value has no object left to release.
    for (Value& x : v) destroy_value(x);
    EXPECT_EQ(fake::decref_log().size(), 3u);
  }
}

// The moved-from source keeps the held kind but has a null object and guard, so destroying it logs
// no decref.
TEST_F(ValuesTest, MovingAHeldValueLeavesNoObjectAndNoGuard) {
  FakeObject o;
  Value src = make_held_object(&o, &guard);
  Value dst;
  move_construct_value(&dst, src);
  EXPECT_EQ(o.refs, 1);
  EXPECT_EQ(value_kind(src), value_kind_held);
  EXPECT_EQ(held_object(src), nullptr);
  EXPECT_EQ(held_guard(src), nullptr);
  destroy_value(src);
  EXPECT_TRUE(fake::decref_log().empty());
  EXPECT_EQ(held_object(dst), &o);
  destroy_value(dst);
  EXPECT_EQ(o.deleted, 1);
}

// While the pin is held the old object's decref is deferred; it runs when the block ends.
TEST_F(ValuesTest, MoveAssignOverAHeldValueReleasesTheOldObjectThroughTheGuard) {
  FakeObject old_object, new_object;
  Value dst = make_held_object(&old_object, &guard);
  Value src = make_held_object(&new_object, &guard);
  {
    GuardPin pin(&guard);
    move_assign_value(dst, src);
    EXPECT_EQ(old_object.refs, 1);  // deferred: an operation is inside
    EXPECT_EQ(held_object(dst), &new_object);
    EXPECT_EQ(held_object(src), nullptr);
  }
  EXPECT_EQ(old_object.deleted, 1);
  EXPECT_EQ(new_object.refs, 1);
  destroy_value(src);
  destroy_value(dst);
  EXPECT_EQ(new_object.deleted, 1);
}

// The lengths 8 and 9 cover an inline string and a heap one. Either way the moved-from source
// keeps its kind with length 0, and the copy taken before the move keeps the text.
TEST_F(ValuesTest, StringMovesLeaveTheEmptyStringOfTheKind) {
  for (std::uint64_t kind : {std::uint64_t{value_kind_str}, std::uint64_t{value_kind_bytes}}) {
    for (std::string_view s : {std::string_view("abcdefgh"), std::string_view("abcdefghi")}) {
      SCOPED_TRACE(std::string(s));
      Value src;
      ASSERT_EQ(make_string_value(kind, s.data(), s.size(), &src), success_k);
      Value copy;
      ASSERT_EQ(copy_construct_value(&copy, src), success_k);
      Value dst;
      move_construct_value(&dst, src);
      EXPECT_EQ(value_kind(src), kind);
      EXPECT_EQ(value_length(src), 0u);
      destroy_value(src);
      EXPECT_EQ(std::string_view(value_bytes(dst), value_length(dst)), s);
      destroy_value(dst);
      EXPECT_EQ(std::string_view(value_bytes(copy), value_length(copy)), s);
      destroy_value(copy);
    }
  }
}

// make_pair_from_key moves the key into the pair, leaving the source at length 0, and sets the
// value to int 0.
TEST_F(ValuesTest, PairFromKeyCarriesSignedZero) {
  Key k;
  ASSERT_EQ(make_string_key(key_kind_str, "a heap string key", 17, &k), success_k);
  KeyValuePair p = make_pair_from_key(k);
  EXPECT_EQ(key_length(k), 0u);
  EXPECT_EQ(key_length(p.key), 17u);
  EXPECT_EQ(value_kind(p.value), value_kind_int);
  EXPECT_EQ(p.value.payload.i, 0);
  destroy_pair(p);
}

}  // namespace
}  // namespace vk
