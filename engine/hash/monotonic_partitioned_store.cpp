// Slot functions and workers of the 'read_committed' partitioned hash stores.
// Each set/map pair is one template over IsMap; the named functions are the
// slots.
//
// The bodies that run under a partition's lock are the locked monotonic
// store's own (monotonic_store_ops.h); the slots here route the key, hold its
// partition around them and keep the touched mask of participants. A point
// operation hashes its key once: the top bits pick the partition, the low
// bits the home slot in its table.
//
// Held objects (engine/common/ownership.h): no slot drops one under a
// partition lock or its pin; see the header for where each goes instead.
// Slots work on the caller's records directly and leave in them what is the
// caller's to destroy.
#include "engine/hash/monotonic_partitioned_store.h"

#include <cstdint>
#include <type_traits>

#include "engine/common/host.h"
#include "engine/common/memory.h"
#include "engine/common/partitions.h"
#include "engine/hash/batch_index.h"
#include "engine/hash/monotonic_participant.h"
#include "engine/hash/monotonic_store_ops.h"

namespace vk {

namespace {

template <bool M>
using Store = PartitionedMonotonicHashStore<M>;
template <bool M>
using Participant = PartitionedMonotonicParticipantState<M>;
template <bool M>
using Chain = ChainEntry<M>;

using monotonic_ops::item_key;

template <bool M>
inline Store<M>& store_of(void* h) noexcept {
  return *static_cast<Store<M>*>(h);
}
template <bool M>
inline Participant<M>& participant_of(void* ph) noexcept {
  return *static_cast<Participant<M>*>(ph);
}

inline std::uint64_t partition_bit(unsigned p) noexcept { return std::uint64_t{1} << p; }

// Calls f(p) for every partition in mask, lowest first.
template <class F>
inline void for_each_partition_in(std::uint64_t mask, F&& f) noexcept {
  for (std::uint64_t rest = mask & all_partitions_mask; rest != 0; rest &= rest - 1) {
    f(static_cast<unsigned>(lowest_set_bit(rest).index));
  }
}

inline ValueResult would_block_result() noexcept {
  ValueResult r;
  r.status = would_block_k;
  return r;
}

// --- store slots ---------------------------------------------------------------

// Locks free, counters 0, every table empty: the first sequence number and
// stamp of every partition are 1.
template <bool M>
HandleResult create_store() noexcept {
  Store<M>* s = new_handle_object<Store<M>>();
  if (s == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  return make_handle_result(s);
}

// No lock: the caller owns the store exclusively, so no operation can be
// inside and held objects are dropped as the tables are freed.
template <bool M>
void destroy_store(OperationGuard*, void* h) noexcept {
  if (h == nullptr) return;
  Store<M>* s = static_cast<Store<M>*>(h);
  for (unsigned p = partition_count; p-- > 0;) destroy_monotonic_table(s->partitions[p]);
  delete_handle_object(s);
}

// All sixteen writer sides are held together, so the refusal is decided for
// the whole store before anything changes and no partition is left half
// cleared. The committed versions are detached under the locks and freed
// after them and the pin. Every partition's counter is raised on release,
// refused or not.
template <bool M>
Status clear_store(OperationGuard* g, void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  ChainTable<Chain<M>> detached[partition_count];
  {
    GuardPin pin(g);
    AllPartitionsWriteGuard all(s.locks);
    all.count_release();
    for (const auto& t : s.partitions) {
      if (table_has_pending_version(t)) return operation_not_permitted_k;
    }
    for (unsigned p = 0; p < partition_count; ++p) {
      (void)detach_monotonic_chains(s.partitions[p], detached[p]);
    }
  }
  for (auto& d : detached) table_destroy(d);
  return success_k;
}

// Slots with a non-blocking form are templates over Try: with Try they take
// their lock words only if that needs no wait and answer 140, with nothing
// changed, where the blocking form would wait or grow a table.

template <bool M, bool Try>
Status size_of_store(void* h, std::uint64_t* size) noexcept {
  Store<M>& s = store_of<M>(h);
  AllPartitionsReaderHold<Try> all(s.locks);
  if (!all.held()) return would_block_k;
  std::uint64_t n = 0;
  for (const auto& t : s.partitions) n += monotonic_ops::committed_size(t);
  *size = n;
  return success_k;
}

template <bool M>
std::uint64_t blocking_size(void* h) noexcept {
  std::uint64_t n = 0;
  (void)size_of_store<M, false>(h, &n);
  return n;
}

template <bool M, bool Try>
BoolResult contains_in(void* h, const Key& key) noexcept {
  if constexpr (M) {
    return Try ? try_contains_rc_hash_map(store_of<true>(h), key) : contains_rc_hash_map(store_of<true>(h), key);
  } else {
    return Try ? try_contains_rc_hash_set(store_of<false>(h), key) : contains_rc_hash_set(store_of<false>(h), key);
  }
}

// The caller's key and value are written in directly: what is left in them
// (an overwritten value, a key the entry did not need) is the caller's.
template <bool M, bool Try>
Status put_store(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  GuardPin pin(g);
  if constexpr (M) {
    Store<true>& s = store_of<true>(h);
    return Try ? try_write_partition_routed_rc_hash_map(s, key, *value)
               : write_partition_routed_rc_hash_map(s, key, *value);
  } else {
    (void)value;
    Store<false>& s = store_of<false>(h);
    return Try ? try_write_partition_routed_rc_hash_set(s, key) : write_partition_routed_rc_hash_set(s, key);
  }
}

// A batch lands whole, under the writer sides of exactly the partitions it
// touches, taken ascending and held from the first write to the last, so
// readers see all of it or none and a clear never meets it half done. No
// participant is involved, so a batch never stages anything and never makes
// a concurrent clear refuse. Its distinct keys and their partitions are
// found first, with no lock; under the locks every touched partition grows
// for its new keys before the first write, so the writes cannot fail
// half-way. The elements stay with the caller until then; each distinct
// key's last element is written in, and what the writes leave in the
// elements (overwritten values, keys the entries did not need, earlier
// duplicates) is the caller's to destroy.
template <bool M, class Item>
Status batch_store(OperationGuard* g, void* h, Item* items, std::uint64_t n) noexcept {
  if (n == 0) return success_k;
  Store<M>& s = store_of<M>(h);
  BatchIndex index;
  Status status = build_batch_index(index, n, [items](std::uint64_t i) -> const Key& {
    return item_key<M>(items, i);
  });
  if (status != success_k) return status;
  // The index keeps only the low hash bits, so each distinct key's partition
  // is noted per element here, before any lock.
  auto* partition_of_item = static_cast<std::uint8_t*>(engine_alloc(static_cast<std::size_t>(n)));
  if (partition_of_item == nullptr) {
    destroy_batch_index(index);
    return out_of_memory_heap_k;
  }
  std::uint64_t touched = 0;
  std::uint64_t distinct[partition_count] = {};
  batch_index_for_each(index, [&](std::uint64_t item, std::uint64_t) {
    const unsigned p = partition_of_key(item_key<M>(items, item));
    partition_of_item[item] = static_cast<std::uint8_t>(p);
    touched |= partition_bit(p);
    ++distinct[p];
  });
  {
    GuardPin pin(g);
    PartitionMaskGuard hold(s.locks, touched);
    // An empty table needs a slot for every key, which spares the probes.
    std::uint64_t new_entries[partition_count] = {};
    std::uint64_t writes[partition_count] = {};
    std::uint64_t probed = 0;
    for_each_partition_in(touched, [&](unsigned p) {
      if (s.partitions[p].chains.live_count == 0) {
        new_entries[p] = writes[p] = distinct[p];
      } else {
        probed |= partition_bit(p);
      }
    });
    if (probed != 0) {
      batch_index_for_each(index, [&](std::uint64_t item, std::uint64_t hash32) {
        const unsigned p = partition_of_item[item];
        if ((probed & partition_bit(p)) == 0) return;
        const monotonic_ops::BatchKeyNeed need =
            monotonic_ops::batch_key_need<M>(s.partitions[p], item_key<M>(items, item), hash32);
        new_entries[p] += need.new_entry;
        writes[p] += need.writes;
      });
    }
    // A partition where a set batch meets only present members is left as
    // it is: nothing drawn, nothing written, its counter as it was.
    std::uint64_t written = 0;
    for_each_partition_in(touched, [&](unsigned p) {
      if (writes[p] != 0) written |= partition_bit(p);
    });
    hold.mark_unchanged(touched & ~written);
    for_each_partition_in(written, [&](unsigned p) {
      if (status == success_k) status = reserve_committed_slots(s.partitions[p], new_entries[p]);
    });
    if (status == success_k && written != 0) {
      SequenceNumber seq[partition_count] = {};
      for_each_partition_in(written, [&](unsigned p) {
        seq[p] = draw_monotonic_sequence(s.partitions[p]);
        (void)draw_monotonic_stamp(s.partitions[p]);
      });
      batch_index_for_each(index, [&](std::uint64_t item, std::uint64_t hash32) {
        const unsigned p = partition_of_item[item];
        if ((written & partition_bit(p)) == 0) return;
        monotonic_ops::write_batch_item<M>(s.partitions[p], items, item, hash32, seq[p]);
      });
    }
  }
  engine_free(partition_of_item);
  destroy_batch_index(index);
  return status;
}

template <bool M, bool Try>
ValueResult erase_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<M>& s = store_of<M>(h);
  const std::uint64_t hash = hash_key(key);
  const unsigned p = partition_of_hash(hash);
  PartitionWriterHold<Try> hold(s.locks, p);
  if (!hold.held()) {
    ValueResult r = monotonic_ops::int_zero_result();
    r.status = would_block_k;
    return r;
  }
  return monotonic_ops::erase_committed<M>(s.partitions[p], key, hash);
}

template <bool Try>
ValueResult setdefault_store(OperationGuard* g, void* h, const Key& key, Value& default_value) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const std::uint64_t hash = hash_key(key);
  const unsigned p = partition_of_hash(hash);
  PartitionWriterHold<Try> hold(s.locks, p);
  if (!hold.held()) return would_block_result();
  return monotonic_ops::setdefault_committed<Try>(s.partitions[p], key, hash, default_value);
}

template <bool Try>
ValueResult get_store(OperationGuard* g, void* h, const Key& key) noexcept {
  GuardPin pin(g);
  Store<true>& s = store_of<true>(h);
  const std::uint64_t hash = hash_key(key);
  const unsigned p = partition_of_hash(hash);
  auto hold = hold_partition_reader<Try>(s.locks, p);
  if (!hold.held()) return would_block_result();
  return monotonic_ops::get_committed(s.partitions[p], key, hash);
}

int traverse_store(void* h, VisitFn visit, void* arg) noexcept {
  Store<true>& s = store_of<true>(h);
  int r = 0;
  for (unsigned p = 0; p < partition_count && r == 0; ++p) {
    auto hold = hold_partition_reader<false>(s.locks, p);
    r = monotonic_ops::visit_committed_objects(s.partitions[p], visit, arg);
  }
  return r;
}

// --- participant slots -----------------------------------------------------------

template <bool M>
HandleResult txn_open(void* h) noexcept {
  Store<M>& s = store_of<M>(h);
  Participant<M>* p = new_handle_object<Participant<M>>();
  if (p == nullptr) return HandleResult{nullptr, out_of_memory_heap_k};
  if constexpr (M) {
    (void)open_partitioned_monotonic_participant_hash_map(s, *p);
  } else {
    (void)open_partitioned_monotonic_participant_hash_set(s, *p);
  }
  return make_handle_result(p);
}

// Staged slots are taken back under their partitions' locks (dropping
// nothing) with the pin held; the participant's own values are freed after
// the locks and the pin.
template <bool M>
void txn_close(OperationGuard* g, void* ph) noexcept {
  if (ph == nullptr) return;
  Participant<M>* p = static_cast<Participant<M>*>(ph);
  if constexpr (M) {
    {
      GuardPin pin(g);
      take_back_partitioned_monotonic_participant_hash_map(*p);
    }
    destroy_partitioned_monotonic_participant_hash_map(*p);
  } else {
    {
      GuardPin pin(g);
      take_back_partitioned_monotonic_participant_hash_set(*p);
    }
    destroy_partitioned_monotonic_participant_hash_set(*p);
  }
  delete_handle_object(p);
}

template <bool M>
BoolResult txn_contains(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  const std::uint64_t hash = hash_key(key);
  const unsigned q = partition_of_hash(hash);
  return monotonic_ops::participant_contains(p.slots[q], key, hash, [&] {
    auto hold = hold_partition_reader<false>(p.store->locks, q);
    return monotonic_ops::committed_contains(p.store->partitions[q], key, hash);
  });
}

ValueResult txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  GuardPin pin(g);
  Participant<true>& p = participant_of<true>(ph);
  const std::uint64_t hash = hash_key(key);
  const unsigned q = partition_of_hash(hash);
  return monotonic_ops::participant_get(p.slots[q], key, hash, [&] {
    auto hold = hold_partition_reader<false>(p.store->locks, q);
    return monotonic_ops::get_committed(p.store->partitions[q], key, hash);
  });
}

// The key's slot is the participant's own: no partition lock and no pin.
// What the write leaves in the caller's records (a replaced pending value)
// is the caller's.
template <bool M>
Status txn_put(OperationGuard*, void* ph, Key& key, Value* value) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state == partitioned_participant_staged) return operation_not_permitted_k;
  const unsigned q = partition_of_key(key);
  p.touched_mask |= partition_bit(q);
  return add_monotonic_participant_write(p.slots[q], key, M ? value : nullptr);
}

// The partition is read under its reader side; the erase marker is then
// added to the slot, which needs no lock. A pending value the marker
// replaces is released here, with no lock or pin held.
template <bool M>
Status txn_erase(OperationGuard*, void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state == partitioned_participant_staged) return operation_not_permitted_k;
  const std::uint64_t hash = hash_key(key);
  const unsigned q = partition_of_hash(hash);
  p.touched_mask |= partition_bit(q);
  return monotonic_ops::participant_erase(p.slots[q], key, hash, [&] {
    auto hold = hold_partition_reader<false>(p.store->locks, q);
    return monotonic_ops::committed_contains(p.store->partitions[q], key, hash);
  });
}

template <bool M>
Status txn_watch(void* ph, const Key& key) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state == partitioned_participant_staged) return operation_not_permitted_k;
  const unsigned q = partition_of_key(key);
  p.touched_mask |= partition_bit(q);
  return monotonic_ops::participant_watch(p.slots[q], key, [&] {
    auto hold = hold_partition_reader<false>(p.store->locks, q);
    return observe_key_monotonic(p.store->partitions[q], key);
  });
}

// The collector's walk of the participant's own values, slot by slot
// (monotonic_participant.h): a staged slot's versions are read under its
// partition's reader side, one partition at a time, when that is free at
// once; a slot whose partition is not is skipped, the others still walked.
int txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  Participant<true>& p = participant_of<true>(ph);
  for (unsigned q = 0; q < partition_count; ++q) {
    const int r =
        visit_monotonic_participant_held_objects(p.slots[q], partition_lock_word(p.store->locks, q), visit, arg);
    if (r != 0) return r;
  }
  return 0;
}

// --- workers ---------------------------------------------------------------------

// One partition at a time. A failed slot stage leaves its partition and the
// slot as they were; the slots this call staged before it are taken back
// (their statuses ignored: taking back drops nothing and cannot allocate).
template <bool M>
Status stage_rc(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state == partitioned_participant_staged) return operation_not_permitted_k;
  Store<M>& s = *p.store;
  std::uint64_t done = 0;
  Status status = success_k;
  for_each_partition_in(p.touched_mask, [&](unsigned q) {
    if (status != success_k) return;
    PartitionWriteGuard hold(s.locks, q);
    status = stage_monotonic_participant(p.slots[q]);
    if (status == success_k) done |= partition_bit(q);
  });
  if (status != success_k) {
    for_each_partition_in(done, [&](unsigned q) {
      with_partition_written(s.locks, q, [&] { (void)unstage_monotonic_participant(p.slots[q]); });
    });
    return status;
  }
  p.state = partitioned_participant_staged;
  return success_k;
}

// The touched partitions are held together from the first watch check to
// the last publication: as writer, or, when no slot staged a key (the
// participant only watched), as reader, so that a commit that writes
// nothing draws no stamp and raises no write counter. As writer, a
// partition where publication wrote nothing (its slot only watched, or
// only added members already present) keeps its counter.
template <bool M, class Hold>
Status check_and_publish_rc(Participant<M>& p, std::uint64_t touched) noexcept {
  Hold hold(p.store->locks, touched);
  Status status = success_k;
  for_each_partition_in(touched, [&](unsigned q) {
    if (status != success_k) return;
    MonotonicParticipantState<M>& slot = p.slots[q];
    status = slot.state == monotonic_participant_staged ? validate_watches(slot) : operation_not_permitted_k;
  });
  if (status != success_k) return status;
  std::uint64_t written = 0;
  for_each_partition_in(touched, [&](unsigned q) {
    if (publish_monotonic_participant(p.slots[q])) written |= partition_bit(q);
  });
  if constexpr (std::is_same_v<Hold, PartitionMaskGuard>) hold.mark_unchanged(touched & ~written);
  return success_k;
}

// Publication drops nothing: the values it replaces are retired into the
// slots (room reserved at stage) and released by the adapter with
// release_retired_partitioned_rc_* once its pin is left.
template <bool M>
Status commit_rc(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state != partitioned_participant_staged) return operation_not_permitted_k;
  const std::uint64_t touched = p.touched_mask;
  bool writes = false;
  for_each_partition_in(touched, [&](unsigned q) { writes = writes || p.slots[q].staged_keys.size != 0; });
  const Status status = writes ? check_and_publish_rc<M, PartitionMaskGuard>(p, touched)
                               : check_and_publish_rc<M, PartitionMaskReadGuard>(p, touched);
  if (status != success_k) return status;
  p.touched_mask = 0;
  p.state = partitioned_participant_open;
  return success_k;
}

template <bool M>
Status unstage_rc(GuardPin*, void* ph) noexcept {
  Participant<M>& p = participant_of<M>(ph);
  if (p.state != partitioned_participant_staged) return operation_not_permitted_k;
  Status status = success_k;
  for_each_partition_in(p.touched_mask, [&](unsigned q) {
    PartitionWriteGuard hold(p.store->locks, q);
    MonotonicParticipantState<M>& slot = p.slots[q];
    const Status s =
        slot.state == monotonic_participant_staged ? unstage_monotonic_participant(slot) : operation_not_permitted_k;
    if (s != success_k) status = s;
  });
  if (status == success_k) p.state = partitioned_participant_open;
  return status;
}

template <bool M>
void release_retired_rc(void* ph) noexcept {
  for (MonotonicParticipantState<M>& slot : participant_of<M>(ph).slots) release_retired_values(slot);
}

// --- participant protocol adapters ---------------------------------------------------
//
// The workers take the partition locks themselves. Values a commit retired
// are released after the pin; the reset worker drops the slots' own values
// only after each partition's lock and takes back staged versions without
// dropping anything, so it runs with no pin (it would only have it queue
// those drops).

template <bool M>
Status adapter_stage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return stage_rc<M>(&pin, ph);
}

template <bool M>
Status adapter_commit(OperationGuard* g, void* ph) noexcept {
  Status st;
  {
    GuardPin pin(g);
    st = commit_rc<M>(&pin, ph);
  }
  if (st == success_k) release_retired_rc<M>(ph);
  return st;
}

template <bool M>
Status adapter_unstage(OperationGuard* g, void* ph) noexcept {
  GuardPin pin(g);
  return unstage_rc<M>(&pin, ph);
}

template <bool M>
Status adapter_reset(OperationGuard*, void* ph) noexcept {
  if constexpr (M) {
    return reset_partitioned_monotonic_participant_hash_map(participant_of<M>(ph));
  } else {
    return reset_partitioned_monotonic_participant_hash_set(participant_of<M>(ph));
  }
}

}  // namespace

HandleResult hash_set_monotonic_partitioned_create(const KeyLayout*) noexcept { return create_store<false>(); }
HandleResult hash_map_monotonic_partitioned_create(const KeyLayout*) noexcept { return create_store<true>(); }

void hash_set_monotonic_partitioned_destroy(OperationGuard* g, void* h) noexcept { destroy_store<false>(g, h); }
void hash_map_monotonic_partitioned_destroy(OperationGuard* g, void* h) noexcept { destroy_store<true>(g, h); }

std::uint64_t hash_set_monotonic_partitioned_size(void* h) noexcept { return blocking_size<false>(h); }
std::uint64_t hash_monotonic_partitioned_size(void* h) noexcept { return blocking_size<true>(h); }
Status hash_set_monotonic_partitioned_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<false, true>(h, size);
}
Status hash_map_monotonic_partitioned_try_size(void* h, std::uint64_t* size) noexcept {
  return size_of_store<true, true>(h, size);
}

Status hash_set_monotonic_partitioned_clear(OperationGuard* g, void* h) noexcept {
  return clear_store<false>(g, h);
}
Status hash_map_monotonic_partitioned_clear(OperationGuard* g, void* h) noexcept {
  return clear_store<true>(g, h);
}

BoolResult hash_set_monotonic_partitioned_contains(void* h, const Key& key) noexcept {
  return contains_in<false, false>(h, key);
}
BoolResult hash_map_monotonic_partitioned_contains(void* h, const Key& key) noexcept {
  return contains_in<true, false>(h, key);
}
BoolResult hash_set_monotonic_partitioned_try_contains(void* h, const Key& key) noexcept {
  return contains_in<false, true>(h, key);
}
BoolResult hash_map_monotonic_partitioned_try_contains(void* h, const Key& key) noexcept {
  return contains_in<true, true>(h, key);
}

ValueResult hash_map_monotonic_partitioned_get(OperationGuard* g, void* h, const Key& key) noexcept {
  return get_store<false>(g, h, key);
}
ValueResult hash_map_monotonic_partitioned_try_get(OperationGuard* g, void* h, const Key& key) noexcept {
  return get_store<true>(g, h, key);
}

Status hash_set_monotonic_partitioned_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, false>(g, h, key, value);
}
Status hash_map_monotonic_partitioned_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, false>(g, h, key, value);
}
Status hash_set_monotonic_partitioned_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<false, true>(g, h, key, value);
}
Status hash_map_monotonic_partitioned_try_put(OperationGuard* g, void* h, Key& key, Value* value) noexcept {
  return put_store<true, true>(g, h, key, value);
}

Status hash_set_monotonic_partitioned_add_batch(OperationGuard* g, void* h, Key* keys,
                                                std::uint64_t n) noexcept {
  return batch_store<false>(g, h, keys, n);
}
Status hash_map_monotonic_partitioned_put_batch(OperationGuard* g, void* h, KeyValuePair* pairs,
                                                std::uint64_t n) noexcept {
  return batch_store<true>(g, h, pairs, n);
}

ValueResult hash_set_monotonic_partitioned_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, false>(g, h, key);
}
ValueResult hash_map_monotonic_partitioned_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, false>(g, h, key);
}
ValueResult hash_set_monotonic_partitioned_try_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<false, true>(g, h, key);
}
ValueResult hash_map_monotonic_partitioned_try_erase(OperationGuard* g, void* h, const Key& key) noexcept {
  return erase_store<true, true>(g, h, key);
}

ValueResult hash_map_monotonic_partitioned_setdefault(OperationGuard* g, void* h, const Key& key,
                                                      Value& default_value) noexcept {
  return setdefault_store<false>(g, h, key, default_value);
}
ValueResult hash_map_monotonic_partitioned_try_setdefault(OperationGuard* g, void* h, const Key& key,
                                                          Value& default_value) noexcept {
  return setdefault_store<true>(g, h, key, default_value);
}

int hash_map_monotonic_partitioned_traverse(void* h, VisitFn visit, void* arg) noexcept {
  return traverse_store(h, visit, arg);
}

HandleResult hash_set_monotonic_partitioned_txn_open(void* h) noexcept { return txn_open<false>(h); }
HandleResult hash_map_monotonic_partitioned_txn_open(void* h) noexcept { return txn_open<true>(h); }

void hash_set_monotonic_partitioned_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<false>(g, ph); }
void hash_map_monotonic_partitioned_txn_close(OperationGuard* g, void* ph) noexcept { txn_close<true>(g, ph); }

BoolResult hash_set_monotonic_partitioned_txn_contains(void* ph, const Key& key) noexcept {
  return txn_contains<false>(ph, key);
}
BoolResult hash_map_monotonic_partitioned_txn_contains(void* ph, const Key& key) noexcept {
  return txn_contains<true>(ph, key);
}

ValueResult hash_map_monotonic_partitioned_txn_get(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_get(g, ph, key);
}

Status hash_set_monotonic_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  return txn_put<false>(g, ph, key, value);
}
Status hash_map_monotonic_partitioned_txn_put(OperationGuard* g, void* ph, Key& key, Value* value) noexcept {
  return txn_put<true>(g, ph, key, value);
}

Status hash_set_monotonic_partitioned_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<false>(g, ph, key);
}
Status hash_map_monotonic_partitioned_txn_erase(OperationGuard* g, void* ph, const Key& key) noexcept {
  return txn_erase<true>(g, ph, key);
}

Status hash_set_monotonic_partitioned_txn_watch(void* ph, const Key& key) noexcept {
  return txn_watch<false>(ph, key);
}
Status hash_map_monotonic_partitioned_txn_watch(void* ph, const Key& key) noexcept {
  return txn_watch<true>(ph, key);
}

int hash_map_monotonic_partitioned_txn_traverse(void* ph, VisitFn visit, void* arg) noexcept {
  return txn_traverse(ph, visit, arg);
}

Status stage_partitioned_rc_hash_set(GuardPin* pin, void* ph) noexcept { return stage_rc<false>(pin, ph); }
Status stage_partitioned_rc_hash_map(GuardPin* pin, void* ph) noexcept { return stage_rc<true>(pin, ph); }
Status commit_partitioned_rc_hash_set(GuardPin* pin, void* ph) noexcept { return commit_rc<false>(pin, ph); }
Status commit_partitioned_rc_hash_map(GuardPin* pin, void* ph) noexcept { return commit_rc<true>(pin, ph); }
Status unstage_partitioned_rc_hash_set(GuardPin* pin, void* ph) noexcept { return unstage_rc<false>(pin, ph); }
Status unstage_partitioned_rc_hash_map(GuardPin* pin, void* ph) noexcept { return unstage_rc<true>(pin, ph); }
void release_retired_partitioned_rc_hash_set(void* ph) noexcept { release_retired_rc<false>(ph); }
void release_retired_partitioned_rc_hash_map(void* ph) noexcept { release_retired_rc<true>(ph); }

Status hash_set_monotonic_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept {
  return adapter_stage<false>(g, ph);
}
Status hash_map_monotonic_partitioned_txn_stage(OperationGuard* g, void* ph) noexcept {
  return adapter_stage<true>(g, ph);
}
Status hash_set_monotonic_partitioned_txn_commit(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<false>(g, ph);
}
Status hash_map_monotonic_partitioned_txn_commit(OperationGuard* g, void* ph) noexcept {
  return adapter_commit<true>(g, ph);
}
Status hash_set_monotonic_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<false>(g, ph);
}
Status hash_map_monotonic_partitioned_txn_unstage(OperationGuard* g, void* ph) noexcept {
  return adapter_unstage<true>(g, ph);
}
Status hash_set_monotonic_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept {
  return adapter_reset<false>(g, ph);
}
Status hash_map_monotonic_partitioned_txn_reset(OperationGuard* g, void* ph) noexcept {
  return adapter_reset<true>(g, ph);
}

}  // namespace vk
