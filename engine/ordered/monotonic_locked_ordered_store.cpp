// Slot functions of the locked monotonic ordered stores. Each set/map pair is
// one template over IsMap; the named functions are the slots.
//
// Held objects (engine/common/ownership.h): nothing taken out of the tree
// under the lock is destroyed before the lock and the pin are left. An
// overwritten value is swapped into the caller's record, clear detaches the
// chains and frees them afterwards, erase moves the removed value into its
// result, publication and pending erases retire replaced values into the
// participant, which releases them after the lock and the pin.
#include "engine/ordered/monotonic_locked_ordered_store.h"

#include "engine/common/host.h"
#include "engine/common/lock_word.h"
#include "engine/common/validation_hold.h"
#include "engine/ordered/batch_order.h"
#include "engine/ordered/monotonic_batch.h"
#include "engine/ordered/sorted_batch.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/cursor_fills.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/monotonic_ordered_participant.h"
#include "engine/ordered/monotonic_ordered_staging.h"
#include "engine/ordered/monotonic_tree_store.h"
#include "engine/ordered/ordered_participant_traverse.h"

namespace vk {

namespace {

template <bool M>
using Store = LockedMonotonicTreeStore<M>;
template <bool M>
using Participant = MavParticipant<M>;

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
  init_locked_monotonic_tree_store(*s, layout->less);
  return make_handle_result(s);
}

// No lock: the caller owns the store exclusively, so nothing is inside.
template <bool M>
void destroy_store(OperationGuard*, void* h) noexcept {
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  destroy_locked_monotonic_tree_store(*s);
  delete_handle_object(s);
}

template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  ChainTree<M> detached;
  Status st;
  {
    GuardPin pin(g);
    WriteGuard lock(s.lock);
    st = detach_chain_tree(s.tree, detached);
  }
  destroy_chain_heads(detached);
  return st;
}

// Each point operation has a blocking form and, with Try, a non-blocking one
// that answers would_block_k with nothing done when the lock word is held or
// awaited by a writer (ops_record.h). A tree write allocates at most a node
// and walks one path, bounded work that needs no wait.
template <bool M, bool Try>
BoolResult contains_in(void* h, const Key& key) noexcept {
  Store<M>& s = store_of<M>(h);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return BoolResult{0, would_block_k};
  const ChainHead<M>* head = find_chain_head(s.tree, key);
  const bool present = head != nullptr && newest_committed_version(*head) != nullptr;
  return BoolResult{static_cast<std::uint8_t>(present), success_k};
}

template <bool Try>
ValueResult get_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  ReaderHold<Try> lock(s.lock);
  if (!lock.held()) return status_only(would_block_k);
  const MapChainHead* head = find_chain_head(s.tree, key);
  const MapLinkedChainEntry* v = head == nullptr ? nullptr : newest_committed_version(*head);
  if (v == nullptr) return status_only(key_not_found_k);
  return copy_value_to_result(v->value);
}

// The caller's records are written in directly: what is left in them (the
// replaced committed value, a key a set add that changes nothing did not
// need) is the caller's.
template <bool M, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) return would_block_k;
  return put_chain_version<M>(s.tree, key, M ? value : nullptr).status;
}

// A batch lands as one unit under one hold of the writer lock, with one
// sequence number and one stamp (monotonic_batch.h). It is put in key order
// and every block and key copy it needs is reserved before the lock, so
// nothing can fail once it is taken: a 12 leaves the store as it was and
// the caller everything it passed. On 0 the elements' values were taken
// over where the store keeps them, and values it replaced are in the
// elements, which the caller destroys after the lock and the pin. A set batch leaves
// out the members already present, and one left with none draws nothing.
template <bool M, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  BatchOrder order;
  Status status = make_batch_order(
      n, s.tree.chains.less, [items](std::uint64_t i) -> const Key& { return batch_item_key<M>(items, i); }, order);
  if (status != success_k) return status;
  BatchNodes<ChainHead<M>> nodes;
  status = reserve_batch_nodes(nodes, order.entries, order.count);
  if (status != success_k) return status;
  GuardPin pin(g);
  WriteGuard lock(s.lock);
  (void)write_chain_batch<M>(s.tree, whole_batch_run(order.entries, nodes), items);
  return success_k;
}

// The removed value is moved into the result, not copied, so the erase
// cannot fail after it has changed the tree.
template <bool M, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  ValueResult r;
  r.value = default_construct_value();
  r.status = success_k;
  WriterHold<Try> lock(s.lock);
  if (!lock.held()) return status_only(would_block_k);
  ChainHead<M>* head = find_chain_head(s.tree, key);
  if (head == nullptr || newest_committed_version(*head) == nullptr) return status_only(key_not_found_k);
  int dropped;
  if constexpr (M) {
    dropped = drop_committed_version_map_sorted(s.tree, *head, &r.value);
  } else {
    dropped = drop_committed_version_set_sorted(s.tree, *head);
  }
  if (dropped == drop_erase_head) (void)erase_chain_key(s.tree.chains, key);
  return r;
}

// The answer is a copy of the value stored for the key after the call. The
// copy of the default is made before anything changes, so a failure leaves
// the store and the caller's default as they were; a copy not needed is
// dropped after the lock and the pin.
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
    WriterHold<Try> lock(s.lock);
    const MapChainHead* head = lock.held() ? find_chain_head(s.tree, key) : nullptr;
    const MapLinkedChainEntry* v = head == nullptr ? nullptr : newest_committed_version(*head);
    if (!lock.held()) {
      r = status_only(would_block_k);
    } else if (v != nullptr) {
      r = copy_value_to_result(v->value);
    } else if (write_chain_version<true>(s.tree, key_copy, &default_value) == success_k) {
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
  ReadGuard lock(s.lock);
  for (const MapChainHead* head = avl_leftmost(s.tree.chains.root); head != nullptr; head = avl_next(head)) {
    const MapLinkedChainEntry* v = newest_committed_version(*head);
    if (v == nullptr) continue;
    void* object = held_object(v->value);
    if (object == nullptr) continue;
    const int r = visit(object, arg);
    if (r != 0) return r;
  }
  return 0;
}

// --- cursors -------------------------------------------------------------------

// The run filled from the chain heads, under the reader lock the caller
// holds.
template <bool M>
Status fill_cursor_from_store(const Store<M>& s, LockedCursor& c, bool with_values) noexcept {
  return fill_run_from_chains<M>(c.run, s.tree.chains, c.has_stop != 0 ? &c.stop : nullptr, with_values);
}

// With Try (the non-blocking form) a reader lock not free at once answers
// 140 before anything is looked at.
template <bool M, bool Try>
BoolResult cursor_next(void* cursor, Key* key_out, Value* value_out) noexcept {
  LockedCursor& c = *static_cast<LockedCursor*>(cursor);
  if (c.store == nullptr) return BoolResult{1, success_k};
  Store<M>& s = *static_cast<Store<M>*>(c.store);
  return step_locked_cursor<M, Try>(c, s.lock, key_out, value_out, [&](LockedCursorRun&, bool with_values) {
    return fill_cursor_from_store<M>(s, c, with_values);
  });
}

// --- participant slots -----------------------------------------------------------

template <bool M>
HandleResult txn_open(void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  Participant<M> built = open_mav_sorted_participant<M>(s);
  Participant<M>* p = new_handle_object<Participant<M>>();
  if (p == nullptr) {
    destroy_mav_sorted_participant<M>(built);
    return HandleResult{nullptr, out_of_memory_heap_k};
  }
  p->store = &s;
  move_monotonic_participant_state(p->state, built.state);
  p->status = success_k;
  return make_handle_result(p);
}

// A kept validation hold ends first; a staged participant's versions come
// back under the writer lock (unstage drops nothing; refused for memory they
// are removed, their releases reserved on the pin); everything is freed
// after the lock and the pin.
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  if (p->validation_hold != 0 || p->state.state == monotonic_tree_participant_staged) {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(*p);
    take_back_staged_monotonic_tree_state<M>(&pin, p->state);
  }
  destroy_monotonic_participant_state<M>(p->state);
  delete_handle_object(p);
}

template <bool M>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  return sorted_txn_contains_mav<M>(participant_of<M>(ph), key);
}

ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  return sorted_txn_get_map_mav(participant_of<true>(ph), key);
}

// The participant's own pending tree needs no store lock; a replaced pending
// value is left in the caller's record.
template <bool M>
Status txn_put(OperationGuard*, void* ph, Key& key, Value* value) noexcept {
  return stage_write_monotonic<M>(participant_of<M>(ph).state, key, M ? value : nullptr);
}

// A pending value the marker replaces is retired under the lock and
// released after it and the pin.
template <bool M>
Status txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  Status st;
  {
    GuardPin pin(g);
    ReadGuard lock(p.store->lock);
    st = sorted_txn_erase_monotonic<M>(p.state, key);
  }
  release_retired_values_monotonic(p.state);
  return st;
}

template <bool M>
Status txn_watch(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  ReadGuard lock(p.store->lock);
  return add_watch_record_monotonic<M>(p.state, key);
}

template <bool M>
Status adapter_stage(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  GuardPin pin(g);
  WriteGuard lock = writer_hold(p);
  return stage_monotonic_sorted_participant<M>(p.state);
}

// Check and publication under one hold of the writer lock; what publication
// retired is released after the lock and the pin.
template <bool M>
Status adapter_commit(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state.state != monotonic_tree_participant_staged) return operation_not_permitted_k;
  Status st;
  {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(p);
    st = validate_watch_records_mav<M>(p.state);
    if (st == success_k) publish_monotonic_sorted_participant<M>(p.state);
  }
  release_retired_values_monotonic(p.state);
  return st;
}

// The writer side, kept held on success until txn_publish or txn_release,
// so that no write lands between the check and the publication.
template <bool M>
Status adapter_validate(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state.state != monotonic_tree_participant_staged) return operation_not_permitted_k;
  GuardPin pin(g);
  WriteGuard lock = writer_hold(p);
  const Status st = validate_watch_records_mav<M>(p.state);
  if (st == success_k) {
    lock.keep_held();
    p.validation_hold = 1;
  }
  return st;
}

// Publishes under the validation hold and ends it (or under the lock taken
// now when there is none). An open participant has nothing to publish.
template <bool M>
void adapter_publish(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(p);
    if (p.state.state == monotonic_tree_participant_staged) publish_monotonic_sorted_participant<M>(p.state);
  }
  release_retired_values_monotonic(p.state);
}

template <bool M>
void adapter_release(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  release_validation_hold(participant_of<M>(ph));
}

// Unstage reserves its pending nodes first: 12 leaves the participant
// staged and unchanged, and a retry can succeed.
template <bool M>
Status adapter_unstage(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  GuardPin pin(g);
  WriteGuard lock = writer_hold(p);
  return unstage_monotonic_sorted_participant<M>(p.state);
}

// Staged versions are taken back under the writer lock; the writes and
// watches are freed after the lock and the pin.
template <bool M>
Status adapter_reset(OperationGuard* g, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.validation_hold != 0 || p.state.state == monotonic_tree_participant_staged) {
    GuardPin pin(g);
    WriteGuard lock = writer_hold(p);
    take_back_staged_monotonic_tree_state<M>(&pin, p.state);
  }
  reset_monotonic_participant_state<M>(p.state);
  return success_k;
}

}  // namespace

HandleResult sorted_set_monotonic_locked_create(const KeyLayout* l) noexcept { return create_store<false>(l); }
HandleResult sorted_map_monotonic_locked_create(const KeyLayout* l) noexcept { return create_store<true>(l); }
void sorted_set_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void sorted_map_monotonic_locked_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }

// Both layouts keep the counters in the same place: the set form reads either.
std::uint64_t sorted_monotonic_locked_size(void* h) noexcept {
  Store<false>& s = store_of<false>(h);
  ReadGuard lock(s.lock);
  return monotonic_tree_size(s.tree);
}
Status sorted_monotonic_locked_try_size(void* h, std::uint64_t* size) noexcept {
  Store<false>& s = store_of<false>(h);
  TryReadGuard lock(s.lock);
  if (!lock.held()) return would_block_k;
  *size = monotonic_tree_size(s.tree);
  return success_k;
}

Status sorted_set_monotonic_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<false>(g, h); }
Status sorted_map_monotonic_locked_clear(OperationGuard* g, void* h) noexcept { return clear_store<true>(g, h); }
BoolResult sorted_set_monotonic_locked_contains(void* h, const Key& k) noexcept {
  return contains_in<false, false>(h, k);
}
BoolResult sorted_map_monotonic_locked_contains(void* h, const Key& k) noexcept {
  return contains_in<true, false>(h, k);
}
BoolResult sorted_set_monotonic_locked_try_contains(void* h, const Key& k) noexcept {
  return contains_in<false, true>(h, k);
}
BoolResult sorted_map_monotonic_locked_try_contains(void* h, const Key& k) noexcept {
  return contains_in<true, true>(h, k);
}
ValueResult sorted_map_monotonic_locked_get(OperationGuard* g, void* h, const Key& k) noexcept {
  return get_store<false>(g, h, k);
}
ValueResult sorted_map_monotonic_locked_try_get(OperationGuard* g, void* h, const Key& k) noexcept {
  return get_store<true>(g, h, k);
}
Status sorted_set_monotonic_locked_put(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, false>(g, h, k, v);
}
Status sorted_map_monotonic_locked_put(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, false>(g, h, k, v);
}
Status sorted_set_monotonic_locked_try_put(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<false, true>(g, h, k, v);
}
Status sorted_map_monotonic_locked_try_put(OperationGuard* g, void* h, Key& k, Value* v) noexcept {
  return put_store<true, true>(g, h, k, v);
}
Status sorted_map_monotonic_locked_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                             std::uint64_t n) noexcept {
  return batch_store<true>(g, h, pairs, n);
}
Status sorted_set_monotonic_locked_add_batch(OperationGuard* g, void* h, Key* keys, std::uint64_t n) noexcept {
  return batch_store<false>(g, h, keys, n);
}
ValueResult sorted_set_monotonic_locked_erase(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, false>(g, h, k);
}
ValueResult sorted_map_monotonic_locked_erase(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, false>(g, h, k);
}
ValueResult sorted_set_monotonic_locked_try_erase(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<false, true>(g, h, k);
}
ValueResult sorted_map_monotonic_locked_try_erase(OperationGuard* g, void* h, const Key& k) noexcept {
  return erase_store<true, true>(g, h, k);
}
ValueResult sorted_map_monotonic_locked_setdefault(OperationGuard* g, void* h, const Key& k, Value& d) noexcept {
  return setdefault_store<false>(g, h, k, d);
}
ValueResult sorted_map_monotonic_locked_try_setdefault(OperationGuard* g, void* h, const Key& k,
                                                       Value& d) noexcept {
  return setdefault_store<true>(g, h, k, d);
}
int sorted_map_monotonic_locked_traverse(void* h, VisitFn visit, void* arg) noexcept {
  return traverse_store(h, visit, arg);
}

HandleResult sorted_locked_cursor_open(void* h, const Key* start, const Key* stop) noexcept {
  LockedCursor* c = new_handle_object<LockedCursor>();
  if (c == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  if ((start != nullptr && copy_construct_key(&c->run.position, *start) != success_k) ||
      (stop != nullptr && copy_construct_key(&c->stop, *stop) != success_k)) {
    delete_handle_object(c);
    return HandleResult{nullptr, out_of_memory_heap_k};
  }
  c->store = h;
  c->has_stop = stop != nullptr ? 1 : 0;
  c->run.mode = start != nullptr ? cursor_at_position : cursor_from_first;
  return make_handle_result(c);
}

// Buffered held objects are released here, with the interpreter lock held
// and the guard pinned.
void sorted_locked_cursor_close(OperationGuard* g, void* cursor) noexcept {
  GuardPin pin(g);
  if (cursor == nullptr) return;
  delete_handle_object(static_cast<LockedCursor*>(cursor));
}

int sorted_locked_cursor_traverse(void* cursor, VisitFn visit, void* arg) noexcept {
  return cursor == nullptr ? 0 : traverse_cursor_run(static_cast<const LockedCursor*>(cursor)->run, visit, arg);
}

BoolResult sorted_set_monotonic_locked_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<false, false>(c, k, v);
}
BoolResult sorted_map_monotonic_locked_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<true, false>(c, k, v);
}
BoolResult sorted_set_monotonic_locked_try_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<false, true>(c, k, v);
}
BoolResult sorted_map_monotonic_locked_try_cursor_next(void* c, Key* k, Value* v) noexcept {
  return cursor_next<true, true>(c, k, v);
}

HandleResult sorted_set_monotonic_locked_txn_open(void* h) noexcept { return txn_open<false>(h); }
HandleResult sorted_map_monotonic_locked_txn_open(void* h) noexcept { return txn_open<true>(h); }
void sorted_set_monotonic_locked_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<false>(g, ph); }
void sorted_map_monotonic_locked_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<true>(g, ph); }
int sorted_map_monotonic_locked_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  return traverse_participant_states(&p.state, 1, [&](unsigned) -> LockWord& { return p.store->lock; }, visit, arg);
}
BoolResult sorted_set_monotonic_locked_txn_contains(void* ph, const Key& k) noexcept {
  return txn_contains<false>(ph, k);
}
BoolResult sorted_map_monotonic_locked_txn_contains(void* ph, const Key& k) noexcept {
  return txn_contains<true>(ph, k);
}
ValueResult sorted_map_monotonic_locked_txn_get(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_get(g, ph, k);
}
Status sorted_set_monotonic_locked_txn_put(OperationGuard* g, void* ph, Key& k, Value* v) noexcept {
  return txn_put<false>(g, ph, k, v);
}
Status sorted_map_monotonic_locked_txn_put(OperationGuard* g, void* ph, Key& k, Value* v) noexcept {
  return txn_put<true>(g, ph, k, v);
}
Status sorted_set_monotonic_locked_txn_erase(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<false>(g, ph, k);
}
Status sorted_map_monotonic_locked_txn_erase(OperationGuard* g, void* ph, const Key& k) noexcept {
  return txn_erase<true>(g, ph, k);
}
Status sorted_set_monotonic_locked_txn_watch(void* ph, const Key& k) noexcept { return txn_watch<false>(ph, k); }
Status sorted_map_monotonic_locked_txn_watch(void* ph, const Key& k) noexcept { return txn_watch<true>(ph, k); }
Status sorted_set_monotonic_locked_txn_stage(OperationGuard* g, void* ph) noexcept { return adapter_stage<false>(g, ph); }
Status sorted_map_monotonic_locked_txn_stage(OperationGuard* g, void* ph) noexcept { return adapter_stage<true>(g, ph); }
Status sorted_set_monotonic_locked_txn_commit(OperationGuard* g, void* ph) noexcept { return adapter_commit<false>(g, ph); }
Status sorted_map_monotonic_locked_txn_commit(OperationGuard* g, void* ph) noexcept { return adapter_commit<true>(g, ph); }
Status sorted_set_monotonic_locked_txn_validate(OperationGuard* g, void* ph) noexcept {
  return adapter_validate<false>(g, ph);
}
Status sorted_map_monotonic_locked_txn_validate(OperationGuard* g, void* ph) noexcept {
  return adapter_validate<true>(g, ph);
}
void sorted_set_monotonic_locked_txn_publish(OperationGuard* g, void* ph) noexcept { adapter_publish<false>(g, ph); }
void sorted_map_monotonic_locked_txn_publish(OperationGuard* g, void* ph) noexcept { adapter_publish<true>(g, ph); }
void sorted_set_monotonic_locked_txn_release(OperationGuard* g, void* ph) noexcept { adapter_release<false>(g, ph); }
void sorted_map_monotonic_locked_txn_release(OperationGuard* g, void* ph) noexcept { adapter_release<true>(g, ph); }
Status sorted_set_monotonic_locked_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<false>(g, ph);
}
Status sorted_map_monotonic_locked_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<true>(g, ph);
}
Status sorted_set_monotonic_locked_txn_reset(OperationGuard* g, void* ph) noexcept { return adapter_reset<false>(g, ph); }
Status sorted_map_monotonic_locked_txn_reset(OperationGuard* g, void* ph) noexcept { return adapter_reset<true>(g, ph); }

}  // namespace vk
