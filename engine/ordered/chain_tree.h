// Chain trees: the versions of the monotonic ordered stores
// ('monotonic_atomic_view' locked, 'read_committed' partitioned), which keep
// no commit clock and no history. Each key has one chain of versions: the
// pending versions that staged participants placed (stamp pending_stamp, one
// per participant, told apart by its seq) and at most one committed version.
// The chains hang from the nodes of the AVL tree of avl_tree.h, one ChainHead
// per key, ordered by key alone.
//
//   LinkedChainEntry  a version of a chain: a VersionEntry
//                     (engine/common/version_record.h) and the next entry
//   ChainHead         the chain's first version, with the tree links
//   ChainTree         the tree header
//   SpareEntryPool    entry blocks a stage reserves before it places
//                     anything, so placing cannot fail half-way
//   MonotonicTree     one store's or partition's tree, pool and counters
//
// A head and an entry carry the same version payload, so a version moves
// between them by moving key (and value) and copying seq, erased and stamp.
// Records are plain data with no virtual functions.
//
// Invariants:
// - every chain holds at most one committed version (stamp below
//   pending_stamp); a key's committed state is the first version in chain
//   order, head first, whose stamp is not pending_stamp; the key is present
//   when that version exists and does not erase it;
// - `entries` counts the keys whose chain holds a committed version,
//   `tombstones` those whose committed version erases the key; the store's
//   size is entries - tombstones;
// - a head leaves the tree when its last version goes; a chain with only
//   pending versions belongs to a key that is absent.
//
// Ownership (engine/common/ownership.h): a direct write of a map swaps the
// committed value it replaces back into the caller's pair, and dropping a
// committed version can hand its value out, so a held object taken out of a
// store is dropped by the caller after it has left the lock. The freeing
// operations (erase, clear, destroy) destroy values; callers that hold
// objects use the unlink and detach forms under the lock and free afterwards.
//
// Thread-safety: nothing here locks. A tree changes under the writer side of
// its store's LockWord or of its partition's (whose write counter the caller
// raises before release) and is read under either side. The two counters are
// drawn with relaxed atomic fetch-adds (engine/common/monotonic_counters.h).
#ifndef VELLUMKEEP_ENGINE_ORDERED_CHAIN_TREE_H
#define VELLUMKEEP_ENGINE_ORDERED_CHAIN_TREE_H

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine/common/key.h"
#include "engine/common/memory.h"
#include "engine/common/node_slab.h"
#include "engine/common/monotonic_counters.h"
#include "engine/common/ownership.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/common/version_record.h"
#include "engine/ordered/avl_tree.h"

namespace vk {

template <bool IsMap>
struct LinkedChainEntry : VersionEntry<IsMap> {
  LinkedChainEntry* next;
};

template <bool IsMap>
struct ChainHead : AvlChildLinks<ChainHead<IsMap>>, LinkedChainEntry<IsMap>, AvlUpLinks<ChainHead<IsMap>> {
  static constexpr bool is_map = IsMap;
  static constexpr bool orders_by_seq = false;
};

using SetLinkedChainEntry = LinkedChainEntry<false>;
using MapLinkedChainEntry = LinkedChainEntry<true>;
using SetChainHead = ChainHead<false>;
using MapChainHead = ChainHead<true>;

template <bool M>
using ChainTree = AvlTree<ChainHead<M>>;
using SetChainTree = ChainTree<false>;
using MapChainTree = ChainTree<true>;

template <bool M>
struct SpareEntryPool {
  LinkedChainEntry<M>* first = nullptr;
  std::uint64_t count = 0;
};

template <bool M>
struct MonotonicTree {
  SpareEntryPool<M> pool;
  ChainTree<M> chains;
  std::atomic<std::uint64_t> seq_counter{0};
  std::atomic<std::uint64_t> stamp_counter{0};
  std::uint64_t entries = 0;
  std::uint64_t tombstones = 0;

  MonotonicTree() = default;
  MonotonicTree(const MonotonicTree&) = delete;
  MonotonicTree& operator=(const MonotonicTree&) = delete;
};

using SetMonotonicTree = MonotonicTree<false>;
using MapMonotonicTree = MonotonicTree<true>;

// An empty tree ordered by `less`, counters 0.
template <bool M>
inline void init_monotonic_tree(MonotonicTree<M>& t, KeyLess less) noexcept {
  t.chains.less = less;
}

template <bool M>
inline std::uint64_t monotonic_tree_size(const MonotonicTree<M>& t) noexcept {
  return t.entries - t.tombstones;
}

// --- payload moves and freeing ------------------------------------------------------

namespace chain_detail {

// Moves the version payload (key, value, seq, erased, stamp) of src into the
// raw or destroyed payload of dst; src's key and value are left empty.
template <bool M>
inline void move_version_payload(VersionEntry<M>& dst, VersionEntry<M>& src) noexcept {
  move_construct_key(&dst.key, src.key);
  if constexpr (M) move_construct_value(&dst.value, src.value);
  dst.seq = src.seq;
  dst.erased = src.erased;
  dst.stamp = src.stamp;
}

template <bool M>
inline void destroy_version_payload(VersionEntry<M>& v) noexcept {
  if constexpr (M) destroy_value(v.value);
  destroy_key(v.key);
}

}  // namespace chain_detail

// --- blocks and views ------------------------------------------------------------------
//
// A head's own version is a LinkedChainEntry base that lies behind its child
// links, not at the start of its block (the layout keeps a descent's links
// and key in one line). So a head seen as an entry is a view for walking a
// chain, never a block: an entry in a chain is freed through its own
// address, and that must be where its block begins. A fresh head block that
// is to serve as an entry is remade as one at its own address
// (chain_entry_in_head_block); every entry leaves through free_chain_entry,
// which has no form that takes a head.

namespace chain_detail {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
template <bool M>
inline constexpr bool head_version_behind_links =
    offsetof(ChainHead<M>, key) == sizeof(AvlChildLinks<ChainHead<M>>) && offsetof(LinkedChainEntry<M>, key) == 0;
#pragma GCC diagnostic pop

template <bool M>
inline constexpr bool entry_fits_head_block =
    sizeof(LinkedChainEntry<M>) <= sizeof(ChainHead<M>) && alignof(LinkedChainEntry<M>) <= alignof(ChainHead<M>) &&
    std::is_trivially_copyable_v<VersionEntry<M>>;

static_assert(head_version_behind_links<false> && head_version_behind_links<true>,
              "a chain head's version is a view behind its child links");
static_assert(entry_fits_head_block<false> && entry_fits_head_block<true>,
              "a head block can be remade as a chain entry");

}  // namespace chain_detail

// An entry (never a head: see above) out of its chain's memory: payload
// destroyed, block freed.
template <bool M>
inline void free_chain_entry(LinkedChainEntry<M>* e) noexcept {
  chain_detail::destroy_version_payload<M>(*e);
  engine_free(e);
}
template <bool M>
void free_chain_entry(ChainHead<M>*) = delete;

// The block of a fresh head that no tree holds, remade as a chain entry at
// the block's own address: the version payload moves to the front (the
// head's links are given up) and next is null. The entry keeps the head's
// larger block, which only a key whose chain had no committed version costs.
template <bool M>
LinkedChainEntry<M>* chain_entry_in_head_block(ChainHead<M>* fresh) noexcept {
  void* block = fresh;
  VersionEntry<M> payload;
  std::memcpy(static_cast<void*>(&payload), static_cast<const VersionEntry<M>*>(fresh), sizeof payload);
  fresh->~ChainHead<M>();
  auto* e = new (block) LinkedChainEntry<M>;
  std::memcpy(static_cast<void*>(static_cast<VersionEntry<M>*>(e)), &payload, sizeof payload);
  e->next = nullptr;
  return e;
}

// Every entry behind v destroyed and freed; v ends the chain.
template <bool M>
void free_older_versions(LinkedChainEntry<M>& v) noexcept {
  LinkedChainEntry<M>* e = v.next;
  while (e != nullptr) {
    LinkedChainEntry<M>* after = e->next;
    free_chain_entry(e);
    e = after;
  }
  v.next = nullptr;
}

// The entries behind v freed, then v's own payload destroyed (v's block
// stays with the caller).
template <bool M>
void free_chain_entries(LinkedChainEntry<M>& v) noexcept {
  free_older_versions(v);
  chain_detail::destroy_version_payload<M>(v);
}

template <bool M>
inline void avl_node_destroy(ChainHead<M>& h) noexcept {
  free_chain_entries<M>(h);
}

// A head out of its tree, freed with its chain.
template <bool M>
inline void free_chain_head(ChainHead<M>* h) noexcept {
  if (h == nullptr) return;
  avl_node_destroy(*h);
  engine_free(h);
}

// --- the spare pool -------------------------------------------------------------------

// Every block freed.
template <bool M>
void spare_pool_free(SpareEntryPool<M>& pool) noexcept {
  while (pool.first != nullptr) {
    LinkedChainEntry<M>* after = pool.first->next;
    engine_free(pool.first);
    pool.first = after;
  }
  pool.count = 0;
}

// Tops the pool up to at least n blocks. 0; 12 when a block cannot be had,
// and then the whole pool is freed (a stage that cannot reserve places
// nothing, and nothing else holds blocks of it).
template <bool M>
Status spare_pool_reserve(SpareEntryPool<M>& pool, std::uint64_t n) noexcept {
  while (pool.count < n) {
    void* block = node_alloc(sizeof(LinkedChainEntry<M>));
    if (block == nullptr) {
      spare_pool_free(pool);
      return out_of_memory_heap_k;
    }
    auto* e = static_cast<LinkedChainEntry<M>*>(block);
    e->next = pool.first;
    pool.first = e;
    ++pool.count;
  }
  return success_k;
}

// One reserved block (raw storage), or null when the pool is empty.
template <bool M>
LinkedChainEntry<M>* spare_pool_take(SpareEntryPool<M>& pool) noexcept {
  LinkedChainEntry<M>* e = pool.first;
  if (e == nullptr) return nullptr;
  pool.first = e->next;
  --pool.count;
  return e;
}

// --- lookups ------------------------------------------------------------------------------

// The chain's committed version, erase markers included, or null.
template <bool M>
LinkedChainEntry<M>* committed_chain_version(ChainHead<M>& h) noexcept {
  LinkedChainEntry<M>* v = &h;
  while (v != nullptr && v->stamp == pending_stamp) v = v->next;
  return v;
}

// The version that makes the key present, or null (no committed version, or
// it erases the key).
template <bool M>
const LinkedChainEntry<M>* newest_committed_version(const ChainHead<M>& h) noexcept {
  const LinkedChainEntry<M>* v = &h;
  while (v != nullptr && v->stamp == pending_stamp) v = v->next;
  return v != nullptr && v->erased == 0 ? v : nullptr;
}

template <bool M>
bool chain_has_pending_version(const ChainHead<M>& h) noexcept {
  for (const LinkedChainEntry<M>* v = &h; v != nullptr; v = v->next) {
    if (v->stamp == pending_stamp) return true;
  }
  return false;
}

template <bool M>
bool chain_tree_has_pending_version(const ChainTree<M>& t) noexcept {
  for (ChainHead<M>* h = avl_leftmost(t.root); h != nullptr; h = avl_next(h)) {
    if (chain_has_pending_version(*h)) return true;
  }
  return false;
}

// --- heads ----------------------------------------------------------------------------

template <bool M>
struct ChainHeadResult {
  ChainHead<M>* head;
  // avl_insert_linked when a new head took the record; avl_insert_found when
  // a head of the key was already there (nothing changed); avl_insert_nothing
  // when no head could be had (nothing changed).
  std::uint8_t status;
};

// Puts a new head for a key that has none: the head takes the record's key,
// value and chain (the record's next is cleared) and copies seq, erased and
// stamp; count + 1. The key must have no head: an existing chain may hold
// other participants' pending versions, which must never be freed here.
// Debug builds stop on a key that has one; other builds change nothing and
// answer {that head, avl_insert_found}, the record still the caller's.
// {null, avl_insert_nothing} when no head can be had.
// Callers search for the key first and come here only when it has no head;
// the link's own descent still meets an existing one and refuses it, and the
// block is allocated before that descent, as a key with a head is a
// caller's error.
template <bool M>
ChainHeadResult<M> insert_or_assign_chain_head(ChainTree<M>& t, LinkedChainEntry<M>& record) noexcept {
  void* block = node_alloc(sizeof(ChainHead<M>));
  if (block == nullptr) return {nullptr, avl_insert_nothing};
  ChainHead<M>* h = new (block) ChainHead<M>;
  chain_detail::move_version_payload<M>(*h, record);
  h->next = record.next;
  record.next = nullptr;
  const AvlInsertResult<ChainHead<M>> r = avl_tree_link(t, h);
  if (r.status == avl_insert_linked) return {h, avl_insert_linked};
  assert(false && "a chain head is only put for a key without one");
  // Nothing linked: the record gets its payload and chain back.
  chain_detail::move_version_payload<M>(record, *h);
  record.next = h->next;
  h->~ChainHead<M>();
  engine_free(block);
  return {r.node, avl_insert_found};
}

// The key's head taken out of the tree with its chain, not freed (count -
// 1), or null when the key has none.
template <bool M>
ChainHead<M>* unlink_chain_key(ChainTree<M>& t, const Key& k) noexcept {
  return avl_tree_unlink(t, VersionProbe{&k, 0});
}

// 1 when the key's head was removed and freed with its chain, 0 when absent.
// The entry and tombstone counts are the caller's to adjust.
template <bool M>
int erase_chain_key(ChainTree<M>& t, const Key& k) noexcept {
  ChainHead<M>* h = unlink_chain_key(t, k);
  if (h == nullptr) return 0;
  free_chain_head(h);
  return 1;
}

// --- direct writes ---------------------------------------------------------------------

// A store's own add of a member already present (its chain's committed
// version does not erase it) changes nothing: it writes nothing and draws no
// sequence number or stamp, so no participant's watch of the member sees it
// move. The caller holds the tree's writer side from this check to the write
// it decides.
inline bool set_add_changes_nothing(const SetMonotonicTree& t, const Key& key) noexcept {
  const SetChainHead* h = avl_subtree_find(t.chains.root, key, t.chains.less);
  return h != nullptr && newest_committed_version(*h) != nullptr;
}

namespace chain_detail {

// The key's head, or where a new head of it goes.
template <bool M>
inline AvlSpot<ChainHead<M>> chain_spot(const MonotonicTree<M>& t, const Key& key) noexcept {
  return avl_find_spot(t.chains.root, VersionProbe{&key, 0}, t.chains.less);
}

// write_chain_version once its one descent is done.
template <bool M>
Status write_version_at(MonotonicTree<M>& t, const AvlSpot<ChainHead<M>>& spot, Key& key, Value* value) noexcept {
  const SequenceNumber seq = draw_monotonic_sequence(t);
  const Stamp stamp = draw_monotonic_stamp(t);
  ChainHead<M>* h = spot.found;
  if (h != nullptr) {
    LinkedChainEntry<M>* v = committed_chain_version(*h);
    if (v != nullptr) {
      if (v->erased != 0) --t.tombstones;
      move_assign_key(v->key, key);
      if constexpr (M) swap_values(v->value, *value);
      v->seq = seq;
      v->erased = 0;
      v->stamp = stamp;
      return success_k;
    }
    void* block = node_alloc(sizeof(LinkedChainEntry<M>));
    if (block == nullptr) return out_of_memory_heap_k;
    auto* e = new (block) LinkedChainEntry<M>;
    move_construct_key(&e->key, key);
    if constexpr (M) move_construct_value(&e->value, *value);
    e->seq = seq;
    e->erased = 0;
    e->stamp = stamp;
    e->next = h->next;
    h->next = e;
    ++t.entries;
    return success_k;
  }
  // The block comes before anything is taken, so a failure leaves the
  // caller its records and the tree as it was.
  void* block = node_alloc(sizeof(ChainHead<M>));
  if (block == nullptr) return out_of_memory_heap_k;
  ChainHead<M>* n = new (block) ChainHead<M>;
  move_construct_key(&n->key, key);
  if constexpr (M) move_construct_value(&n->value, *value);
  n->seq = seq;
  n->erased = 0;
  n->stamp = stamp;
  n->next = nullptr;
  avl_link_at(t.chains, spot, n);
  ++t.entries;
  return success_k;
}

}  // namespace chain_detail

// The store-level write of a present key: a fresh committed version (seq and
// stamp drawn before anything that can fail, so they stay advanced even on
// failure) takes the place of the key's committed version, or joins a chain
// with only pending versions directly behind its head, or becomes a new
// head, linked where the one descent that looked for the key ended. Pending
// versions stay where they are. 0 with the key (and value) taken over, and
// for maps the replaced committed value left in *value; 12 with nothing
// changed and the records still the caller's. value is null for sets.
template <bool M>
Status write_chain_version(MonotonicTree<M>& t, Key& key, Value* value) noexcept {
  return chain_detail::write_version_at(t, chain_detail::chain_spot(t, key), key, value);
}

// A store's own put: for a set, set_add_changes_nothing, and then
// write_chain_version, with one descent for both (a map put always writes).
// unchanged: a set add of a present member, which wrote and drew nothing
// (status 0, the key still the caller's).
struct ChainPut {
  Status status;
  bool unchanged;
};

template <bool M>
ChainPut put_chain_version(MonotonicTree<M>& t, Key& key, Value* value) noexcept {
  const AvlSpot<ChainHead<M>> spot = chain_detail::chain_spot(t, key);
  if constexpr (!M) {
    if (spot.found != nullptr && newest_committed_version(*spot.found) != nullptr) return {success_k, true};
  }
  return {chain_detail::write_version_at(t, spot, key, value), false};
}

inline Status write_chain_version_set(SetMonotonicTree& t, Key& key) noexcept {
  return write_chain_version<false>(t, key, nullptr);
}
inline Status write_chain_version_map(MapMonotonicTree& t, KeyValuePair& pair) noexcept {
  return write_chain_version<true>(t, pair.key, &pair.value);
}

// --- dropping the committed version ------------------------------------------------------

inline constexpr int drop_nothing = 0;
inline constexpr int drop_done = 1;
inline constexpr int drop_erase_head = 2;

// Removes the chain's committed version (entries - 1; tombstones - 1 when it
// erased the key): an entry behind the head is unlinked and freed; a head
// with entries behind it takes the next entry's payload and that block is
// freed (drop_done). A head that is the chain's only version stays, and the
// caller erases the key (drop_erase_head). drop_nothing: no committed
// version, nothing changed. In maps a non-null `removed` (holding no
// object) receives the dropped value instead of its being destroyed here.
template <bool M>
int drop_committed_version(MonotonicTree<M>& t, ChainHead<M>& h, Value* removed) noexcept {
  LinkedChainEntry<M>* before = nullptr;
  LinkedChainEntry<M>* v = &h;
  while (v != nullptr && v->stamp == pending_stamp) {
    before = v;
    v = v->next;
  }
  if (v == nullptr) return drop_nothing;
  --t.entries;
  if (v->erased != 0) --t.tombstones;
  if constexpr (M) {
    if (removed != nullptr) swap_values(*removed, v->value);
  }
  if (before != nullptr) {
    before->next = v->next;
    free_chain_entry(v);
    return drop_done;
  }
  if (h.next == nullptr) return drop_erase_head;
  LinkedChainEntry<M>* e = h.next;
  chain_detail::destroy_version_payload<M>(h);
  chain_detail::move_version_payload<M>(h, *e);
  h.next = e->next;
  engine_free(e);  // its payload moved into the head
  return drop_done;
}

inline int drop_committed_version_set_sorted(SetMonotonicTree& t, SetChainHead& h) noexcept {
  return drop_committed_version<false>(t, h, nullptr);
}
inline int drop_committed_version_map_sorted(MapMonotonicTree& t, MapChainHead& h,
                                             Value* removed = nullptr) noexcept {
  return drop_committed_version<true>(t, h, removed);
}

// --- clear, destroy, move ------------------------------------------------------------------

// Every head freed with its chain; root null, count 0.
template <bool M>
void destroy_chain_heads(ChainTree<M>& t) noexcept {
  avl_tree_free_all(t);
}

// Takes every head out into `out` (an empty tree), for a caller that frees
// them after leaving the store's lock; entries and tombstones 0, counters
// and pool kept. 1 with nothing changed while any chain holds a pending
// version (a staged participant).
template <bool M>
Status detach_chain_tree(MonotonicTree<M>& t, ChainTree<M>& out) noexcept {
  if (chain_tree_has_pending_version(t.chains)) return operation_not_permitted_k;
  out.root = t.chains.root;
  out.count = t.chains.count;
  out.less = t.chains.less;
  t.chains.root = nullptr;
  t.chains.count = 0;
  t.entries = 0;
  t.tombstones = 0;
  return success_k;
}

// detach_chain_tree, then the detached heads freed at once.
template <bool M>
Status clear_chain_tree(MonotonicTree<M>& t) noexcept {
  ChainTree<M> detached;
  const Status s = detach_chain_tree(t, detached);
  if (s == success_k) destroy_chain_heads(detached);
  return s;
}

// Every head with its chain, then the pool; nothing is kept.
template <bool M>
void destroy_chain_tree(MonotonicTree<M>& t) noexcept {
  destroy_chain_heads(t.chains);
  spare_pool_free(t.pool);
}

// Move construction into a fresh tree: pool and heads taken over (the
// source left empty), less and the four counters copied.
template <bool M>
void move_monotonic_tree(MonotonicTree<M>& d, MonotonicTree<M>& s) noexcept {
  if (&d == &s) return;
  d.pool = s.pool;
  s.pool = SpareEntryPool<M>{};
  d.chains.root = s.chains.root;
  d.chains.count = s.chains.count;
  d.chains.less = s.chains.less;
  s.chains.root = nullptr;
  s.chains.count = 0;
  copy_monotonic_counters(d, s);
  d.entries = s.entries;
  d.tombstones = s.tombstones;
}

// --- the named instances of the two chain layouts -------------------------------------------

inline constexpr auto avl_insert_chain_set = &avl_insert<SetChainHead>;
inline constexpr auto avl_insert_chain_map = &avl_insert<MapChainHead>;
inline constexpr auto avl_insert_root_chain_set = &avl_insert_root<SetChainHead>;
inline constexpr auto avl_insert_root_chain_map = &avl_insert_root<MapChainHead>;
inline constexpr auto avl_insert_fixup_chain_set = &avl_insert_fixup<SetChainHead>;
inline constexpr auto avl_insert_fixup_chain_map = &avl_insert_fixup<MapChainHead>;
inline constexpr auto avl_rotate_left_chain_set = &avl_rotate_left<SetChainHead>;
inline constexpr auto avl_rotate_left_chain_map = &avl_rotate_left<MapChainHead>;
inline constexpr auto avl_rotate_right_chain_set = &avl_rotate_right<SetChainHead>;
inline constexpr auto avl_rotate_right_chain_map = &avl_rotate_right<MapChainHead>;
inline constexpr auto avl_rebalance_chain_set = &avl_rebalance<SetChainHead>;
inline constexpr auto avl_rebalance_chain_map = &avl_rebalance<MapChainHead>;
inline constexpr auto avl_remove_node_chain_set = &avl_remove_node<SetChainHead>;
inline constexpr auto avl_remove_node_chain_map = &avl_remove_node<MapChainHead>;
inline constexpr auto avl_erase_equal_node_chain_set = &avl_erase_equal_node<SetChainHead>;
inline constexpr auto avl_erase_equal_node_chain_map = &avl_erase_equal_node<MapChainHead>;
inline constexpr auto avl_next_chain_set = &avl_next<SetChainHead>;
inline constexpr auto avl_next_chain_map = &avl_next<MapChainHead>;
inline constexpr auto avl_lower_bound_chain_set = &avl_lower_bound<SetChainHead>;
inline constexpr auto avl_lower_bound_chain_map = &avl_lower_bound<MapChainHead>;
inline constexpr auto avl_subtree_lower_bound_chain_set = &avl_subtree_lower_bound<SetChainHead>;
inline constexpr auto avl_subtree_lower_bound_chain_map = &avl_subtree_lower_bound<MapChainHead>;
inline constexpr auto avl_subtree_upper_bound_chain_set = &avl_subtree_upper_bound<SetChainHead>;
inline constexpr auto avl_subtree_upper_bound_chain_map = &avl_subtree_upper_bound<MapChainHead>;
inline constexpr auto avl_subtree_find_chain_map = &avl_subtree_find<MapChainHead>;
inline constexpr auto free_chain_subtree_set = &avl_free_subtree<SetChainHead>;
inline constexpr auto free_chain_subtree_map = &avl_free_subtree<MapChainHead>;

// The erase by key: {new root, detached head or null}.
inline AvlEraseResult<SetChainHead> avl_erase_key_chain_set(SetChainHead* p, const Key& k, KeyLess less) noexcept {
  return avl_erase_probe(p, VersionProbe{&k, 0}, less);
}
inline AvlEraseResult<MapChainHead> avl_erase_key_chain_map(MapChainHead* p, const Key& k, KeyLess less) noexcept {
  return avl_erase_probe(p, VersionProbe{&k, 0}, less);
}

inline constexpr auto insert_or_assign_chain_head_set = &insert_or_assign_chain_head<false>;
inline constexpr auto insert_or_assign_chain_head_map = &insert_or_assign_chain_head<true>;
inline constexpr auto erase_chain_key_set = &erase_chain_key<false>;
inline constexpr auto erase_chain_key_map = &erase_chain_key<true>;
inline constexpr auto remove_chain_key_map = &erase_chain_key<true>;
inline constexpr auto newest_committed_version_set = &newest_committed_version<false>;
inline constexpr auto newest_committed_version_map = &newest_committed_version<true>;
inline constexpr auto free_chain_entries_set = &free_chain_entries<false>;
inline constexpr auto free_chain_entries_map = &free_chain_entries<true>;
inline constexpr auto free_older_versions_set = &free_older_versions<false>;
inline constexpr auto free_older_versions_map = &free_older_versions<true>;
inline constexpr auto clear_chain_tree_set = &clear_chain_tree<false>;
inline constexpr auto clear_chain_tree_map = &clear_chain_tree<true>;
inline constexpr auto destroy_chain_heads_set = &destroy_chain_heads<false>;
inline constexpr auto destroy_chain_heads_map = &destroy_chain_heads<true>;
inline constexpr auto destroy_chain_tree_set = &destroy_chain_tree<false>;
inline constexpr auto destroy_chain_tree_map = &destroy_chain_tree<true>;

}  // namespace vk

#endif
