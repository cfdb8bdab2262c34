// Tests of the one AVL tree over its four node layouts: random inserts and
// erases against std::set with the invariant checker after every step, the
// two-children erase (successor relinked, so a pointer to it stays valid),
// and the edges of insert, erase, bounds and successor.
#include "engine/ordered/avl_tree.h"

#include <gtest/gtest.h>

#include <iterator>
#include <new>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine/ordered/chain_tree.h"
#include "engine/ordered/version_tree.h"
#include "tests/engine/ordered_test_keys.h"

namespace vk {
namespace {

using test::ord_key;
using test::ord_key_number;
using test::ord_less;

// A node of key k and seq q, not linked; map layouts carry a heap value.
template <class N>
N* make_node(std::int64_t k, SequenceNumber q) {
  N* n = new (engine_alloc(sizeof(N))) N;
  n->key = ord_key(k);
  if constexpr (N::is_map) n->value = test::ord_value(k * 100 + q);
  n->seq = q;
  n->erased = 0;
  n->stamp = pending_stamp;
  if constexpr (!N::orders_by_seq) n->next = nullptr;
  return n;
}

// What identifies a node in the reference set: (key, seq) where seq orders,
// (key, 0) otherwise.
template <class N>
std::pair<std::int64_t, std::int64_t> id_of(std::int64_t k, SequenceNumber q) {
  return {k, N::orders_by_seq ? q : 0};
}

template <class N>
std::vector<std::pair<std::int64_t, std::int64_t>> in_order(const AvlTree<N>& t) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (N* n = avl_first(t).node; n != nullptr; n = avl_next(n)) {
    out.push_back(id_of<N>(ord_key_number(n->key), n->seq));
  }
  return out;
}

template <class N>
void expect_valid(const AvlTree<N>& t) {
  const AvlCheck c = avl_check_tree(t);
  ASSERT_TRUE(c.ok) << c.what;
}

template <class N>
class AvlLayoutTest : public ::testing::Test {
 protected:
  AvlTree<N> tree{nullptr, 0, ord_less};
  ~AvlLayoutTest() override { avl_tree_free_all(tree); }

  // Links a new node; the node when linked, null when an equal one existed.
  N* insert(std::int64_t k, SequenceNumber q) {
    N* n = make_node<N>(k, q);
    const AvlInsertResult<N> r = avl_tree_link(tree, n);
    if (r.status == avl_insert_linked) return n;
    EXPECT_EQ(r.status, avl_insert_found);
    avl_node_destroy(*n);
    engine_free(n);
    return nullptr;
  }
  bool erase(std::int64_t k, SequenceNumber q) {
    Key key = ord_key(k);
    N* d = avl_tree_unlink(tree, VersionProbe{&key, q});
    destroy_key(key);
    if (d == nullptr) return false;
    EXPECT_EQ(d->left, nullptr);
    EXPECT_EQ(d->right, nullptr);
    EXPECT_EQ(d->parent, nullptr);
    EXPECT_EQ(d->height, 1);
    avl_node_destroy(*d);
    engine_free(d);
    return true;
  }
};

using Layouts = ::testing::Types<SetVersionNode, MapVersionNode, SetChainHead, MapChainHead>;
TYPED_TEST_SUITE(AvlLayoutTest, Layouts);

TYPED_TEST(AvlLayoutTest, RandomInsertsAndErasesMatchAnOrderedSet) {
  using N = TypeParam;
  std::mt19937_64 rng(15);
  std::set<std::pair<std::int64_t, std::int64_t>> ref;
  for (int step = 0; step < 4000; ++step) {
    const std::int64_t k = static_cast<std::int64_t>(rng() % 120);
    const SequenceNumber q = static_cast<SequenceNumber>(rng() % 4);
    const auto id = id_of<N>(k, q);
    if (rng() % 3 != 0) {
      const bool linked = this->insert(k, q) != nullptr;
      ASSERT_EQ(linked, ref.insert(id).second) << "step " << step;
    } else {
      ASSERT_EQ(this->erase(k, q), ref.erase(id) == 1) << "step " << step;
    }
    ASSERT_NO_FATAL_FAILURE(expect_valid(this->tree)) << "step " << step;
    ASSERT_EQ(this->tree.count, ref.size());
  }
  EXPECT_EQ(in_order(this->tree),
            (std::vector<std::pair<std::int64_t, std::int64_t>>(ref.begin(), ref.end())));
  // Drain in random order, checking every step.
  std::vector<std::pair<std::int64_t, std::int64_t>> rest(ref.begin(), ref.end());
  std::shuffle(rest.begin(), rest.end(), rng);
  for (const auto& [k, q] : rest) {
    ASSERT_TRUE(this->erase(k, q));
    ASSERT_NO_FATAL_FAILURE(expect_valid(this->tree));
  }
  EXPECT_EQ(this->tree.root, nullptr);
  EXPECT_EQ(this->tree.count, 0u);
}

// The one-descent insert: a probe that is in the tree is found and nothing
// else is named; one that is not gets its in-order neighbours (which a
// stamped write reads the key's run from) and, linked at its spot with
// nothing compared again, lands in order with the tree valid.
TYPED_TEST(AvlLayoutTest, FindSpotNamesAMissingProbesNeighboursAndLinksThere) {
  using N = TypeParam;
  std::mt19937_64 rng(31);
  std::set<std::pair<std::int64_t, std::int64_t>> ref;
  for (int step = 0; step < 1500; ++step) {
    const std::int64_t k = static_cast<std::int64_t>(rng() % 200);
    const SequenceNumber q = N::orders_by_seq ? static_cast<SequenceNumber>(rng() % 5) : 0;
    Key key = ord_key(k);
    const AvlSpot<N> spot = avl_find_spot(this->tree.root, VersionProbe{&key, q}, this->tree.less);
    destroy_key(key);
    const auto id = id_of<N>(k, q);
    const auto at = ref.lower_bound(id);
    if (at != ref.end() && *at == id) {
      ASSERT_NE(spot.found, nullptr) << "step " << step;
      ASSERT_EQ(id_of<N>(ord_key_number(spot.found->key), spot.found->seq), id);
      continue;
    }
    ASSERT_EQ(spot.found, nullptr) << "step " << step;
    const auto name = [](const N* n) {
      return n == nullptr ? std::pair<std::int64_t, std::int64_t>{-1, -1}
                          : id_of<N>(ord_key_number(n->key), n->seq);
    };
    ASSERT_EQ(name(spot.after), at == ref.end() ? name(nullptr) : *at) << "step " << step;
    ASSERT_EQ(name(spot.before), at == ref.begin() ? name(nullptr) : *std::prev(at)) << "step " << step;
    N* n = make_node<N>(k, q);
    avl_link_at(this->tree, spot, n);
    ref.insert(id);
    ASSERT_NO_FATAL_FAILURE(expect_valid(this->tree)) << "step " << step;
  }
  EXPECT_EQ(in_order(this->tree),
            (std::vector<std::pair<std::int64_t, std::int64_t>>(ref.begin(), ref.end())));
}

// The erased node has two children; its successor is its right child
// (adjacent) or deep in the right subtree's left spine. The successor node
// must be the one that moves, so a pointer taken before stays valid.
TYPED_TEST(AvlLayoutTest, TwoChildEraseRelinksTheSuccessorNode) {
  using N = TypeParam;
  struct Case {
    std::vector<std::int64_t> keys;
    std::int64_t erased;
    std::int64_t successor;
    bool successor_is_new_root;
  };
  const Case cases[] = {
      {{20, 10, 30}, 20, 30, true},                                   // adjacent, the root erased
      {{40, 20, 60, 10, 30, 50, 70, 25, 35}, 20, 25, false},          // deep below the erased node
      {{50, 30, 70, 20, 40, 60, 80, 55, 65, 85, 52}, 50, 52, false},  // deep, the root erased
  };
  for (const Case& c : cases) {
    for (std::int64_t k : c.keys) ASSERT_NE(this->insert(k, 1), nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_valid(this->tree));
    Key probe = ord_key(c.erased);
    N* victim = avl_find(this->tree, probe).node;
    destroy_key(probe);
    ASSERT_NE(victim, nullptr);
    ASSERT_NE(victim->left, nullptr);
    ASSERT_NE(victim->right, nullptr);
    N* successor = avl_next(victim);
    ASSERT_EQ(ord_key_number(successor->key), c.successor);
    const AvlEraseAt<N> r = avl_erase_at(this->tree, victim);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.next.node, successor);
    EXPECT_EQ(ord_key_number(successor->key), c.successor);
    if constexpr (N::is_map) {
      EXPECT_EQ(test::ord_value_number(successor->value), c.successor * 100 + 1);
    }
    ASSERT_NO_FATAL_FAILURE(expect_valid(this->tree));
    EXPECT_EQ(this->tree.count, c.keys.size() - 1);
    if (c.successor_is_new_root) {
      EXPECT_EQ(this->tree.root, successor);
      EXPECT_EQ(successor->height, 2);
    }
    avl_tree_free_all(this->tree);
  }
}

TYPED_TEST(AvlLayoutTest, InsertAndEraseEdges) {
  using N = TypeParam;
  // First node: root, height 1, no parent.
  N* first = this->insert(3, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(this->tree.root, first);
  EXPECT_EQ(first->height, 1);
  EXPECT_EQ(first->parent, nullptr);
  // 3, 1, 2: a double rotation makes 2 the root.
  this->insert(1, 1);
  N* two = this->insert(2, 1);
  EXPECT_EQ(this->tree.root, two);
  EXPECT_EQ(two->height, 2);
  // An equal node: found, nothing changes.
  N* dup = make_node<N>(2, 1);
  const AvlInsertResult<N> r = avl_tree_link(this->tree, dup);
  EXPECT_EQ(r.status, avl_insert_found);
  EXPECT_EQ(r.node, two);
  EXPECT_EQ(this->tree.count, 3u);
  EXPECT_EQ(two->height, 2);
  avl_node_destroy(*dup);
  engine_free(dup);
  // An absent key: nothing detached, nothing changed.
  EXPECT_FALSE(this->erase(9, 1));
  EXPECT_EQ(this->tree.count, 3u);
  ASSERT_NO_FATAL_FAILURE(expect_valid(this->tree));
  // The last node: no successor, and erasing it gives the end.
  N* last = avl_next(avl_next(avl_first(this->tree).node));
  EXPECT_EQ(avl_next(last), nullptr);
  const AvlEraseAt<N> at = avl_erase_at(this->tree, last);
  EXPECT_EQ(at.status, 0);
  EXPECT_EQ(at.next.node, nullptr);
  EXPECT_EQ(avl_erase_at(this->tree, static_cast<N*>(nullptr)).next.node, nullptr);
  // Ascending inserts stay balanced (checked), bounds by key.
  for (std::int64_t k = 10; k < 200; k += 2) this->insert(k, 1);
  ASSERT_NO_FATAL_FAILURE(expect_valid(this->tree));
  Key k51 = ord_key(51);
  EXPECT_EQ(ord_key_number(avl_subtree_lower_bound(this->tree.root, k51, ord_less)->key), 52);
  EXPECT_EQ(ord_key_number(avl_subtree_upper_bound(this->tree.root, k51, ord_less)->key), 52);
  destroy_key(k51);
  Key k52 = ord_key(52);
  EXPECT_EQ(ord_key_number(avl_subtree_lower_bound(this->tree.root, k52, ord_less)->key), 52);
  EXPECT_EQ(ord_key_number(avl_subtree_upper_bound(this->tree.root, k52, ord_less)->key), 54);
  destroy_key(k52);
  Key k999 = ord_key(999);
  EXPECT_EQ(avl_lower_bound(this->tree, k999).node, nullptr);
  destroy_key(k999);
}

// Erases that leave a node left-heavy by two: a left child of balance 0
// gets one right rotation, one of balance -1 the double rotation.
TEST(AvlRebalance, ChildBalancePicksSingleOrDoubleRotation) {
  for (const bool inner : {false, true}) {
    AvlTree<SetVersionNode> t{nullptr, 0, ord_less};
    std::vector<std::int64_t> keys = inner ? std::vector<std::int64_t>{30, 10, 40, 20}
                                           : std::vector<std::int64_t>{30, 10, 40, 5, 20};
    for (std::int64_t k : keys) avl_tree_link(t, make_node<SetVersionNode>(k, 1));
    Key k40 = ord_key(40);
    SetVersionNode* d = avl_tree_unlink(t, VersionProbe{&k40, 1});
    destroy_key(k40);
    ASSERT_NE(d, nullptr);
    avl_node_destroy(*d);
    engine_free(d);
    ASSERT_NO_FATAL_FAILURE(expect_valid(t));
    EXPECT_EQ(ord_key_number(t.root->key), inner ? 20 : 10);
    avl_tree_free_all(t);
  }
}

// In a version tree the lower bound of a key is its oldest version, and the
// successor walks the run by seq before the next key.
TEST(AvlVersionOrder, LowerBoundIsTheSmallestSeqOfTheRun) {
  SetVersionTree t{nullptr, 0, ord_less};
  for (SequenceNumber q : {5, 2, 9}) avl_tree_link(t, make_node<SetVersionNode>(7, q));
  avl_tree_link(t, make_node<SetVersionNode>(8, 1));
  Key k = ord_key(7);
  SetVersionNode* n = avl_lower_bound_set(t, k).node;
  destroy_key(k);
  std::vector<std::pair<std::int64_t, std::int64_t>> walk;
  for (; n != nullptr; n = avl_next_set(n)) walk.emplace_back(ord_key_number(n->key), n->seq);
  EXPECT_EQ(walk, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 2}, {7, 5}, {7, 9}, {8, 1}}));
  destroy_set_version_tree(t);
}

}  // namespace
}  // namespace vk
