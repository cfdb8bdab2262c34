// The four HashSet families' hooks for the shared walks (set_walks.h) and
// the slots named after them.
//
// Stamped families pin their walk with a reader registered at the walked
// store's clock: its snapshot is the state the walk reads, and it holds the
// reclamation horizon at or below that snapshot until the walk ends. A
// locked store's clock lock is taken only under the store's lock (its
// header), so the locked family registers and unregisters under the
// store's reader side; a partitioned store's registrations take no
// partition lock, as its participants' do. A walk that ends drains a slice
// of what its reader's end let the horizon reach and leaves the rest
// (ops_record.h, drain_reclaims; idle_drain.h's drain_idle).
//
// Result writers copy the member's key with no lock held, then write it
// with the store's one-key member write under r's writer side (a
// partitioned r: the member's partition, its write counter raised on
// release). Sets hold no objects, so nothing is dropped under any lock.
#include "engine/hash/hash_set_algebra.h"

#include "engine/common/commit_clock.h"
#include "engine/common/key.h"
#include "engine/common/lock_word.h"
#include "engine/common/partitions.h"
#include "engine/hash/chain_table.h"
#include "engine/hash/monotonic_locked_store.h"
#include "engine/hash/monotonic_partitioned_store.h"
#include "engine/hash/monotonic_write.h"
#include "engine/hash/partitioned_participant.h"
#include "engine/hash/set_walks.h"
#include "engine/hash/stamped_locked_store.h"
#include "engine/hash/stamped_partitioned_store.h"
#include "engine/hash/stamped_write.h"
#include "engine/hash/version_table.h"

namespace vk {

namespace {

using set_walks::WalkPin;

// The one version of its key that a reader at the snapshot sees, present.
// Versions newer than the snapshot (written while the walk runs) and erase
// markers are passed over before the key's run is probed.
inline bool visible_member(const SetVersionTable& t, const SetVersionEntry& e, std::uint64_t hash,
                           Stamp snapshot) noexcept {
  return e.erased == 0 && e.stamp <= snapshot && find_version_at_or_before(t, e.key, hash, snapshot) == &e;
}

template <bool Wait>
struct StampedLocked {
  using Store = LockedStampedHashSetStore;
  using Entry = SetVersionEntry;
  static constexpr unsigned parts = 1;

  static LockWord& lock(Store& s, unsigned) noexcept { return s.lock; }
  static const SetVersionTable& table(Store& s, unsigned) noexcept { return s.table.versions; }
  static void begin(Store& s, WalkPin& pin) noexcept {
    ReadGuard hold(s.lock);
    pin.snapshot = register_reader(*s.table.clock, pin.registration);
  }
  // The walk may have been the reader that held the horizon back; a slice
  // of what its end let through is drained here, with no lock held.
  static void end(Store& s, WalkPin& pin) noexcept {
    {
      ReadGuard hold(s.lock);
      unregister_reader(pin.registration);
    }
    drain_idle(hash_set_stamped_locked_drain_reclaims, nullptr, &s);
  }
  static bool counts(const SetVersionTable& t, const Entry& e, std::uint64_t hash, Stamp snapshot) noexcept {
    return visible_member(t, e, hash, snapshot);
  }
  static bool holds(Store& s, const Key& k) noexcept { return hash_set_stamped_locked_contains(&s, k).flag != 0; }
  static Status emit(Store& r, const Key& k) noexcept {
    Key copy;
    if (copy_construct_key(&copy, k) != success_k) return out_of_memory_heap_k;
    WriteGuard hold(r.lock);
    return Wait ? write_hash_set_member_waiting(r.table, copy) : write_hash_set_member(r.table, copy);
  }
  static std::uint64_t size(Store& s) noexcept { return hash_set_stamped_locked_size(&s); }
};

template <bool Wait>
struct StampedPartitioned {
  using Store = PartitionedStampedHashSetStore;
  using Entry = SetVersionEntry;
  static constexpr unsigned parts = partition_count;

  static LockWord& lock(Store& s, unsigned p) noexcept { return partition_lock_word(s.locks, p); }
  static const SetVersionTable& table(Store& s, unsigned p) noexcept { return s.partitions[p].versions; }
  static void begin(Store& s, WalkPin& pin) noexcept {
    pin.snapshot = register_reader(s.clock, pin.registration);
  }
  static void end(Store& s, WalkPin& pin) noexcept {
    unregister_reader(pin.registration);
    drain_idle(hash_set_stamped_partitioned_drain_reclaims, nullptr, &s);
  }
  static bool counts(const SetVersionTable& t, const Entry& e, std::uint64_t hash, Stamp snapshot) noexcept {
    return visible_member(t, e, hash, snapshot);
  }
  static bool holds(Store& s, const Key& k) noexcept { return contains_partitioned_hash_set(s, k).flag != 0; }
  static Status emit(Store& r, const Key& k) noexcept {
    Key copy;
    if (copy_construct_key(&copy, k) != success_k) return out_of_memory_heap_k;
    return Wait ? write_partition_routed_sser_hash_set(r, copy) : write_partition_routed_ser_hash_set(r, copy);
  }
  static std::uint64_t size(Store& s) noexcept { return hash_set_stamped_partitioned_size(&s); }
};

// Committed versions alone live in the chain table: a member is an entry
// that is not an erase marker.
struct MonotonicHooks {
  using Entry = SetChainEntry;
  static void begin(auto&, WalkPin&) noexcept {}
  static void end(auto&, WalkPin&) noexcept {}
  static bool counts(const SetChainTable&, const Entry& e, std::uint64_t, Stamp) noexcept { return e.erased == 0; }
};

struct MonotonicLocked : MonotonicHooks {
  using Store = LockedMonotonicHashSetStore;
  static constexpr unsigned parts = 1;

  static LockWord& lock(Store& s, unsigned) noexcept { return s.lock; }
  static const SetChainTable& table(Store& s, unsigned) noexcept { return s.table.chains; }
  static bool holds(Store& s, const Key& k) noexcept { return contains_mav_hash_set(s, k).flag != 0; }
  // The write takes the key only when it makes a new entry.
  static Status emit(Store& r, const Key& k) noexcept {
    Key copy;
    if (copy_construct_key(&copy, k) != success_k) return out_of_memory_heap_k;
    const std::uint64_t hash = hash_key(copy);
    Status st;
    {
      WriteGuard hold(r.lock);
      st = write_monotonic_version<false>(r.table, hash, copy, nullptr);
    }
    destroy_key(copy);
    return st;
  }
  static std::uint64_t size(Store& s) noexcept { return hash_set_monotonic_locked_size(&s); }
};

struct MonotonicPartitioned : MonotonicHooks {
  using Store = PartitionedMonotonicHashSetStore;
  static constexpr unsigned parts = partition_count;

  static LockWord& lock(Store& s, unsigned p) noexcept { return partition_lock_word(s.locks, p); }
  static const SetChainTable& table(Store& s, unsigned p) noexcept { return s.partitions[p].chains; }
  static bool holds(Store& s, const Key& k) noexcept { return contains_rc_hash_set(s, k).flag != 0; }
  static Status emit(Store& r, const Key& k) noexcept {
    Key copy;
    if (copy_construct_key(&copy, k) != success_k) return out_of_memory_heap_k;
    const Status st = write_partition_routed_rc_hash_set(r, copy);
    destroy_key(copy);
    return st;
  }
  static std::uint64_t size(Store& s) noexcept { return hash_set_monotonic_partitioned_size(&s); }
};

}  // namespace

Status hash_set_stamped_locked_set_algebra_si_ser(OperationGuard* g, void* a, void* b, void* r,
                                                  std::uint8_t op) noexcept {
  return set_walks::set_algebra<StampedLocked<false>>(g, a, b, r, op);
}
Status hash_set_stamped_locked_set_algebra_sser(OperationGuard* g, void* a, void* b, void* r,
                                                std::uint8_t op) noexcept {
  return set_walks::set_algebra<StampedLocked<true>>(g, a, b, r, op);
}
BoolResult hash_set_stamped_locked_is_subset(void* a, void* b) noexcept {
  return set_walks::is_subset<StampedLocked<false>>(a, b);
}
BoolResult hash_set_stamped_locked_isdisjoint(void* a, void* b) noexcept {
  return set_walks::isdisjoint<StampedLocked<false>>(a, b);
}

// The snapshot and serializable members behave alike.
Status hash_set_stamped_partitioned_set_algebra_si(OperationGuard* g, void* a, void* b, void* r,
                                                   std::uint8_t op) noexcept {
  return set_walks::set_algebra<StampedPartitioned<false>>(g, a, b, r, op);
}
Status hash_set_stamped_partitioned_set_algebra_ser(OperationGuard* g, void* a, void* b, void* r,
                                                    std::uint8_t op) noexcept {
  return set_walks::set_algebra<StampedPartitioned<false>>(g, a, b, r, op);
}
Status hash_set_stamped_partitioned_set_algebra_sser(OperationGuard* g, void* a, void* b, void* r,
                                                     std::uint8_t op) noexcept {
  return set_walks::set_algebra<StampedPartitioned<true>>(g, a, b, r, op);
}
BoolResult hash_set_stamped_partitioned_is_subset_si(void* a, void* b) noexcept {
  return set_walks::is_subset<StampedPartitioned<false>>(a, b);
}
BoolResult hash_set_stamped_partitioned_is_subset_ser_sser(void* a, void* b) noexcept {
  return set_walks::is_subset<StampedPartitioned<false>>(a, b);
}
BoolResult hash_set_stamped_partitioned_isdisjoint_si(void* a, void* b) noexcept {
  return set_walks::isdisjoint<StampedPartitioned<false>>(a, b);
}
BoolResult hash_set_stamped_partitioned_isdisjoint_ser_sser(void* a, void* b) noexcept {
  return set_walks::isdisjoint<StampedPartitioned<false>>(a, b);
}

Status hash_set_monotonic_locked_set_algebra(OperationGuard* g, void* a, void* b, void* r,
                                             std::uint8_t op) noexcept {
  return set_walks::set_algebra<MonotonicLocked>(g, a, b, r, op);
}
BoolResult hash_set_monotonic_locked_is_subset(void* a, void* b) noexcept {
  return set_walks::is_subset<MonotonicLocked>(a, b);
}
BoolResult hash_set_monotonic_locked_isdisjoint(void* a, void* b) noexcept {
  return set_walks::isdisjoint<MonotonicLocked>(a, b);
}

Status hash_set_monotonic_partitioned_set_algebra(OperationGuard* g, void* a, void* b, void* r,
                                                  std::uint8_t op) noexcept {
  return set_walks::set_algebra<MonotonicPartitioned>(g, a, b, r, op);
}
BoolResult hash_set_monotonic_partitioned_is_subset(void* a, void* b) noexcept {
  return set_walks::is_subset<MonotonicPartitioned>(a, b);
}
BoolResult hash_set_monotonic_partitioned_isdisjoint(void* a, void* b) noexcept {
  return set_walks::isdisjoint<MonotonicPartitioned>(a, b);
}

}  // namespace vk
