// StampedTable: one stamped hash store ('locked') or one partition of a
// stamped store ('partitioned'): every version of every key, the commit clock
// in use, the number of keys whose newest committed version is present, and
// the keys whose old versions wait for the horizon (deferred_reclaims.h).
//
// Invariants:
// - clock points at own_clock in a locked store, and at the store's one
//   shared clock in a partition (whose own_clock then stays idle);
// - live_keys counts the keys visible at latest_committed_stamp; publication
//   keeps it, reclamation leaves it unchanged;
// - every deferred key names a key of the table as it was when queued; a
//   table emptied by clear or destroy has none.
//
// Thread-safety: versions and live_keys are read under the owner's LockWord
// reader side and changed under its writer side, as the deferred keys are;
// the clock has its own lock. A StampedTable must not be copied bytewise:
// clock may point into it. Move it with move_stamped_table only.
#ifndef VELLUMKEEP_ENGINE_HASH_STAMPED_TABLE_H
#define VELLUMKEEP_ENGINE_HASH_STAMPED_TABLE_H

#include <cstdint>
#include <memory>

#include "engine/common/commit_clock.h"
#include "engine/common/deferred_reclaims.h"
#include "engine/hash/version_table.h"

namespace vk {

template <class E>
struct StampedTable {
  VersionTable<E> versions;
  CommitClock own_clock;
  CommitClock* clock = &own_clock;
  std::int64_t live_keys = 0;
  DeferredReclaims deferred;

  StampedTable() = default;
  StampedTable(const StampedTable&) = delete;
  StampedTable& operator=(const StampedTable&) = delete;
};

using SetStampedTable = StampedTable<SetVersionEntry>;
using MapStampedTable = StampedTable<MapVersionEntry>;

// Move construction into d, a freshly constructed table. d takes s's versions
// (s's table is left empty), live_keys and deferred keys; d's own clock
// starts afresh. When s used its own clock, d's own clock takes over its
// counters and d.clock points at d's own clock (never at s's); a shared
// clock stays shared. Run before any reader or commit is registered at s's
// own clock: its lists are not carried over.
template <class E>
void move_stamped_table(StampedTable<E>& d, StampedTable<E>& s) noexcept {
  if (&d == &s) return;
  table_move(d.versions, s.versions);
  std::destroy_at(&d.own_clock);
  std::construct_at(&d.own_clock);
  if (s.clock == &s.own_clock) {
    adopt_clock_counters(d.own_clock, s.own_clock);
    d.clock = &d.own_clock;
  } else {
    d.clock = s.clock;
  }
  d.live_keys = s.live_keys;
  s.live_keys = 0;
  move_deferred_reclaims(d.deferred, s.deferred);
}

// Every version destroyed and the table's block freed, and the deferred
// keys; the clock needs no teardown.
template <class E>
inline void destroy_stamped_table(StampedTable<E>& t) noexcept {
  table_destroy(t.versions);
  t.live_keys = 0;
  destroy_deferred_reclaims(t.deferred);
}

// A clear's step under the owner's writer lock, with no reader registered:
// the versions move into `out` (empty on entry), to be destroyed after the
// lock and the pin, and the deferred keys, which would name none of what
// stays, are freed (keys only: nothing held is dropped).
template <class E>
inline void detach_stamped_table(StampedTable<E>& t, VersionTable<E>& out) noexcept {
  table_move(out, t.versions);
  t.live_keys = 0;
  destroy_deferred_reclaims(t.deferred);
}
inline void destroy_stamped_table_hash_set(SetStampedTable& t) noexcept { destroy_stamped_table(t); }
inline void destroy_stamped_table_hash_map(MapStampedTable& t) noexcept { destroy_stamped_table(t); }

}  // namespace vk

#endif
