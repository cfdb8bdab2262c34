// Stamped ordered participants: one implementation over the node layout,
// instantiated for sets and maps at the end.
//
// Failure paths keep the staged keys and the versions they name together:
// a pending write reserves its staged-key room before its node goes in;
// stage places a placeholder for every staged key before moving any
// pending node (so the moves, which only overwrite placeholders, cannot
// fail); unstage relinks the staged nodes themselves into the pending tree
// (so it allocates nothing); a read window reserves room for both of its
// entries before appending either. The partitioned stage undoes a failure
// with that same unstage, so it too gives every write back whatever memory
// is left.
#include "engine/ordered/stamped_ordered_participant.h"

#include "engine/common/ownership.h"
#include "engine/ordered/stamped_ordered_publish.h"
#include "engine/ordered/stamped_ordered_write.h"

namespace vk {

namespace {

template <bool M>
void init_state(SortedParticipantState<M>& s, StampedTree<M>& tree, SequenceNumber seq, Stamp snapshot) noexcept {
  s.tree = &tree;
  s.pending.root = nullptr;
  s.pending.count = 0;
  s.pending.less = tree.versions.less;
  s.read_set_state = sorted_read_set_complete;
  s.seq = seq;
  s.snapshot = snapshot;
  s.state = sorted_participant_open;
}

template <bool M>
void open_on_tree(SortedParticipantState<M>& s, StampedTree<M>& tree) noexcept {
  CommitClock& clock = *tree.clock;
  const SequenceNumber seq = draw_sequence(clock);
  const Stamp snapshot = register_reader(clock, s.registration);
  init_state(s, tree, seq, snapshot);
}

template <bool M>
VersionEntry<M> pending_record(Key& key, std::uint8_t erased) noexcept {
  VersionEntry<M> r;
  move_construct_key(&r.key, key);
  if constexpr (M) r.value = default_construct_value();
  r.seq = 0;
  r.erased = erased;
  r.stamp = pending_stamp;
  return r;
}

template <bool M>
void erase_placeholders(SortedParticipantState<M>& s, std::uint64_t n) noexcept {
  // Placeholders carry no value of anyone's, so they are freed at once.
  for (std::uint64_t i = 0; i < n; ++i) {
    (void)erase_version(s.tree->versions, VersionProbe{&s.staged_keys.data[i], s.seq});
  }
}

template <bool M>
bool window_holds_newer(const VersionTree<M>& t, const ReadSetEntry& a, const ReadSetEntry& b,
                        Stamp snapshot) noexcept {
  const std::uint8_t flags = a.flags | b.flags;
  const bool open_start = (flags & read_window_no_start) != 0;
  const bool open_stop = (flags & read_window_no_stop) != 0;
  VersionNode<M>* n = open_start ? avl_leftmost(t.root) : avl_subtree_lower_bound(t.root, a.key, t.less);
  for (; n != nullptr; n = avl_next(n)) {
    if (!open_stop && !t.less(n->key, b.key)) break;
    if (n->stamp != pending_stamp && n->stamp > snapshot) return true;
  }
  return false;
}

}  // namespace

// --- open, move, teardown ---------------------------------------------------------------

template <bool M>
Status open_locked_sorted_participant(LockedStampedTreeStore<M>& store,
                                      LockedStampedTreeParticipant<M>& out) noexcept {
  WriteGuard hold(store.lock);
  out.store = &store;
  open_on_tree(out.state, store.tree);
  out.status = success_k;
  return success_k;
}

template <bool M>
Status open_batch_participant(StampedTree<M>& tree, ParticipantBuild<M>& out) noexcept {
  open_on_tree(out.state, tree);
  out.status = success_k;
  return success_k;
}

template <bool M>
Status open_partitioned_sorted_participant(PartitionedStampedTreeStore<M>& store,
                                           PartitionedSortedParticipantState<M>& out) noexcept {
  out.store = &store;
  const Stamp snapshot = register_reader(store.shared_clock, out.registration);
  const SequenceNumber seq = draw_sequence(store.shared_clock);
  for_each_partition_written(store.locks, [&](unsigned i) {
    init_state(out.slots[i], store.partitions[i], seq, snapshot);
  });
  out.touched_mask = 0;
  out.state = sorted_participant_open;
  out.awaited_stamp = 0;
  out.status = success_k;
  return success_k;
}

template <bool M>
Status open_temporary_partitioned_sorted_participant(PartitionedStampedTreeStore<M>& store,
                                                     PartitionedSortedParticipantState<M>& out) noexcept {
  out.store = &store;
  const Stamp snapshot = read_watermark(store.shared_clock);
  const SequenceNumber seq = draw_sequence(store.shared_clock);
  for (unsigned i = 0; i < partition_count; ++i) init_state(out.slots[i], store.partitions[i], seq, snapshot);
  out.touched_mask = 0;
  out.state = sorted_participant_open;
  out.awaited_stamp = 0;
  out.status = success_k;
  return success_k;
}

template <bool M>
void move_participant_state(SortedParticipantState<M>& d, SortedParticipantState<M>& s) noexcept {
  if (&d == &s) return;
  d.tree = s.tree;
  s.tree = nullptr;
  d.pending = s.pending;
  s.pending.root = nullptr;
  s.pending.count = 0;
  array_move(d.read_set, s.read_set);
  d.read_set_state = s.read_set_state;
  array_move(d.staged_keys, s.staged_keys);
  d.seq = s.seq;
  move_reader_registration(d.registration, s.registration);
  d.snapshot = s.snapshot;
  d.state = s.state;
  s.state = sorted_participant_open;
}

template <bool M>
void destroy_sorted_participant(SortedParticipantState<M>& s, RetiredVersions<M>& retired) noexcept {
  if (s.tree != nullptr) {
    if (s.state == sorted_participant_staged) unstage_sorted_participant(s, s.staged_keys.size, retired);
    unregister_reader(s.registration);
    s.state = sorted_participant_open;
    s.tree = nullptr;
  }
  unregister_reader(s.registration);
  key_list_destroy(s.staged_keys);
  read_set_destroy(s.read_set);
  destroy_version_tree(s.pending);
}

template <bool M>
void retire_staged_partitioned_sorted(PartitionedSortedParticipantState<M>& p,
                                      RetiredVersions<M>& retired) noexcept {
  if (p.status != success_k || p.store == nullptr) return;
  for (unsigned i = partition_count; i-- > 0;) {
    SortedParticipantState<M>& slot = p.slots[i];
    if (slot.tree == nullptr || slot.state != sorted_participant_staged) continue;
    PartitionWriteGuard hold(p.store->locks, i);
    unstage_sorted_participant(slot, slot.staged_keys.size, retired);
    slot.state = sorted_participant_open;
  }
}

template <bool M>
void destroy_partitioned_sorted_participant(PartitionedSortedParticipantState<M>& p,
                                            RetiredVersions<M>& retired) noexcept {
  if (p.status != success_k || p.store == nullptr) return;
  retire_staged_partitioned_sorted(p, retired);
  for (unsigned i = partition_count; i-- > 0;) destroy_sorted_participant(p.slots[i], retired);
  unregister_reader(p.registration);
  p.touched_mask = 0;
  p.state = sorted_participant_open;
  p.awaited_stamp = 0;
  p.store = nullptr;
}

// --- reads ---------------------------------------------------------------------------------

template <bool M>
const VersionNode<M>* sorted_participant_lookup(const SortedParticipantState<M>& s, const Key& key) noexcept {
  const VersionNode<M>* own = avl_subtree_find(s.pending.root, key, s.pending.less);
  if (own != nullptr) return own->erased != 0 ? nullptr : own;
  return find_visible_version(s.tree->versions, key, s.snapshot);
}

template <bool M>
Status note_read_key(SortedParticipantState<M>& s, const Key& key) noexcept {
  ReadSetEntry e;
  Status status = copy_construct_key(&e.key, key);
  if (status != success_k) {
    s.read_set_state = sorted_read_set_degraded;
    return status;
  }
  e.flags = read_point;
  status = read_set_push(s.read_set, e);
  if (status != success_k) {
    destroy_key(e.key);
    s.read_set_state = sorted_read_set_degraded;
  }
  return status;
}

template <bool M>
Status note_read_window(SortedParticipantState<M>& s, const Key* start, const Key* stop) noexcept {
  ReadSetEntry a{default_construct_key(), read_window_start};
  ReadSetEntry b{default_construct_key(), read_window_stop};
  // An open side carries the other bound's key: both entries always hold a
  // real key of the store's type.
  const Key* first = start != nullptr ? start : stop;
  const Key* second = stop != nullptr ? stop : start;
  Status status = read_set_reserve(s.read_set, s.read_set.size + 2);
  if (status == success_k && first != nullptr) status = copy_construct_key(&a.key, *first);
  if (status == success_k && second != nullptr) {
    status = copy_construct_key(&b.key, *second);
    if (status != success_k) destroy_key(a.key);
  }
  if (status != success_k) {
    s.read_set_state = sorted_read_set_degraded;
    return status;
  }
  if (start == nullptr) a.flags |= read_window_no_start;
  if (stop == nullptr) b.flags |= read_window_no_stop;
  array_push_reserved(s.read_set, a);
  array_push_reserved(s.read_set, b);
  return success_k;
}

template <bool Ser>
BoolResult sorted_txn_contains_set_locked(LockedStampedTreeParticipant<false>& p, const Key& key) noexcept {
  ReadGuard hold(p.store->lock);
  const Status noted = Ser ? note_read_key(p.state, key) : success_k;
  const bool present = sorted_participant_lookup(p.state, key) != nullptr;
  if (noted != success_k) return {0, noted};
  return {static_cast<std::uint8_t>(present ? 1 : 0), success_k};
}

template <bool M, bool Ser>
BoolResult sorted_txn_contains_partitioned(PartitionedSortedParticipantState<M>& p, const Key& key) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  const unsigned i = partition_of_key(key);
  if (Ser) touch_partition_for_read(p, i);
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  SortedParticipantState<M>& slot = p.slots[i];
  const Status noted = Ser ? note_read_key(slot, key) : success_k;
  if (noted != success_k) return {0, noted};
  const bool present = sorted_participant_lookup(slot, key) != nullptr;
  return {static_cast<std::uint8_t>(present ? 1 : 0), success_k};
}

template <bool Ser>
ValueResult sorted_txn_get_map_partitioned(PartitionedSortedMapParticipantState& p, const Key& key) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  const unsigned i = partition_of_key(key);
  if (Ser) touch_partition_for_read(p, i);
  ValueResult r;
  r.value = default_construct_value();
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  SortedMapParticipantState& slot = p.slots[i];
  r.status = Ser ? note_read_key(slot, key) : success_k;
  if (r.status != success_k) return r;
  const MapVersionNode* v = sorted_participant_lookup(slot, key);
  if (v == nullptr) {
    r.status = key_not_found_k;
    return r;
  }
  return copy_value_to_result(v->value);
}

// --- pending writes --------------------------------------------------------------------------

template <bool M>
Status stage_version(SortedParticipantState<M>& s, Key& list_key, VersionEntry<M>& record) noexcept {
  if (s.state == sorted_participant_staged) return operation_not_permitted_k;
  const bool is_new = avl_subtree_find(s.pending.root, record.key, s.pending.less) == nullptr;
  if (is_new) {
    const Status st = key_list_reserve(s.staged_keys, s.staged_keys.size + 1);
    if (st != success_k) return st;
  }
  // An earlier write of the key has the same (key, seq) and is overwritten
  // in place, its value swapped back into the record.
  record.seq = s.seq;
  record.stamp = pending_stamp;
  const Status st = version_tree_insert(s.pending, record);
  if (st != success_k) return st;
  if (is_new) array_push_reserved(s.staged_keys, list_key);
  return success_k;
}

namespace {

template <bool M>
Status stage_write(SortedParticipantState<M>& s, Key& key, Value* value) noexcept {
  if (s.state == sorted_participant_staged) return operation_not_permitted_k;
  Key list_key;
  if (copy_construct_key(&list_key, key) != success_k) return out_of_memory_heap_k;
  VersionEntry<M> r = pending_record<M>(key, 0);
  if constexpr (M) move_construct_value(&r.value, *value);
  const Status st = stage_version(s, list_key, r);
  // Whatever was not taken (everything on failure, a replaced value on
  // success) goes back to the caller's records.
  move_construct_key(&key, r.key);
  if constexpr (M) move_construct_value(value, r.value);
  destroy_key(list_key);
  return st;
}

}  // namespace

Status stage_set_write(SortedSetParticipantState& s, Key& key) noexcept {
  return stage_write(s, key, nullptr);
}
Status stage_map_write(SortedMapParticipantState& s, KeyValuePair& pair) noexcept {
  return stage_write(s, pair.key, &pair.value);
}

Status sorted_txn_put_set_partitioned(PartitionedSortedSetParticipantState& p, Key& key) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state == sorted_participant_staged) return operation_not_permitted_k;
  const unsigned i = partition_of_key(key);
  p.touched_mask |= std::uint64_t{1} << i;
  return stage_set_write(p.slots[i], key);
}
Status sorted_txn_put_map_partitioned(PartitionedSortedMapParticipantState& p, KeyValuePair& pair) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state == sorted_participant_staged) return operation_not_permitted_k;
  const unsigned i = partition_of_key(pair.key);
  p.touched_mask |= std::uint64_t{1} << i;
  return stage_map_write(p.slots[i], pair);
}

template <bool M, bool Ser>
Status sorted_txn_erase_into(SortedParticipantState<M>& s, const Key& key, Value& replaced) noexcept {
  const Status noted = Ser ? note_read_key(s, key) : success_k;
  const bool present = sorted_participant_lookup(s, key) != nullptr;
  if (noted != success_k) return noted;
  if (!present) return key_not_found_k;
  Key record_key;
  Key list_key;
  if (copy_construct_key(&record_key, key) != success_k) return out_of_memory_heap_k;
  if (copy_construct_key(&list_key, key) != success_k) {
    destroy_key(record_key);
    return out_of_memory_heap_k;
  }
  VersionEntry<M> r = pending_record<M>(record_key, 1);
  const Status st = stage_version(s, list_key, r);
  destroy_key(r.key);
  // After an overwrite the record holds the pending value it replaced.
  if constexpr (M) {
    if (st == success_k) {
      move_assign_value(replaced, r.value);
    } else {
      destroy_value(r.value);
    }
  } else {
    (void)replaced;
  }
  destroy_key(list_key);
  return st;
}

template <bool M, bool Ser>
Status sorted_txn_erase(SortedParticipantState<M>& s, const Key& key) noexcept {
  Value replaced = default_construct_value();
  const Status st = sorted_txn_erase_into<M, Ser>(s, key, replaced);
  destroy_value(replaced);
  return st;
}

// --- validation, stage, removal, commit ------------------------------------------------------

template <bool M>
Status validate_sorted_participant(const SortedParticipantState<M>& s) noexcept {
  if (read_last_stamp(*s.tree->clock) == s.snapshot) return success_k;
  if (s.read_set_state == sorted_read_set_whole_store) return phantom_conflict_k;
  if (s.read_set_state == sorted_read_set_degraded) return read_conflict_k;
  const VersionTree<M>& t = s.tree->versions;
  for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
    if (newer_committed_version_exists(t, s.staged_keys.data[i], s.snapshot)) return write_conflict_k;
  }
  for (std::uint64_t i = 0; i < s.read_set.size; ++i) {
    const ReadSetEntry& r = s.read_set.data[i];
    if ((r.flags & read_point) != 0) {
      if (newer_committed_version_exists(t, r.key, s.snapshot)) return read_conflict_k;
    } else if ((r.flags & read_window_start) != 0 && i + 1 < s.read_set.size) {
      if (window_holds_newer(t, r, s.read_set.data[i + 1], s.snapshot)) return phantom_conflict_k;
      ++i;
    }
  }
  return success_k;
}

template <bool M>
Status validate_staged_sorted(const SortedParticipantState<M>& s) noexcept {
  if (s.state != sorted_participant_staged) return operation_not_permitted_k;
  return validate_sorted_participant(s);
}

template <bool M>
Status stage_sorted_participant(SortedParticipantState<M>& s) noexcept {
  if (s.state == sorted_participant_staged) return operation_not_permitted_k;
  const Status valid = validate_sorted_participant(s);
  if (valid != success_k) return valid;
  VersionTree<M>& store = s.tree->versions;
  const std::uint64_t n = s.staged_keys.size;
  for (std::uint64_t i = 0; i < n; ++i) {
    VersionEntry<M> placeholder;
    if (copy_construct_key(&placeholder.key, s.staged_keys.data[i]) != success_k) {
      erase_placeholders(s, i);
      return out_of_memory_heap_k;
    }
    if constexpr (M) placeholder.value = default_construct_value();
    placeholder.seq = s.seq;
    placeholder.erased = 0;
    placeholder.stamp = pending_stamp;
    if (version_tree_insert(store, placeholder) != success_k) {
      destroy_key(placeholder.key);
      erase_placeholders(s, i);
      return out_of_memory_heap_k;
    }
  }
  // Each pending node matches its placeholder on (key, seq) and overwrites
  // it in place: nothing is allocated. The walk follows links only, so the
  // keys moved out of the pending nodes do not disturb it.
  for (VersionNode<M>* p = avl_leftmost(s.pending.root); p != nullptr; p = avl_next(p)) {
    (void)version_tree_insert(store, static_cast<VersionEntry<M>&>(*p));
  }
  destroy_version_tree(s.pending);
  s.state = sorted_participant_staged;
  return success_k;
}

template <bool M>
void unstage_sorted_participant(SortedParticipantState<M>& s, std::uint64_t n, RetiredVersions<M>& retired) noexcept {
  if (s.tree == nullptr) return;
  if (n > s.staged_keys.size) n = s.staged_keys.size;
  for (std::uint64_t i = 0; i < n; ++i) {
    (void)retire_own_version(s.tree->versions, s.staged_keys.data[i], s.seq, retired);
  }
}

template <bool M>
Status unstage_locked_sorted(SortedParticipantState<M>& s) noexcept {
  if (s.state != sorted_participant_staged) return operation_not_permitted_k;
  VersionTree<M>& store = s.tree->versions;
  // Drawn before anything moves: the versions come back under a number no
  // published version carries.
  const SequenceNumber fresh = draw_sequence(*s.tree->clock);
  Status status = success_k;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
    Key& k = s.staged_keys.data[i];
    VersionNode<M>* n = avl_tree_unlink(store, VersionProbe{&k, s.seq});
    if (n == nullptr) {
      status = consistency_k;
      destroy_key(k);
      continue;
    }
    n->seq = fresh;
    n->stamp = pending_stamp;
    // The pending tree is empty while staged and the staged keys are
    // distinct, so this links a new node every time.
    (void)avl_tree_link(s.pending, n);
    if (kept != i) move_construct_key(&s.staged_keys.data[kept], k);
    ++kept;
  }
  s.staged_keys.size = kept;
  s.seq = fresh;
  s.state = sorted_participant_open;
  return status;
}

// A successful commit ends its round: what it validated (point reads,
// watches, scanned windows) is not validated again, so the next round
// answers only for its own.
template <bool M>
void end_round(SortedParticipantState<M>& s) noexcept {
  read_set_clear(s.read_set);
  s.read_set_state = sorted_read_set_complete;
}

// A staged add of a member that is present in the committed state changes
// nothing, as the store's own add of it: its version leaves the tree (into
// `retired`) and its key the staged keys, so nothing is stamped, published
// or reclaimed for it. Present means what set_add_changes_nothing says: the
// member's newest committed version is not an erase marker and is stamped
// at or below the watermark (one above it belongs to a commit still in
// flight, so the add publishes then). Run after validation, in which the
// add took part as a write, under the writer side that publishes, so
// nothing lands between the check and the publication. A map's put always
// publishes.
template <bool M>
void drop_unchanging_adds(SortedParticipantState<M>& s, RetiredVersions<M>& retired) noexcept {
  if constexpr (M) {
    (void)s, (void)retired;
  } else {
    Key* keys = s.staged_keys.data;
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
      Key& k = keys[i];
      const VersionNode<M>* own = find_own_version(s.tree->versions, k, s.seq);
      if (own != nullptr && own->erased == 0 && set_add_changes_nothing(*s.tree, k)) {
        (void)retire_own_version(s.tree->versions, k, s.seq, retired);
        destroy_key(k);
        continue;
      }
      if (kept != i) move_construct_key(&keys[kept], k);
      ++kept;
    }
    s.staged_keys.size = kept;
  }
}

template <bool M>
Status commit_batch_locked_sorted(SortedParticipantState<M>& s, RetiredVersions<M>& retired) noexcept {
  if (s.state != sorted_participant_staged) return operation_not_permitted_k;
  drop_unchanging_adds(s, retired);
  StampedTree<M>& tree = *s.tree;
  CommitClock& clock = *tree.clock;
  const Key* keys = s.staged_keys.data;
  const std::uint64_t n = s.staged_keys.size;
  if (n == 0) {
    // A stamp with nothing behind it would only move the clock past every
    // other participant's snapshot, failing those that read the whole store
    // or could not record their reads.
    s.state = sorted_participant_open;
    end_round(s);
    s.snapshot = register_reader(clock, s.registration);
    s.seq = draw_sequence(clock);
    return success_k;
  }
  InFlightCommit commit;
  const Stamp stamp = begin_commit(clock, commit);
  publish_versions(tree, keys, n, s.seq, stamp);
  s.state = sorted_participant_open;
  end_commit(clock, commit);
  wait_visible(clock, stamp);
  end_round(s);
  s.snapshot = register_reader(clock, s.registration);
  reclaim_versions(tree, keys, n, retired);
  key_list_clear(s.staged_keys);
  // The versions just published carry the old number; a later stage under
  // it would match (and overwrite) them.
  s.seq = draw_sequence(clock);
  return success_k;
}

// --- partitioned writes and protocol --------------------------------------------------------

template <bool M, bool Ser>
Status sorted_txn_erase_partitioned(PartitionedSortedParticipantState<M>& p, const Key& key,
                                    Value& replaced) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state == sorted_participant_staged) return operation_not_permitted_k;
  const unsigned i = partition_of_key(key);
  p.touched_mask |= std::uint64_t{1} << i;
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  return sorted_txn_erase_into<M, Ser>(p.slots[i], key, replaced);
}

template <bool M>
Status sorted_txn_watch_partitioned(PartitionedSortedParticipantState<M>& p, const Key& key) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state == sorted_participant_staged) return operation_not_permitted_k;
  const unsigned i = partition_of_key(key);
  p.touched_mask |= std::uint64_t{1} << i;
  ReadGuard hold(partition_lock_word(p.store->locks, i));
  return note_read_key(p.slots[i], key);
}

template <bool M>
Status stage_partitioned_sorted(PartitionedSortedParticipantState<M>& p) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state == sorted_participant_staged) return operation_not_permitted_k;
  PartitionLocks& locks = p.store->locks;
  std::uint64_t done = 0;
  Status st = success_k;
  for_each_marked_partition(p.touched_mask, [&](unsigned q) {
    if (st != success_k) return;
    {
      PartitionWriteGuard hold(locks, q);
      st = stage_sorted_participant(p.slots[q]);
    }
    if (st == success_k) done |= std::uint64_t{1} << q;
  });
  if (st != success_k) {
    // Relinking allocates nothing, so the writes of every partition staged
    // so far come back whatever memory is left. No version can be missing
    // (-2): a clear refuses while this participant is registered, and no
    // reclamation takes a pending version.
    for_each_marked_partition(done, [&](unsigned q) {
      PartitionWriteGuard hold(locks, q);
      (void)unstage_locked_sorted(p.slots[q]);
    });
    return st;
  }
  p.state = sorted_participant_staged;
  return success_k;
}

namespace {

template <bool M>
bool staged_any_key(const PartitionedSortedParticipantState<M>& p) noexcept {
  bool any = false;
  for_each_marked_partition(p.touched_mask, [&](unsigned q) { any = any || p.slots[q].staged_keys.size != 0; });
  return any;
}

// Installs a fresh snapshot in every slot and a fresh sequence number in
// every touched one; the participant ends open with nothing touched.
template <bool M>
void reopen_after_commit(PartitionedSortedParticipantState<M>& p, std::uint64_t mask) noexcept {
  CommitClock& clock = p.store->shared_clock;
  const Stamp snapshot = register_reader(clock, p.registration);
  for (SortedParticipantState<M>& slot : p.slots) slot.snapshot = snapshot;
  for_each_marked_partition(mask, [&](unsigned q) {
    SortedParticipantState<M>& slot = p.slots[q];
    slot.state = sorted_participant_open;
    slot.seq = draw_sequence(clock);
  });
  p.touched_mask = 0;
  p.state = sorted_participant_open;
}

// A stamp with nothing behind it would only move the clock past every other
// participant's snapshot, failing those that read the whole store or could
// not record their reads; so the reads are checked and nothing is drawn.
template <bool M>
Status commit_reads_only(PartitionedSortedParticipantState<M>& p) noexcept {
  const std::uint64_t mask = p.touched_mask;
  {
    PartitionMaskReadGuard held(p.store->locks, mask);
    Status st = success_k;
    for_each_marked_partition(mask, [&](unsigned q) {
      if (st == success_k) st = validate_staged_sorted(p.slots[q]);
    });
    if (st != success_k) return st;
  }
  reopen_after_commit(p, mask);
  return success_k;
}

}  // namespace

// Only the partitions where something is published raise their counters
// (a set slot's adds of present members are dropped first, under the same
// hold as the validation); when nothing is, no stamp is drawn either and
// the commit ends as one that wrote nothing.
template <bool M, bool Wait>
Status commit_partitioned_sorted(PartitionedSortedParticipantState<M>& p, RetiredVersions<M>& retired) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state != sorted_participant_staged) return operation_not_permitted_k;
  if (!staged_any_key(p)) return commit_reads_only(p);
  PartitionedStampedTreeStore<M>& s = *p.store;
  CommitClock& clock = s.shared_clock;
  const std::uint64_t mask = p.touched_mask;
  std::uint64_t written = 0;
  Stamp stamp = 0;
  {
    PartitionMaskGuard held(s.locks, mask);
    Status st = success_k;
    for_each_marked_partition(mask, [&](unsigned q) {
      if (st == success_k) st = validate_staged_sorted(p.slots[q]);
    });
    if (st != success_k) return st;
    for_each_marked_partition(mask, [&](unsigned q) {
      drop_unchanging_adds(p.slots[q], retired);
      if (p.slots[q].staged_keys.size != 0) written |= std::uint64_t{1} << q;
    });
    held.mark_unchanged(mask & ~written);
    if (written != 0) {
      InFlightCommit commit;
      stamp = begin_commit(clock, commit);
      for_each_marked_partition(written, [&](unsigned q) {
        SortedParticipantState<M>& slot = p.slots[q];
        publish_versions(s.partitions[q], slot.staged_keys.data, slot.staged_keys.size, slot.seq, stamp);
      });
      end_commit(clock, commit);
    }
    for_each_marked_partition(mask, [&](unsigned q) { p.slots[q].state = sorted_participant_open; });
  }
  if (written == 0) {
    reopen_after_commit(p, mask);
    return success_k;
  }
  if constexpr (Wait) wait_visible(clock, stamp);
  // The slots keep their old snapshot until the next operation's refresh
  // installs one that sees this commit; re-registering first lets the
  // reclamation below drop what only the old snapshot needed.
  (void)register_reader(clock, p.registration);
  p.awaited_stamp = stamp;
  for_each_marked_partition(mask, [&](unsigned q) {
    SortedParticipantState<M>& slot = p.slots[q];
    if ((written & (std::uint64_t{1} << q)) == 0) {
      slot.seq = draw_sequence(clock);
      return;
    }
    PartitionWriteGuard hold(s.locks, q);
    reclaim_versions(s.partitions[q], slot.staged_keys.data, slot.staged_keys.size, retired);
    key_list_clear(slot.staged_keys);
    // The versions just published carry the old number.
    slot.seq = draw_sequence(clock);
  });
  p.touched_mask = 0;
  p.state = sorted_participant_open;
  return success_k;
}

template <bool M>
Status unstage_partitioned_sorted(PartitionedSortedParticipantState<M>& p) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  if (p.state != sorted_participant_staged) return operation_not_permitted_k;
  Status result = success_k;
  for_each_marked_partition(p.touched_mask, [&](unsigned q) {
    PartitionWriteGuard hold(p.store->locks, q);
    const Status st = unstage_locked_sorted(p.slots[q]);
    if (st != success_k) result = st;
  });
  if (result == success_k) p.state = sorted_participant_open;
  return result;
}

template <bool M>
void reset_partitioned_sorted(PartitionedSortedParticipantState<M>& p, RetiredVersions<M>& retired,
                              DetachedStampedPartitions<M>& pending) noexcept {
  refresh_sorted_partitioned_snapshot(p);
  PartitionedStampedTreeStore<M>& s = *p.store;
  const Stamp snapshot = register_reader(s.shared_clock, p.registration);
  for_each_partition_written(s.locks, [&](unsigned q) {
    SortedParticipantState<M>& slot = p.slots[q];
    if (slot.state == sorted_participant_staged) {
      unstage_sorted_participant(slot, slot.staged_keys.size, retired);
      slot.state = sorted_participant_open;
    }
    VersionTree<M>& out = pending.trees[q];
    out.root = slot.pending.root;
    out.count = slot.pending.count;
    out.less = slot.pending.less;
    slot.pending.root = nullptr;
    slot.pending.count = 0;
    key_list_clear(slot.staged_keys);
    read_set_clear(slot.read_set);
    slot.read_set_state = sorted_read_set_complete;
    slot.seq = draw_sequence(s.shared_clock);
    slot.snapshot = snapshot;
  });
  p.touched_mask = 0;
  p.state = sorted_participant_open;
}

// --- instances ------------------------------------------------------------------------------

#define VK_SORTED_PARTICIPANT_INSTANCES(M)                                                                    \
  template Status open_locked_sorted_participant<M>(LockedStampedTreeStore<M>&,                               \
                                                    LockedStampedTreeParticipant<M>&) noexcept;               \
  template Status open_batch_participant<M>(StampedTree<M>&, ParticipantBuild<M>&) noexcept;                  \
  template Status open_partitioned_sorted_participant<M>(PartitionedStampedTreeStore<M>&,                     \
                                                         PartitionedSortedParticipantState<M>&) noexcept;     \
  template Status open_temporary_partitioned_sorted_participant<M>(                                           \
      PartitionedStampedTreeStore<M>&, PartitionedSortedParticipantState<M>&) noexcept;                       \
  template void retire_staged_partitioned_sorted<M>(PartitionedSortedParticipantState<M>&,                    \
                                                    RetiredVersions<M>&) noexcept;                            \
  template BoolResult sorted_txn_contains_partitioned<M, true>(PartitionedSortedParticipantState<M>&,         \
                                                               const Key&) noexcept;                          \
  template BoolResult sorted_txn_contains_partitioned<M, false>(PartitionedSortedParticipantState<M>&,        \
                                                                const Key&) noexcept;                         \
  template Status sorted_txn_erase_partitioned<M, true>(PartitionedSortedParticipantState<M>&, const Key&,    \
                                                        Value&) noexcept;                                     \
  template Status sorted_txn_erase_partitioned<M, false>(PartitionedSortedParticipantState<M>&, const Key&,   \
                                                         Value&) noexcept;                                    \
  template Status sorted_txn_watch_partitioned<M>(PartitionedSortedParticipantState<M>&, const Key&) noexcept; \
  template Status stage_partitioned_sorted<M>(PartitionedSortedParticipantState<M>&) noexcept;                \
  template Status commit_partitioned_sorted<M, true>(PartitionedSortedParticipantState<M>&,                   \
                                                     RetiredVersions<M>&) noexcept;                           \
  template Status commit_partitioned_sorted<M, false>(PartitionedSortedParticipantState<M>&,                  \
                                                      RetiredVersions<M>&) noexcept;                          \
  template Status unstage_partitioned_sorted<M>(PartitionedSortedParticipantState<M>&) noexcept;              \
  template void reset_partitioned_sorted<M>(PartitionedSortedParticipantState<M>&, RetiredVersions<M>&,      \
                                            DetachedStampedPartitions<M>&) noexcept;                          \
  template void move_participant_state<M>(SortedParticipantState<M>&, SortedParticipantState<M>&) noexcept;   \
  template void destroy_sorted_participant<M>(SortedParticipantState<M>&, RetiredVersions<M>&) noexcept;      \
  template void destroy_partitioned_sorted_participant<M>(PartitionedSortedParticipantState<M>&,              \
                                                          RetiredVersions<M>&) noexcept;                      \
  template const VersionNode<M>* sorted_participant_lookup<M>(const SortedParticipantState<M>&,               \
                                                              const Key&) noexcept;                           \
  template Status note_read_key<M>(SortedParticipantState<M>&, const Key&) noexcept;                          \
  template Status note_read_window<M>(SortedParticipantState<M>&, const Key*, const Key*) noexcept;           \
  template Status stage_version<M>(SortedParticipantState<M>&, Key&, VersionEntry<M>&) noexcept;              \
  template Status sorted_txn_erase<M, true>(SortedParticipantState<M>&, const Key&) noexcept;                 \
  template Status sorted_txn_erase<M, false>(SortedParticipantState<M>&, const Key&) noexcept;                \
  template Status sorted_txn_erase_into<M, true>(SortedParticipantState<M>&, const Key&, Value&) noexcept;    \
  template Status sorted_txn_erase_into<M, false>(SortedParticipantState<M>&, const Key&, Value&) noexcept;   \
  template Status unstage_locked_sorted<M>(SortedParticipantState<M>&) noexcept;                              \
  template Status validate_sorted_participant<M>(const SortedParticipantState<M>&) noexcept;                  \
  template Status validate_staged_sorted<M>(const SortedParticipantState<M>&) noexcept;                       \
  template Status stage_sorted_participant<M>(SortedParticipantState<M>&) noexcept;                           \
  template void unstage_sorted_participant<M>(SortedParticipantState<M>&, std::uint64_t,                      \
                                              RetiredVersions<M>&) noexcept;                                  \
  template Status commit_batch_locked_sorted<M>(SortedParticipantState<M>&, RetiredVersions<M>&) noexcept;

VK_SORTED_PARTICIPANT_INSTANCES(false)
VK_SORTED_PARTICIPANT_INSTANCES(true)

#undef VK_SORTED_PARTICIPANT_INSTANCES

template BoolResult sorted_txn_contains_set_locked<true>(LockedStampedTreeParticipant<false>&, const Key&) noexcept;
template BoolResult sorted_txn_contains_set_locked<false>(LockedStampedTreeParticipant<false>&, const Key&) noexcept;
template ValueResult sorted_txn_get_map_partitioned<true>(PartitionedSortedMapParticipantState&,
                                                          const Key&) noexcept;
template ValueResult sorted_txn_get_map_partitioned<false>(PartitionedSortedMapParticipantState&,
                                                           const Key&) noexcept;

}  // namespace vk
