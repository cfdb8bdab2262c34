// Slot functions of the 'read_committed' partitioned ordered stores. Each
// set/map pair is one template over IsMap; the named functions are the
// slots. The participant protocol itself (stage, commit, unstage and their
// all-or-nothing undo) lives in monotonic_ordered_partitioned.h; the slots
// here pin the guard around it and release what it retired afterwards.
//
// Held objects (engine/common/ownership.h): nothing taken out of a
// partition under its lock is destroyed before the lock and the pin are
// left. put swaps the replaced value into the caller's record, erase moves
// the removed one into its result, clear detaches and frees afterwards,
// setdefault's spare copy is dropped afterwards, commits and pending erases
// retire into the participant, and batch and participant teardown free the
// slots only once every lock and the pin are left.
#include "engine/ordered/rc_partitioned_ordered_store.h"

#include "engine/common/host.h"
#include "engine/common/lock_word.h"
#include "engine/common/partitions.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/monotonic_ordered_partitioned.h"
#include "engine/ordered/monotonic_ordered_staging.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/ordered_participant_traverse.h"
#include "engine/ordered/monotonic_batch.h"
#include "engine/ordered/sorted_batch.h"

namespace vk {

namespace {

template <bool M>
using Store = PartitionedMonotonicTreeStore<M>;
template <bool M>
using Participant = PartitionedMonotonicTreeParticipantState<M>;

template <bool M>
inline Store<M>& store_of(void* h) noexcept {
  return *static_cast<Store<M>*>(h);
}
template <bool M>
inline Participant<M>& participant_of(void* ph) noexcept {
  return *static_cast<Participant<M>*>(ph);
}

// A result with no payload to own (the value an empty int).
inline ValueResult status_only(Status s) noexcept {
  ValueResult r;
  r.value = default_construct_value();
  r.status = s;
  return r;
}


// --- store slots ---------------------------------------------------------------

template <bool M>
HandleResult create_store(const KeyLayout* layout) noexcept {
  Store<M>* s = new_handle_object<Store<M>>();
  if (s == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  init_partitioned_monotonic_tree_store(*s, layout->less);
  return make_handle_result(s);
}

// No lock: the caller owns the store exclusively, so nothing is inside.
template <bool M>
void destroy_store(OperationGuard*, void* h) noexcept {
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  destroy_partitioned_monotonic_tree_store(*s);
  delete_handle_object(s);
}

// The point operations take Try for their non-blocking forms (ops_record.h):
// would_block_k with nothing done when a word they need is held or awaited
// by a writer; once held, a partition's work is bounded and waits for
// nothing.
template <bool M, bool Try>
Status size_of_store(void* h, std::uint64_t* size) noexcept {
  Store<M>& s = store_of<M>(h);
  AllPartitionsReaderHold<Try> all(s.locks);
  if (!all.held()) return would_block_k;
  std::uint64_t n = 0;
  for (const MonotonicTree<M>& t : s.partitions) n += monotonic_tree_size(t);
  *size = n;
  return success_k;
}

// The refusal is decided with all sixteen writer sides held, before any
// partition changes, so a refused clear changes nothing and a reader never
// meets a store cleared in part.
template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  DetachedPartitionChains<M> detached;
  Status st;
  {
    GuardPin pin(g);
    st = detach_all_partitions_rc(s, detached);
  }
  destroy_detached_partition_chains(detached);
  return st;
}

template <bool M, bool Try>
BoolResult contains_in(void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  const unsigned q = partition_of_key(key);
  ReaderHold<Try> lock(partition_lock_word(s.locks, q));
  if (!lock.held()) return BoolResult{0, would_block_k};
  const ChainHead<M>* head = find_chain_head(s.partitions[q], key);
  const bool present = head != nullptr && newest_committed_version(*head) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

template <bool Try>
ValueResult get_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const unsigned q = partition_of_key(key);
  ReaderHold<Try> lock(partition_lock_word(s.locks, q));
  if (!lock.held()) return status_only(would_block_k);
  const MapChainHead* head = find_chain_head(s.partitions[q], key);
  const MapLinkedChainEntry* v = head == nullptr ? nullptr : newest_committed_version(*head);
  if (v == nullptr) return status_only(key_not_found_k);
  return copy_value_to_result(v->value);
}

// The caller's records are written in directly: what is left in them (the
// replaced committed value, a key a set add that changes nothing did not
// need) is the caller's. Such an add leaves the partition's counter as it
// was.
template <bool M, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const unsigned q = partition_of_key(key);
  PartitionWriterHold<Try> hold(s.locks, q);
  if (!hold.held()) return would_block_k;
  const ChainPut put = put_chain_version<M>(s.partitions[q], key, M ? value : nullptr);
  if (put.unchanged) hold.release_unchanged();
  return put.status;
}

// A batch lands as one unit: every partition it touches is held together
// from its first write to its last (ascending), so readers of all sixteen
// see the whole batch or none of it, and each partition's share is written
// with that partition's own sequence number and stamp (monotonic_batch.h).
// It is put in key order, split by partition (each share still in key
// order), and every block and key copy is reserved before any lock, so
// nothing can fail once they are held: 12 leaves the store as it was and
// the caller everything it passed. On 0 the elements' values were taken
// over and values the store replaced are in the elements, which the caller
// destroys after the locks and the pin. A set batch leaves out the members
// already present: a partition left with none keeps its counter, and a
// batch left with none draws nothing.
template <bool M, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  BatchOrder order;
  Status status = make_batch_order(
      n, s.less, [items](std::uint64_t i) -> const Key& { return batch_item_key<M>(items, i); }, order);
  if (status != success_k) return status;
  PartitionRuns runs;
  status = split_by_partition(order, runs);
  if (status != success_k) return status;
  BatchNodes<ChainHead<M>> nodes;
  status = reserve_batch_nodes(nodes, runs.entries, order.count);
  if (status != success_k) return status;
  GuardPin pin(g);
  PartitionMaskGuard hold(s.locks, runs.mask());
  std::uint64_t unchanged = 0;
  rc_detail::for_each_partition_in(hold.mask(), [&](unsigned q) {
    if (!write_chain_batch<M>(s.partitions[q], partition_run(runs, nodes, q), items)) {
      unchanged |= rc_detail::partition_bit(q);
    }
  });
  hold.mark_unchanged(unchanged);
  return success_k;
}

// The removed value is moved into the result, not copied, so the erase
// cannot fail after it has changed the partition. The counter is raised
// also when the key is absent.
template <bool M, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const unsigned q = partition_of_key(key);
  MonotonicTree<M>& t = s.partitions[q];
  ValueResult r = status_only(success_k);
  PartitionWriterHold<Try> hold(s.locks, q);
  if (!hold.held()) return status_only(would_block_k);
  ChainHead<M>* head = find_chain_head(t, key);
  if (head == nullptr || newest_committed_version(*head) == nullptr) return status_only(key_not_found_k);
  int dropped;
  if constexpr (M) {
    dropped = drop_committed_version_map_sorted(t, *head, &r.value);
  } else {
    dropped = drop_committed_version_set_sorted(t, *head);
  }
  if (dropped == drop_erase_head) (void)erase_chain_key(t.chains, key);
  return r;
}

// The answer is a copy of the value stored for the key after the call. The
// copies of the key and the default are made before the partition is
// locked, so a failure changes nothing and leaves the caller's default as
// it was; a copy not needed is dropped after the lock and the pin. One
// writer hold covers the lookup, the insert and the answer.
template <bool Try>
ValueResult setdefault_store(OperationGuard* g, void* h, const Key& key, Value& default_value) noexcept {
  Store<true>& s = store_of<true>(h);
  ValueResult spare = copy_value_to_result(default_value);
  if (spare.status != success_k) return spare;
  Key key_copy;
  if (copy_construct_key(&key_copy, key) != success_k) {
    destroy_value_result(spare);
    return status_only(out_of_memory_heap_k);
  }
  ValueResult r = status_only(success_k);
  {
    GuardPin pin(g);
    const unsigned q = partition_of_key(key);
    MapMonotonicTree& t = s.partitions[q];
    PartitionWriterHold<Try> hold(s.locks, q);
    const MapChainHead* head = hold.held() ? find_chain_head(t, key) : nullptr;
    const MapLinkedChainEntry* v = head == nullptr ? nullptr : newest_committed_version(*head);
    if (!hold.held()) {
      r = status_only(would_block_k);
    } else if (v != nullptr) {
      r = copy_value_to_result(v->value);
    } else if (write_chain_version<true>(t, key_copy, &default_value) == success_k) {
      r = spare;
      spare = status_only(success_k);
    } else {
      r = status_only(out_of_memory_heap_k);
    }
  }
  destroy_value_result(spare);
  destroy_key(key_copy);
  return r;
}

int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  for (unsigned q = 0; q < partition_count; ++q) {
    ReadGuard lock(partition_lock_word(s.locks, q));
    const MapMonotonicTree& t = s.partitions[q];
    for (const MapChainHead* head = avl_leftmost(t.chains.root); head != nullptr; head = avl_next(head)) {
      const MapLinkedChainEntry* v = newest_committed_version(*head);
      if (v == nullptr) continue;
      void* object = held_object(v->value);
      if (object == nullptr) continue;
      const int r = visit(object, arg);
      if (r != 0) return r;
    }
  }
  return 0;
}

// --- participant slots -----------------------------------------------------------

template <bool M>
HandleResult txn_open(void* h) noexcept {
  Participant<M>* p = new_handle_object<Participant<M>>();
  if (p == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  (void)open_rc_sorted_participant<M>(store_of<M>(h), *p);
  return make_handle_result(p);
}

// Staged slots' versions leave their partitions under the partitions'
// writer sides (detached whole, which needs no memory and drops nothing);
// they and the slots are freed after the locks and the pin.
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) {
    GuardPin pin(g);
    return;
  }
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  DetachedVersions<M> detached;
  {
    GuardPin pin(g);
    detach_staged_rc_versions<M>(*p, detached);
  }
  free_detached_versions<M>(detached);
  destroy_rc_sorted_participant<M>(*p);
  delete_handle_object(p);
}

template <bool M>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  return sorted_txn_contains_rc<M>(participant_of<M>(ph), key);
}

ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  return sorted_txn_get_map_rc(participant_of<true>(ph), key);
}

// The participant's own pending tree needs no partition lock; a replaced
// pending value is left in the caller's record.
template <bool M>
Status txn_put(OperationGuard*, void* ph, Key& key, Value* value) noexcept {
  return sorted_txn_put_rc<M>(participant_of<M>(ph), key, M ? value : nullptr);
}

// A pending value the marker replaces is retired under the lock and
// released after it and the pin.
template <bool M>
Status txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  Status st;
  {
    GuardPin pin(g);
    st = sorted_txn_erase_rc<M>(p, key);
  }
  release_retired_values_rc(p);
  return st;
}

template <bool M>
Status txn_watch(void* ph, const Key& key) noexcept {
  return sorted_txn_watch_rc<M>(participant_of<M>(ph), key);
}

template <bool M>
Status adapter_stage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return stage_rc_sorted<M>(participant_of<M>(ph));
}

// What publication retired is released after the locks and the pin.
template <bool M>
Status adapter_commit(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  Status st;
  {
    GuardPin pin(g);
    st = commit_rc_sorted<M>(p);
  }
  release_retired_values_rc(p);
  return st;
}

template <bool M>
Status adapter_unstage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return unstage_rc_sorted<M>(participant_of<M>(ph));
}

// Staged versions are detached under each partition's writer side; they,
// the writes and the watches are freed after the locks and the pin.
template <bool M>
Status adapter_reset(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  DetachedVersions<M> detached;
  {
    GuardPin pin(g);
    detach_every_rc_partition<M>(p, detached);
  }
  free_detached_versions<M>(detached);
  reset_rc_participant_slots<M>(p);
  return success_k;
}

}  // namespace

HandleResult sorted_set_rc_partitioned_create(const KeyLayout* l) noexcept { return create_store<false>(l); }
HandleResult sorted_map_rc_partitioned_create(const KeyLayout* l) noexcept { return create_store<true>(l); }
void sorted_set_rc_partitioned_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void sorted_map_rc_partitioned_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }
std::uint64_t sorted_set_rc_partitioned_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<false, false>(h, &n);
  return n;
}
std::uint64_t sorted_map_rc_partitioned_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<true, false>(h, &n);
  return n;
}
Status sorted_rc_partitioned_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<false, true>(h, size);
}
Status sorted_set_rc_partitioned_clear(OperationGuard* g, void* h) noexcept { return clear_store<false>(g, h); }
Status sorted_map_rc_partitioned_clear(OperationGuard* g, void* h) noexcept { return clear_store<true>(g, h); }
BoolResult sorted_set_rc_partitioned_contains(void* h, const Key& k) noexcept {
  return contains_in<false, false>(h, k);
}
BoolResult sorted_set_rc_partitioned_try_contains(void* h, const Key& k) noexcept {
  return contains_in<false, true>(h, k);
}
BoolResult sorted_map_rc_partitioned_contains(void* h, const Key& k) noexcept {
  return contains_in<true, false>(h, k);
}
BoolResult sorted_map_rc_partitioned_try_contains(void* h, const Key& k) noexcept {
  return contains_in<true, true>(h, k);
}
ValueResult sorted_map_rc_partitioned_get(OperationGuard* g, void* h, const Key& k) noexcept {
  return get_store<false>(g, h, k);
}
ValueResult sorted_map_rc_partitioned_try_get(OperationGuard* g, void* h, const Key& k) noexcept {
  return get_store<true>(g, h, k);
}
Status sorted_set_rc_partitioned_put(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, false>(g, h, k, v);
}
Status sorted_set_rc_partitioned_try_put(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, true>(g, h, k, v);
}
Status sorted_map_rc_partitioned_put(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, false>(g, h, k, v);
}
Status sorted_map_rc_partitioned_try_put(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, true>(g, h, k, v);
}
Status sorted_set_rc_partitioned_add_batch(OperationGuard* g, void* h, Key* keys, std::uint64_t n) noexcept {
  return batch_store<false>(g, h, keys, n);
}
Status sorted_map_rc_partitioned_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                           std::uint64_t n) noexcept {
  return batch_store<true>(g, h, pairs, n);
}
ValueResult sorted_set_rc_partitioned_erase(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, false>(g, h, k);
}
ValueResult sorted_set_rc_partitioned_try_erase(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, true>(g, h, k);
}
ValueResult sorted_map_rc_partitioned_erase(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, false>(g, h, k);
}
ValueResult sorted_map_rc_partitioned_try_erase(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, true>(g, h, k);
}
ValueResult sorted_map_rc_partitioned_setdefault(OperationGuard* g, void* h, const Key& k, Value& d) noexcept {
  return setdefault_store<false>(g, h, k, d);
}
ValueResult sorted_map_rc_partitioned_try_setdefault(OperationGuard* g, void* h, const Key& k, Value& d) noexcept {
  return setdefault_store<true>(g, h, k, d);
}
int sorted_map_rc_partitioned_traverse(void* h, VisitFn visit, void* arg) noexcept {
  return traverse_store(h, visit, arg);
}

HandleResult sorted_set_rc_partitioned_txn_open(void* h) noexcept { return txn_open<false>(h); }
HandleResult sorted_map_rc_partitioned_txn_open(void* h) noexcept { return txn_open<true>(h); }
void sorted_set_rc_partitioned_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<false>(g, ph); }
void sorted_map_rc_partitioned_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<true>(g, ph); }
int sorted_map_rc_partitioned_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  return traverse_participant_states(
      p.slots, partition_count, [&](unsigned i) -> LockWord& { return partition_lock_word(p.store->locks, i); },
      visit, arg);
}
BoolResult sorted_set_rc_partitioned_txn_contains(void* ph, const Key& k) noexcept {
  return txn_contains<false>(ph, k);
}
BoolResult sorted_map_rc_partitioned_txn_contains(void* ph, const Key& k) noexcept {
  return txn_contains<true>(ph, k);
}
ValueResult sorted_map_rc_partitioned_txn_get(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_get(g, ph, k);
}
Status sorted_set_rc_partitioned_txn_put(OperationGuard* g, void* ph, Key& k, Value* v) noexcept {
  return txn_put<false>(g, ph, k, v);
}
Status sorted_map_rc_partitioned_txn_put(OperationGuard* g, void* ph, Key& k, Value* v) noexcept {
  return txn_put<true>(g, ph, k, v);
}
Status sorted_set_rc_partitioned_txn_erase(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<false>(g, ph, k);
}
Status sorted_map_rc_partitioned_txn_erase(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<true>(g, ph, k);
}
Status sorted_set_rc_partitioned_txn_watch(void* ph, const Key& k) noexcept { return txn_watch<false>(ph, k); }
Status sorted_map_rc_partitioned_txn_watch(void* ph, const Key& k) noexcept { return txn_watch<true>(ph, k); }
Status sorted_set_rc_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept {
  return adapter_stage<false>(g, ph);
}
Status sorted_map_rc_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept {
  return adapter_stage<true>(g, ph);
}
Status sorted_set_rc_partitioned_txn_commit(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<false>(g, ph);
}
Status sorted_map_rc_partitioned_txn_commit(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<true>(g, ph);
}
Status sorted_set_rc_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<false>(g, ph);
}
Status sorted_map_rc_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<true>(g, ph);
}
Status sorted_set_rc_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept {
  return adapter_reset<false>(g, ph);
}
Status sorted_map_rc_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept {
  return adapter_reset<true>(g, ph);
}

}  // namespace vk
