// OperationGuard: references released while an operation is inside wait for
// the last operation out (in queue order), teardown drains each exactly once,
// and an operation's own releases are never dropped inside it, not even when
// memory runs out.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/value.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/watchdog.h"

namespace vk {
namespace {

using fake::FakeObject;

class OperationGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
  void TearDown() override {
    fake::reset_fake_host();
    drain_operation_guard(guard);
  }

  Value held(FakeObject& o) { return make_held_object(&o, &guard); }

  static std::vector<const FakeObject*> order(std::initializer_list<const FakeObject*> l) {
    return std::vector<const FakeObject*>(l);
  }

  OperationGuard guard;
};

TEST_F(OperationGuardTest, ReleasesInsideOperationWaitForLeaveInQueueOrder) {
  FakeObject a, b, c;
  Value va = held(a), vb = held(b), vc = held(c);
  {
    GuardPin pin(&guard);
    destroy_value(vb);
    destroy_value(va);
    destroy_value(vc);
    EXPECT_TRUE(fake::decref_log().empty());
    EXPECT_EQ(a.refs + b.refs + c.refs, 3);
    EXPECT_EQ(held_object(va), nullptr);
  }
  EXPECT_EQ(fake::decref_log(), order({&b, &a, &c}));
  EXPECT_EQ(a.deleted + b.deleted + c.deleted, 3);
}

TEST_F(OperationGuardTest, OverlappingPinsReleaseWhenTheLastLeaves) {
  FakeObject a, b;
  Value va = held(a), vb = held(b);
  std::optional<GuardPin> first(std::in_place, &guard);
  destroy_value(va);
  std::optional<GuardPin> second(std::in_place, &guard);
  destroy_value(vb);
  first.reset();
  EXPECT_TRUE(fake::decref_log().empty());
  second.reset();
  EXPECT_EQ(fake::decref_log(), order({&a, &b}));
}

TEST_F(OperationGuardTest, ReleaseWithNoOperationInsideDropsAtOnce) {
  FakeObject a, b;
  Value with_guard = held(a);
  Value no_guard = make_held_object(&b, nullptr);
  destroy_value(with_guard);
  EXPECT_EQ(a.deleted, 1);
  {
    // A guard pinned elsewhere does not defer a value with no guard.
    GuardPin pin(&guard);
    destroy_value(no_guard);
    EXPECT_EQ(b.deleted, 1);
  }
  EXPECT_EQ(fake::decref_log(), order({&a, &b}));
}

// Objects queued just after the last operation left (pins already 0 when it
// looked) wait for the teardown drain, which must also drain what the
// releases it makes queue in turn.
void queue_on_delete(FakeObject*, void* arg) {
  auto* v = static_cast<Value*>(arg);
  OperationGuard* g = held_guard(*v);
  g->pins.fetch_add(1);
  destroy_value(*v);
  g->pins.fetch_sub(1);
}

TEST_F(OperationGuardTest, TeardownDrainReleasesEachQueuedObjectExactlyOnce) {
  FakeObject a, b, c;
  Value va = held(a), vb = held(b), vc = held(c);
  a.on_delete = &queue_on_delete;
  a.arg = &vc;
  guard.pins.fetch_add(1);
  destroy_value(va);
  destroy_value(vb);
  guard.pins.fetch_sub(1);
  EXPECT_TRUE(fake::decref_log().empty());

  drain_operation_guard(guard);
  EXPECT_EQ(fake::decref_log(), order({&a, &b, &c}));
  EXPECT_EQ(a.deleted, 1);
  EXPECT_EQ(b.deleted, 1);
  EXPECT_EQ(c.deleted, 1);
  EXPECT_EQ(guard.deferred, nullptr);
  drain_operation_guard(guard);
  EXPECT_EQ(fake::decref_log().size(), 3u);
}

// The fault mended here: a release that cannot grow the queue must not drop
// a reference inside the operation (its __del__ could re-enter the store
// while the operation holds the store's lock).
TEST_F(OperationGuardTest, ReservedReleasesAreQueuedEvenWhenAllocationFails) {
  // Five: more than the queue's first block, so every promised entry counts.
  constexpr std::size_t n = 5;
  std::vector<FakeObject> objects(n);
  std::vector<Value> values;
  for (FakeObject& o : objects) values.push_back(held(o));
  {
    GuardPin pin(&guard);
    ASSERT_EQ(pin.reserve_releases(n), success_k);
    fail_all_allocations(true);
    for (Value& v : values) destroy_value(v);
    EXPECT_TRUE(fake::decref_log().empty());
    for (const FakeObject& o : objects) EXPECT_EQ(o.refs, 1);
  }
  std::vector<const FakeObject*> expected;
  for (const FakeObject& o : objects) expected.push_back(&o);
  EXPECT_EQ(fake::decref_log(), expected);
}

TEST_F(OperationGuardTest, ReleaseBeyondReservationIsNeverDroppedInsideTheOperation) {
  // Fill the queue's first block, then release one more with no memory left.
  constexpr int n = 8;
  std::vector<FakeObject> objects(n);
  std::vector<Value> values;
  for (FakeObject& o : objects) values.push_back(held(o));
  {
    GuardPin pin(&guard);
    ASSERT_EQ(pin.reserve_releases(1), success_k);
    fail_all_allocations(true);
    for (Value& v : values) destroy_value(v);
    EXPECT_TRUE(fake::decref_log().empty());
    fail_all_allocations(false);
  }
  // The queued ones went at the leave, in order; whatever could not be queued
  // was kept rather than dropped, so nothing was released twice or early.
  std::vector<const FakeObject*> log = fake::decref_log();
  ASSERT_LT(log.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i], &objects[i]);
  for (std::size_t i = log.size(); i < objects.size(); ++i) {
    EXPECT_EQ(objects[i].refs, 1);
    host_decref(&objects[i]);
  }
}

TEST_F(OperationGuardTest, ReserveFailsWithOutOfMemoryAndChangesNothing) {
  FakeObject a;
  Value va = held(a);
  GuardPin pin(&guard);
  fail_all_allocations(true);
  EXPECT_EQ(pin.reserve_releases(1), out_of_memory_heap_k);
  EXPECT_EQ(guard.deferred_reserved, 0u);
  EXPECT_EQ(guard.deferred_capacity, 0u);
  fail_all_allocations(false);
  // Nothing promised, so the release queues by growing the list itself.
  destroy_value(va);
  EXPECT_TRUE(fake::decref_log().empty());
  EXPECT_EQ(guard.deferred_size, 1u);
}

TEST_F(OperationGuardTest, ConcurrentOperationsReleaseEveryObjectExactlyOnce) {
  constexpr int threads = 4;
  constexpr int rounds = 500;
  std::vector<FakeObject> objects(threads * rounds);
  std::vector<Value> values;
  for (FakeObject& o : objects) values.push_back(held(o));

  test::run_threads_with_watchdog(threads, [&](int t) {
    for (int i = 0; i < rounds; ++i) {
      GuardPin pin(&guard);
      if (pin.reserve_releases(1) != success_k) {
        ADD_FAILURE() << "reserve failed";
        return;
      }
      destroy_value(values[static_cast<std::size_t>(t * rounds + i)]);
    }
  });
  drain_operation_guard(guard);

  EXPECT_EQ(fake::decref_log().size(), objects.size());
  for (const FakeObject& o : objects) {
    EXPECT_EQ(o.deleted, 1);
    EXPECT_EQ(o.refs, 0);
  }
  EXPECT_EQ(guard.pins.load(), 0u);
  EXPECT_EQ(guard.deferred_reserved, 0u);
}

// A pin group pins every guard it is given (nulls skipped), inline for a few
// and from the heap beyond; releases on any of them wait until the group is
// left; a group that cannot have its room pins nothing.
TEST_F(OperationGuardTest, PinGroupPinsEveryGuardUntilLeft) {
  for (std::size_t n : {std::size_t{3}, std::size_t{9}}) {
    SCOPED_TRACE(n);
    std::vector<OperationGuard> guards(n);
    std::vector<OperationGuard*> list;
    for (OperationGuard& g : guards) {
      list.push_back(&g);
      list.push_back(nullptr);
    }
    FakeObject o;
    Value v = make_held_object(&o, &guards[n - 1]);
    {
      GuardPinGroup group;
      ASSERT_EQ(group.pin(list.data(), list.size()), success_k);
      EXPECT_EQ(group.pinned(), n);
      EXPECT_EQ(group.pin(list.data(), list.size()), operation_not_permitted_k) << "pins already held";
      for (OperationGuard& g : guards) EXPECT_EQ(g.pins.load(), 1u);
      {
        GuardPin inner(&guards[0]);  // an operation inside the group
      }
      destroy_value(v);
      EXPECT_EQ(o.deleted, 0) << "deferred while the group holds its pin";
    }
    EXPECT_EQ(o.deleted, 1);
    for (OperationGuard& g : guards) EXPECT_EQ(g.pins.load(), 0u);

    GuardPinGroup refused;
    fail_all_allocations(true);
    const Status st = refused.pin(list.data(), list.size());
    fail_all_allocations(false);
    if (n > 4) {
      EXPECT_EQ(st, out_of_memory_heap_k);
      EXPECT_EQ(refused.pinned(), 0u);
      for (OperationGuard& g : guards) EXPECT_EQ(g.pins.load(), 0u) << "nothing pinned";
    } else {
      EXPECT_EQ(st, success_k) << "room inline";
      refused.leave();
    }
    for (OperationGuard& g : guards) drain_operation_guard(g);
  }
}

}  // namespace
}  // namespace vk
