// Stamped hash participants: one implementation over the entry kind; the set
// and map names below are its two instances.
//
// Failure paths are built so that the staged keys and the versions they name
// never part company: stage places a placeholder for every staged key before
// moving any pending version (so the moves cannot fail), and unstage makes
// room in the pending table for every staged key before taking any version
// out of the store (so the returns cannot fail).
#include "engine/hash/stamped_participant.h"

#include <type_traits>

#include "engine/hash/pending_writes.h"
#include "engine/hash/stamped_write.h"
#include "engine/hash/version_publish.h"

namespace vk {

namespace {

template <class E>
inline constexpr bool is_map_entry = std::is_same_v<E, MapVersionEntry>;

template <class E>
CommitClock& clock_of(const ParticipantState<E>& s) noexcept {
  return *s.table->clock;
}

template <class E>
Status open_participant(StampedTable<E>& table, ParticipantState<E>& s) noexcept {
  s.table = &table;
  s.read_set_state = hash_read_set_complete;
  s.state = hash_participant_open;
  s.seq = draw_sequence(*table.clock);
  s.snapshot = register_reader(*table.clock, s.registration);
  return success_k;
}

template <class E>
void move_participant(ParticipantState<E>& target, ParticipantState<E>& source) noexcept {
  if (&target == &source) return;
  target.table = source.table;
  source.table = nullptr;
  table_move(target.pending, source.pending);
  array_move(target.read_set, source.read_set);
  target.read_set_state = source.read_set_state;
  array_move(target.staged_keys, source.staged_keys);
  target.seq = source.seq;
  move_reader_registration(target.registration, source.registration);
  target.snapshot = source.snapshot;
  target.state = source.state;
  source.state = hash_participant_open;
}

// Pending writes (engine/hash/pending_writes.h): 0; 1 when staged; 12.
template <class E>
Status add_version(ParticipantState<E>& s, Key& list_key, E& version) noexcept {
  if (s.state == hash_participant_staged) return operation_not_permitted_k;
  return add_pending_version<is_map_entry<E>>(s.pending, s.staged_keys, s.seq, list_key, version);
}

template <class E>
Status note_read_key(ParticipantState<E>& s, const Key& key) noexcept {
  ReadSetEntry e;
  Status status = copy_construct_key(&e.key, key);
  if (status != success_k) {
    s.read_set_state = hash_read_set_degraded;
    return status;
  }
  e.flags = read_point;
  status = read_set_push(s.read_set, e);
  if (status != success_k) {
    destroy_key(e.key);
    s.read_set_state = hash_read_set_degraded;
  }
  return status;
}

template <class E>
const E* participant_lookup(const ParticipantState<E>& s, const Key& key) noexcept {
  const std::uint64_t hash = hash_key(key);
  const std::uint64_t slot = table_probe_find(
      s.pending, hash, [&key](const E& e) { return key_equal(e.key, key); });
  if (slot != s.pending.capacity) {
    const E& own = s.pending.entries[slot];
    return own.erased != 0 ? nullptr : &own;
  }
  return find_visible_version(s.table->versions, key, hash, s.snapshot);
}

template <class E>
Status validate(const ParticipantState<E>& s) noexcept {
  if (read_last_stamp(clock_of(s)) == s.snapshot) return success_k;
  if (s.read_set_state == hash_read_set_whole_store) return phantom_conflict_k;
  if (s.read_set_state == hash_read_set_degraded) return read_conflict_k;
  const VersionTable<E>& versions = s.table->versions;
  for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
    const Key& k = s.staged_keys.data[i];
    if (has_newer_committed_version(versions, k, hash_key(k), s.snapshot)) return write_conflict_k;
  }
  for (std::uint64_t i = 0; i < s.read_set.size; ++i) {
    const ReadSetEntry& r = s.read_set.data[i];
    if ((r.flags & read_point) == 0) continue;
    if (has_newer_committed_version(versions, r.key, hash_key(r.key), s.snapshot)) {
      return read_conflict_k;
    }
  }
  return success_k;
}

template <class E>
Status validate_if_staged(const ParticipantState<E>& s) noexcept {
  return s.state == hash_participant_staged ? validate(s) : operation_not_permitted_k;
}

template <class E>
void discard_staged(ParticipantState<E>& s, std::uint64_t n) noexcept {
  if (n > s.staged_keys.size) n = s.staged_keys.size;
  VersionTable<E>& versions = s.table->versions;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Key& k = s.staged_keys.data[i];
    remove_version(versions, k, hash_key(k), s.seq);
  }
}

template <class E>
Status stage(ParticipantState<E>& s) noexcept {
  if (s.state == hash_participant_staged) return operation_not_permitted_k;
  const std::uint64_t n = s.staged_keys.size;
  VersionTable<E>& versions = s.table->versions;
  // With room for every placeholder, no insert below can need growth.
  Status status = table_reserve(versions, n);
  if (status != success_k) return status;
  status = validate(s);
  if (status != success_k) return status;

  for (std::uint64_t i = 0; i < n; ++i) {
    E placeholder;
    if (copy_construct_key(&placeholder.key, s.staged_keys.data[i]) != success_k) {
      discard_staged(s, i);
      return out_of_memory_heap_k;
    }
    if constexpr (is_map_entry<E>) placeholder.value = default_construct_value();
    placeholder.seq = s.seq;
    placeholder.erased = 0;
    placeholder.stamp = pending_stamp;
    if (version_table_insert(versions, placeholder) != success_k) {
      table_entry_destroy(placeholder);
      discard_staged(s, i);
      return out_of_memory_heap_k;
    }
  }
  // Each pending version matches its placeholder on (key, seq) and
  // overwrites it in place: no slot is needed, nothing can fail.
  table_for_each(s.pending, [&](E& e, std::uint64_t) {
    e.seq = s.seq;
    e.stamp = pending_stamp;
    version_table_insert(versions, e);
  });
  table_clear(s.pending);
  s.state = hash_participant_staged;
  return success_k;
}

// A successful commit ends its round: what it validated is not validated
// again, so the next round answers only for its own reads.
template <class E>
void end_round(ParticipantState<E>& s) noexcept {
  read_set_clear(s.read_set);
  s.read_set_state = hash_read_set_complete;
}

// A staged add of a member that is present in the committed state changes
// nothing, as the store's own add of it: its version leaves the table and
// its key the staged keys, so nothing is stamped, published or reclaimed
// for it. Present means what set_add_changes_nothing says: the member's
// newest committed version is not an erase marker and is stamped at or
// below the watermark (one above it belongs to a commit still in flight, so
// the add publishes then). Run after validation, in which the add took part
// as a write, under the writer side that publishes, so nothing lands
// between the check and the publication. A map's put always publishes.
template <class E>
void drop_unchanging_adds(ParticipantState<E>& s) noexcept {
  if constexpr (is_map_entry<E>) {
    (void)s;
  } else {
    SetVersionTable& versions = s.table->versions;
    Key* keys = s.staged_keys.data;
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
      Key& k = keys[i];
      const std::uint64_t hash = hash_key(k);
      const std::uint64_t slot = version_slot_by_seq(versions, k, hash, s.seq);
      if (slot != versions.capacity && versions.entries[slot].erased == 0 &&
          set_add_changes_nothing(*s.table, k, hash)) {
        table_remove_at(versions, slot);
        destroy_key(k);
        continue;
      }
      if (kept != i) move_construct_key(&keys[kept], k);
      ++kept;
    }
    s.staged_keys.size = kept;
  }
}

template <class E>
Status commit_locked(ParticipantState<E>& s) noexcept {
  if (s.state != hash_participant_staged) return operation_not_permitted_k;
  drop_unchanging_adds(s);
  StampedTable<E>& table = *s.table;
  CommitClock& clock = *table.clock;
  const Key* keys = s.staged_keys.data;
  const std::uint64_t n = s.staged_keys.size;
  if (n == 0) {
    // Nothing to publish: a stamp would only move the clock past every
    // other participant's snapshot, failing those whose reads cannot be
    // checked key by key.
    s.state = hash_participant_open;
    end_round(s);
    s.snapshot = register_reader(clock, s.registration);
    s.seq = draw_sequence(clock);
    return success_k;
  }
  InFlightCommit commit;
  const Stamp stamp = begin_commit(clock, commit);
  apply_pending_versions(table, keys, n, s.seq, stamp);
  s.state = hash_participant_open;
  end_commit(clock, commit);
  wait_visible(clock, stamp);
  end_round(s);
  s.snapshot = register_reader(clock, s.registration);
  reclaim_versions(table, keys, n);
  drain_deferred_reclaims(table, n);
  key_list_clear(s.staged_keys);
  // The versions just published carry the old number; a later stage under
  // it would match (and overwrite) them.
  s.seq = draw_sequence(clock);
  return success_k;
}

template <class E>
Status unstage(ParticipantState<E>& s) noexcept {
  if (s.state != hash_participant_staged) return operation_not_permitted_k;
  const std::uint64_t n = s.staged_keys.size;
  // The pending table is empty here and kept its storage from before the
  // stage, so this normally allocates nothing. Once it holds, no upsert
  // below can fail, and no version leaves the store without a place to go.
  if (table_reserve(s.pending, n) != success_k) return out_of_memory_heap_k;
  VersionTable<E>& versions = s.table->versions;
  const SequenceNumber fresh = draw_sequence(clock_of(s));
  Status status = success_k;
  Key* keys = s.staged_keys.data;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Key& k = keys[i];
    E taken;
    bool back = take_version(versions, k, hash_key(k), s.seq, &taken);
    if (!back) {
      status = consistency_k;
    } else {
      taken.seq = fresh;
      taken.stamp = pending_stamp;
      if (table_upsert(s.pending, taken) != success_k) {
        table_entry_destroy(taken);
        status = out_of_memory_heap_k;
        back = false;
      }
    }
    // A key whose version is gone leaves the list: a later stage would
    // otherwise publish its bare placeholder.
    if (!back) {
      destroy_key(k);
    } else {
      if (kept != i) move_construct_key(&keys[kept], k);
      ++kept;
    }
  }
  s.staged_keys.size = kept;
  s.state = hash_participant_open;
  s.seq = fresh;
  return status;
}

template <class E>
void clear_open_participant(ParticipantState<E>& s, SequenceNumber seq, Stamp snapshot) noexcept {
  read_set_clear(s.read_set);
  table_clear(s.pending);
  key_list_clear(s.staged_keys);
  s.read_set_state = hash_read_set_complete;
  s.state = hash_participant_open;
  s.seq = seq;
  s.snapshot = snapshot;
}

template <class E>
Status reset_participant(ParticipantState<E>& s) noexcept {
  CommitClock& clock = clock_of(s);
  s.snapshot = register_reader(clock, s.registration);
  if (s.state == hash_participant_staged) discard_staged(s, s.staged_keys.size);
  read_set_clear(s.read_set);
  table_clear(s.pending);
  key_list_clear(s.staged_keys);
  s.read_set_state = hash_read_set_complete;
  s.state = hash_participant_open;
  s.seq = draw_sequence(clock);
  return success_k;
}

template <class E>
void destroy_participant(ParticipantState<E>& s) noexcept {
  if (s.table != nullptr) {
    if (s.state == hash_participant_staged) discard_staged(s, s.staged_keys.size);
    unregister_reader(s.registration);
    s.state = hash_participant_open;
    s.table = nullptr;
  }
  unregister_reader(s.registration);
  key_list_destroy(s.staged_keys);
  read_set_destroy(s.read_set);
  table_destroy(s.pending);
}

}  // namespace

// --- set and map instances ------------------------------------------------------

Status open_participant_hash_set(SetStampedTable& table, SetParticipantState& state) noexcept {
  return open_participant(table, state);
}
Status open_participant_hash_map(MapStampedTable& table, MapParticipantState& state) noexcept {
  return open_participant(table, state);
}

void move_participant_state_hash(SetParticipantState& target, SetParticipantState& source) noexcept {
  move_participant(target, source);
}
void move_participant_state_hash(MapParticipantState& target, MapParticipantState& source) noexcept {
  move_participant(target, source);
}

Status add_participant_member_hash_set(SetParticipantState& state, Key& key) noexcept {
  if (state.state == hash_participant_staged) return operation_not_permitted_k;
  return add_pending_write<false>(state.pending, state.staged_keys, state.seq, key, nullptr);
}

Status put_participant_value_hash_map(MapParticipantState& state, Key& key, Value& value) noexcept {
  if (state.state == hash_participant_staged) return operation_not_permitted_k;
  return add_pending_write<true>(state.pending, state.staged_keys, state.seq, key, &value);
}

Status add_participant_version_hash_set(SetParticipantState& state, Key& key,
                                        SetVersionEntry& version) noexcept {
  return add_version(state, key, version);
}
Status add_participant_version_hash_map(MapParticipantState& state, Key& key,
                                        MapVersionEntry& version) noexcept {
  return add_version(state, key, version);
}

Status note_read_key_hash(SetParticipantState& state, const Key& key) noexcept {
  return note_read_key(state, key);
}
Status note_read_key_hash(MapParticipantState& state, const Key& key) noexcept {
  return note_read_key(state, key);
}

const SetVersionEntry* participant_lookup_hash_set(const SetParticipantState& state,
                                                   const Key& key) noexcept {
  return participant_lookup(state, key);
}
const MapVersionEntry* participant_lookup_hash_map(const MapParticipantState& state,
                                                   const Key& key) noexcept {
  return participant_lookup(state, key);
}

Status validate_hash_set_participant(const SetParticipantState& state) noexcept { return validate(state); }
Status validate_hash_map_participant(const MapParticipantState& state) noexcept { return validate(state); }
Status validate_participant_slot_hash_set(const SetParticipantState& state) noexcept {
  return validate(state);
}
Status validate_participant_slot_hash_map(const MapParticipantState& state) noexcept {
  return validate(state);
}
Status validate_if_staged_hash_set(const SetParticipantState& state) noexcept {
  return validate_if_staged(state);
}
Status validate_if_staged_hash_map(const MapParticipantState& state) noexcept {
  return validate_if_staged(state);
}

Status stage_participant_hash_set(SetParticipantState& state) noexcept { return stage(state); }
Status stage_participant_hash_map(MapParticipantState& state) noexcept { return stage(state); }

void discard_staged_versions_hash_set(SetParticipantState& state, std::uint64_t n) noexcept {
  discard_staged(state, n);
}
void discard_staged_versions_hash_map(MapParticipantState& state, std::uint64_t n) noexcept {
  discard_staged(state, n);
}

void drop_unchanging_adds_hash_set(SetParticipantState& state) noexcept { drop_unchanging_adds(state); }

Status commit_locked_hash_set(SetParticipantState& state) noexcept { return commit_locked(state); }
Status commit_locked_hash_map(MapParticipantState& state) noexcept { return commit_locked(state); }

Status unstage_participant_hash_set(SetParticipantState& state) noexcept { return unstage(state); }
Status unstage_participant_hash_map(MapParticipantState& state) noexcept { return unstage(state); }

// The invariants put every value in one place per state: the pending table
// while open, the store table while staged.
int visit_participant_held_objects_hash_map(const MapParticipantState& state, LockWord& lock, VisitFn visit,
                                            void* arg) noexcept {
  if (state.state != hash_participant_staged) return visit_pending_held_objects(state.pending, visit, arg);
  if (state.staged_keys.size == 0) return 0;
  TryReadGuard hold(lock);
  if (!hold.held()) return 0;
  return visit_staged_held_objects(state.table->versions, state.staged_keys, state.seq, visit, arg);
}

void clear_open_participant_hash_set(SetParticipantState& state, SequenceNumber seq, Stamp snapshot) noexcept {
  clear_open_participant(state, seq, snapshot);
}
void clear_open_participant_hash_map(MapParticipantState& state, SequenceNumber seq, Stamp snapshot) noexcept {
  clear_open_participant(state, seq, snapshot);
}

Status reset_participant_hash_set(SetParticipantState& state) noexcept { return reset_participant(state); }
Status reset_participant_hash_map(MapParticipantState& state) noexcept { return reset_participant(state); }

void destroy_participant_hash_set(SetParticipantState& state) noexcept { destroy_participant(state); }
void destroy_participant_hash_map(MapParticipantState& state) noexcept { destroy_participant(state); }

}  // namespace vk
