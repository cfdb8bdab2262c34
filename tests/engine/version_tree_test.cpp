// Tests of version trees: which version a reader stamp sees (runs not
// sorted by stamp, pending versions, erase markers, ties), the VisibleCursor
// moves, in-place overwrite by (key, seq), and an insert whose node cannot be
// had leaving tree and record unchanged.
#include "engine/ordered/version_tree.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/memory.h"
#include "tests/engine/ordered_test_keys.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_less;

struct Version {
  std::int64_t key;
  SequenceNumber seq;
  Stamp stamp;
  bool erased;
};

template <bool M>
VersionEntry<M> record(const Version& v) {
  VersionEntry<M> r;
  r.key = ord_key(v.key);
  if constexpr (M) r.value = test::ord_value(v.seq);
  r.seq = v.seq;
  r.erased = v.erased ? 1 : 0;
  r.stamp = v.stamp;
  return r;
}

template <bool M>
void put(VersionTree<M>& t, const Version& v) {
  VersionEntry<M> r = record<M>(v);
  ASSERT_EQ(version_tree_insert<M>(t, r), success_k);
  if constexpr (M) destroy_value(r.value);
  destroy_key(r.key);
}

// The seq a reader at s sees for key k, or -1.
template <bool M>
SequenceNumber seen(const VersionTree<M>& t, std::int64_t k, Stamp s) {
  Key key = ord_key(k);
  const VersionNode<M>* n = find_visible_version<M>(t, key, s);
  destroy_key(key);
  return n == nullptr ? -1 : n->seq;
}

TEST(VersionVisibility, TheRuleOverRunsPendingVersionsAndErasers) {
  SetVersionTree t{nullptr, 0, ord_less};
  // Key 1: seq 3 committed at 7, seq 5 at 4 (a later writer committed first).
  put(t, {1, 3, 7, false});
  put(t, {1, 5, 4, false});
  // Key 2: pending only.
  put(t, {2, 4, pending_stamp, false});
  // Key 3: present at 2, erased at 6, then a pending write.
  put(t, {3, 1, 2, false});
  put(t, {3, 6, 6, true});
  put(t, {3, 9, pending_stamp, false});
  // Key 4: two versions with one stamp: the first (smaller seq) wins.
  put(t, {4, 2, 5, false});
  put(t, {4, 8, 5, false});
  struct Case {
    std::int64_t key;
    Stamp reader;
    SequenceNumber expected;
  };
  const Case cases[] = {
      {1, 3, -1}, {1, 4, 5}, {1, 5, 5}, {1, 6, 5}, {1, 7, 3}, {1, latest_committed_stamp, 3},
      {2, 1, -1}, {2, latest_committed_stamp, -1},
      {3, 1, -1}, {3, 2, 1}, {3, 5, 1}, {3, 6, -1}, {3, latest_committed_stamp, -1},
      {4, 5, 2}, {4, latest_committed_stamp, 2},
      {5, latest_committed_stamp, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seen(t, c.key, c.reader), c.expected) << "key " << c.key << " at " << c.reader;
  }
  Key k1 = ord_key(1);
  EXPECT_TRUE(newer_committed_version_exists_set(t, k1, 6));
  EXPECT_FALSE(newer_committed_version_exists_set(t, k1, 7));
  ASSERT_NE(find_own_version_set(t, k1, 5), nullptr);
  EXPECT_EQ(find_own_version_set(t, k1, 4), nullptr);
  destroy_key(k1);
  Key k2 = ord_key(2);
  EXPECT_FALSE(newer_committed_version_exists_set(t, k2, 0));  // pending does not count
  destroy_key(k2);
  destroy_set_version_tree(t);
  EXPECT_EQ(t.root, nullptr);
  EXPECT_EQ(t.count, 0u);
}

// The keys a cursor passes over with one move applied until the end, and
// the visible seq at each (-1: the group has no visible version).
template <class Move>
std::vector<std::pair<std::int64_t, SequenceNumber>> walk(SetVisibleCursor& c, Move move) {
  std::vector<std::pair<std::int64_t, SequenceNumber>> out;
  while (!visible_cursor_at_end(c)) {
    out.emplace_back(ord_key_number(c.group.node->key), c.visible == nullptr ? -1 : c.visible->seq);
    move(c);
  }
  return out;
}

TEST(VisibleCursor, StepNextSeekAndReload) {
  SetVersionTree t{nullptr, 0, ord_less};
  put(t, {10, 1, 1, false});
  put(t, {20, 2, 9, false});  // newer than the reader
  put(t, {30, 3, 2, false});
  put(t, {30, 4, 3, true});   // erased at 3
  put(t, {40, 5, 3, false});
  put(t, {40, 6, pending_stamp, false});
  put(t, {50, 7, pending_stamp, false});
  const Stamp s = 5;
  using V = std::vector<std::pair<std::int64_t, SequenceNumber>>;

  SetVisibleCursor c;
  visible_cursor_open_set(c, t, avl_first(t), s);
  EXPECT_EQ(walk(c, visible_cursor_step_set), (V{{10, 1}, {20, -1}, {30, -1}, {40, 5}, {50, -1}}));

  visible_cursor_seek_set(c, t, avl_first(t), s);
  EXPECT_EQ(walk(c, visible_cursor_next_set), (V{{10, 1}, {40, 5}}));

  // Seek from a key between groups, onto a key whose group is invisible.
  Key k15 = ord_key(15);
  visible_cursor_seek_key_set(c, t, k15, s);
  destroy_key(k15);
  ASSERT_FALSE(visible_cursor_at_end(c));
  EXPECT_EQ(ord_key_number(c.visible->key), 40);

  // Reload evaluates the same group again; moving the group to the scan
  // position first is a step.
  visible_cursor_reload_set(c);
  EXPECT_EQ(c.visible->seq, 5);
  c.group = c.scan;
  visible_cursor_reload_set(c);
  EXPECT_EQ(ord_key_number(c.group.node->key), 50);
  EXPECT_EQ(c.visible, nullptr);

  // Past the last key, and past every visible key: the end.
  for (std::int64_t k : {60, 45}) {
    Key key = ord_key(k);
    visible_cursor_seek_key_set(c, t, key, s);
    destroy_key(key);
    EXPECT_TRUE(visible_cursor_at_end(c)) << k;
    EXPECT_EQ(c.visible, nullptr);
  }
  // An empty tree.
  SetVersionTree empty{nullptr, 0, ord_less};
  visible_cursor_seek_set(c, empty, avl_first(empty), latest_committed_stamp);
  EXPECT_TRUE(visible_cursor_at_end(c));
  destroy_set_version_tree(t);
}

TEST(VersionTreeMaintenance, OverwriteUnlinkEraseAndAFailedInsert) {
  MapVersionTree t{nullptr, 0, ord_less};
  put(t, {1, 4, pending_stamp, false});
  put(t, {2, 4, pending_stamp, false});
  // Same (key, seq): overwritten in place; the old value comes back.
  MapVersionEntry r = record<true>({1, 4, 8, true});
  destroy_value(r.value);
  r.value = test::ord_value(77);
  ASSERT_EQ(map_version_tree_insert(t, r), success_k);
  EXPECT_EQ(test::ord_value_number(r.value), 4);
  destroy_value(r.value);
  destroy_key(r.key);
  EXPECT_EQ(t.count, 2u);
  Key k1 = ord_key(1);
  MapVersionNode* n = find_own_version_map(t, k1, 4);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->stamp, 8);
  EXPECT_EQ(n->erased, 1);
  EXPECT_EQ(test::ord_value_number(n->value), 77);

  // A new node that cannot be had: 12, tree and record unchanged.
  MapVersionEntry fresh = record<true>({3, 4, pending_stamp, false});
  fail_allocation_after(1);
  EXPECT_EQ(map_version_tree_insert(t, fresh), out_of_memory_heap_k);
  fail_allocation_after(0);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(ord_key_number(fresh.key), 3);
  EXPECT_EQ(test::ord_value_number(fresh.value), 4);
  ASSERT_TRUE(avl_check_tree(t).ok);
  ASSERT_EQ(map_version_tree_insert(t, fresh), success_k);
  EXPECT_EQ(t.count, 3u);
  destroy_value(fresh.value);
  destroy_key(fresh.key);

  // Unlink hands the node over; erase frees; both miss cleanly.
  const TreeIterator<MapVersionNode> u = unlink_version_map(t, VersionProbe{&k1, 4});
  ASSERT_EQ(u.node, n);
  EXPECT_EQ(t.count, 2u);
  avl_node_destroy(*n);
  engine_free(n);
  EXPECT_EQ(unlink_version_map(t, VersionProbe{&k1, 4}).node, nullptr);
  Key k2 = ord_key(2);
  EXPECT_EQ(erase_version_map(t, VersionProbe{&k2, 5}), 0);
  EXPECT_EQ(erase_version_map(t, VersionProbe{&k2, 4}), 1);
  EXPECT_EQ(t.count, 1u);
  destroy_key(k1);
  destroy_key(k2);
  destroy_map_version_tree(t);
}

}  // namespace
}  // namespace vk
