// The fast path of the stamped hash stores' one-key writes: a write that no
// registered reader and no commit in flight could tell apart from its old
// version publishes in place, instead of placing a new version beside the
// old one, publishing it and reclaiming the old one.
//
// The condition. Under the writer side of the key's table (its store's or
// its partition's), which every commit publishing in that table holds from
// before its stamp is drawn until it has ended, and which excludes every
// store-level read of the table:
// - the key has no version, or exactly one and that one committed (a
//   pending version belongs to a staged participant; several versions mean
//   a reader may still read an older one);
// - then, within one hold of the clock's word (InPlaceCommit,
//   commit_clock.h): no reader registered and no commit in flight. Every
//   stamp drawn has then finished, the watermark is the last stamp, and no
//   snapshot lies below it, so nobody can read the key's old version again.
// Within that hold the key's one version takes the write's stamp, seq,
// erase flag and value, and as the hold ends the watermark and the horizon
// reach the stamp: the write is visible at once (a strict write has nothing
// left to wait for) and every other effect is a commit's (the stamp drawn,
// live_keys, the partition's write counter raised by the caller's release).
// A reader registers under the clock's word, so before the hold (the write
// then takes the usual path) or after it (its snapshot includes the write).
// Store-level reads take their stamp (the watermark) under the table's
// reader side; a walk that took one stamp for several tables (a partitioned
// ordered store's collector walk) meets a table it reaches later as a
// normal write would have left it once reclaimed at the horizon, which with
// no reader is the write's stamp: the one version, newer than its stamp.
// That is the whole of the equivalence: a write in place is the usual write
// and its reclamation, with nothing in between for anyone to see.
//
// After the hold, still under the table's writer side, an erase's version,
// now a lone erase marker that shows the key absent at every stamp, leaves
// the table as reclamation would take it.
//
// The entry points and what becomes of the value a write replaces:
// - put_in_place, a store's put before any copy: the caller's value and the
//   replaced one swap, so the replaced value goes back to the caller, who
//   destroys it after its locks and pin; nothing is reserved or released;
// - erase_in_place, a store's erase: the answer is a copy, as on the usual
//   path, and the version's value is destroyed with the version under the
//   lock, its release queued on the pin (reserved first);
// - write_in_place, a prepared version (write_key_at_once and its try
//   form, which every other one-key write reaches): the replaced value is
//   destroyed under the lock as reclamation destroys what it drops, within
//   the caller's reservation (write_key_at_once_release_bound_hash_map
//   counts the key's one committed version); an insert places its version
//   already stamped.
//
// Otherwise nothing has changed and no stamp is drawn, and the write takes
// the usual path; with a reader registered that is every write.
#ifndef VELLUMKEEP_ENGINE_HASH_STAMPED_IN_PLACE_WRITE_H
#define VELLUMKEEP_ENGINE_HASH_STAMPED_IN_PLACE_WRITE_H

#include <cstdint>

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ownership.h"
#include "engine/common/stamps.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/hash/hash_table.h"
#include "engine/hash/stamped_table.h"
#include "engine/hash/version_table.h"

namespace vk::stamped_in_place {

enum class Outcome : std::uint8_t {
  // Published: the version's value was taken (its key stays with it).
  written,
  // Nothing changed; the usual path follows.
  not_written,
  // The insert's room was refused: 12, nothing changed.
  no_memory,
};

// The key's versions as the write meets them: how many (counting stops at
// two) and, for the last one met, its slot and whether it is pending.
struct KeyRun {
  std::uint32_t count = 0;
  std::uint64_t slot = 0;
  bool pending = false;
};

// When the table holds one version per live key, every key it holds has
// exactly one version, committed and present (a pending version, an erase
// marker or an older version would each count without a live key), so the
// first version found is the key's only one and the walk stops there;
// otherwise it goes on to the end of the key's probe run.
template <class E>
inline KeyRun key_run(const StampedTable<E>& t, const Key& key, std::uint64_t hash) noexcept {
  KeyRun run;
  if (t.versions.live_count == static_cast<std::uint64_t>(t.live_keys)) {
    run.slot = table_probe_find(t.versions, hash, [&key](const E& e) { return key_equal(e.key, key); });
    run.count = run.slot != t.versions.capacity ? 1 : 0;
    return run;
  }
  table_probe_visit(t.versions, key, hash, [&run](const E& e, std::uint64_t s) {
    run.slot = s;
    run.pending = e.stamp == pending_stamp;
    return ++run.count > 1;
  });
  return run;
}

// Try: the clock's word only if it is free; else waited for. Draw: the
// write's seq is drawn once the word is held (a refused attempt draws none);
// else the caller drew it and passes it.

// The key's one committed version, at `slot`, becomes the write's: the
// erase flag `erase`, and for a map `*value` and the version's value swap
// (value null: the version keeps its value, which an erase destroys with
// it). An erase then removes the version.
template <bool Try, bool Draw, bool M>
bool publish_over(StampedTable<VersionEntry<M>>& t, std::uint64_t slot, SequenceNumber seq, bool erase,
                  Value* value) noexcept {
  VersionEntry<M>& mine = t.versions.entries[slot];
  const bool was_present = mine.erased == 0;
  {
    InPlaceCommit commit(*t.clock, !Try);
    if (!commit.held()) return false;
    mine.seq = Draw ? draw_sequence(*t.clock) : seq;
    mine.erased = erase ? 1 : 0;
    mine.stamp = commit.stamp();
    if constexpr (M) {
      if (value != nullptr) swap_values(mine.value, *value);
    } else {
      (void)value;
    }
  }
  t.live_keys += static_cast<std::int64_t>(!erase) - static_cast<std::int64_t>(was_present);
  if (erase) table_remove_at(t.versions, slot);
  return true;
}

// The key has no version and the table has the room: the version goes in
// already stamped. An erase marker of a key with no version places nothing
// (a normal commit would reclaim it at once) but still takes its stamp.
template <bool Try, bool M>
bool insert_in_place(StampedTable<VersionEntry<M>>& t, std::uint64_t hash,
                     VersionEntry<M>& version) noexcept {
  {
    InPlaceCommit commit(*t.clock, !Try);
    if (!commit.held()) return false;
    if constexpr (Try) version.seq = draw_sequence(*t.clock);
    if (version.erased != 0) return true;
    version.stamp = commit.stamp();
    // The fresh seq matches no entry and the room is there: a free slot on
    // the probe run takes it.
    (void)version_table_insert(t.versions, version, hash);
  }
  ++t.live_keys;
  return true;
}

// The write of a prepared version (write_key_at_once): pending, its seq
// drawn by the caller unless Try, which draws it under the word and never
// grows the table (an insert that would need it is left to the usual path,
// which answers 140). An overwritten map value is destroyed here, under the
// table's lock: on a store of held objects its release was reserved.
template <bool Try, bool M>
Outcome write_in_place(StampedTable<VersionEntry<M>>& t, const Key& key, std::uint64_t hash,
                       VersionEntry<M>& version) noexcept {
  if (!may_commit_in_place(*t.clock)) return Outcome::not_written;
  const KeyRun run = key_run(t, key, hash);
  if (run.count == 1 && !run.pending) {
    const bool erase = version.erased != 0;
    Value* value = nullptr;
    if constexpr (M) value = erase ? nullptr : &version.value;
    if (!publish_over<Try, Try, M>(t, run.slot, version.seq, erase, value)) return Outcome::not_written;
    if constexpr (M) {
      if (!erase) destroy_value(version.value);
    }
    return Outcome::written;
  }
  if (run.count != 0) return Outcome::not_written;
  if constexpr (Try) {
    const VersionTable<VersionEntry<M>>& v = t.versions;
    if (v.capacity == 0 || v.live_count + v.deleted_count + 1 > v.max_load) return Outcome::not_written;
  } else {
    if (table_reserve(t.versions, 1) != success_k) return Outcome::no_memory;
  }
  return insert_in_place<Try, M>(t, hash, version) ? Outcome::written : Outcome::not_written;
}

// A store's put over the key's one committed version, before any copy is
// made: true when written, the caller's value then swapped with the one it
// replaced (maps; null for sets), which the caller destroys after its locks
// and pin. False: nothing changed, nothing drawn.
template <bool Try, bool M>
bool put_in_place(StampedTable<VersionEntry<M>>& t, const Key& key, std::uint64_t hash,
                  Value* value) noexcept {
  if (!may_commit_in_place(*t.clock)) return false;
  const KeyRun run = key_run(t, key, hash);
  return run.count == 1 && !run.pending && publish_over<Try, true, M>(t, run.slot, 0, false, value);
}

enum class EraseOutcome : std::uint8_t { written, absent, not_written, no_memory };

// A store's erase: `absent` when the key has no version at all; `written`
// when its one committed version, present at read_at, was erased in place;
// `not_written`, nothing changed and nothing drawn, for the usual path to
// decide. As on the usual path the answer (maps) is a copy made before
// anything is written, so a value that cannot be copied stays: `no_memory`
// with nothing changed. The version's own value goes with the version,
// released on the pin of a store of held objects: room for that release is
// reserved first, and for the copy's, dropped again should the clock's word
// be refused. `removed` holds an empty value and takes the copy.
template <bool Try, bool M>
EraseOutcome erase_in_place(GuardPin& pin, OperationGuard* g, StampedTable<VersionEntry<M>>& t,
                            const Key& key, std::uint64_t hash, Stamp read_at, Value& removed) noexcept {
  if (!may_commit_in_place(*t.clock)) return EraseOutcome::not_written;
  const KeyRun run = key_run(t, key, hash);
  if (run.count == 0) return EraseOutcome::absent;
  if (run.count != 1 || run.pending) return EraseOutcome::not_written;
  const VersionEntry<M>& mine = t.versions.entries[run.slot];
  if (mine.erased != 0 || mine.stamp > read_at) return EraseOutcome::not_written;
  Value copy = make_int64_variant(0);
  if constexpr (M) {
    if (g != nullptr && pin.reserve_releases(2) != success_k) return EraseOutcome::no_memory;
    if (copy_construct_value(&copy, mine.value) != success_k) return EraseOutcome::no_memory;
  } else {
    (void)pin, (void)g;
  }
  if (!publish_over<Try, true, M>(t, run.slot, 0, true, nullptr)) {
    destroy_value(copy);
    return EraseOutcome::not_written;
  }
  swap_values(removed, copy);
  return EraseOutcome::written;
}

}  // namespace vk::stamped_in_place

#endif
