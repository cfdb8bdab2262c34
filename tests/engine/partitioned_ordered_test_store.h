// A partitioned ordered store driven through its operations table, for the
// scan and cursor tests: the eight partitioned records (read_committed,
// snapshot, serializable, strict_serializable; set and map), keys and values
// numbered heap strings (ordered_test_keys.h), and helpers for keys of a
// chosen partition.
#ifndef VELLUMKEEP_TESTS_ENGINE_PARTITIONED_ORDERED_TEST_STORE_H
#define VELLUMKEEP_TESTS_ENGINE_PARTITIONED_ORDERED_TEST_STORE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/growable_array.h"
#include "engine/common/memory.h"
#include "engine/common/operation_guard.h"
#include "engine/common/ops_record.h"
#include "engine/common/partitions.h"
#include "tests/engine/ordered_test_keys.h"

namespace vk::test {

// One of the eight store records: map chooses the sorted map records over the set ones, and level
// indexes form_name's four names, so it must stay within 0..3.
struct PartitionedForm {
  bool map;
  int level;  // 0 read_committed, 1 snapshot, 2 serializable, 3 strict
};

// Sets come first, then maps, each at levels 0 to 3; the tests build a fresh PStore for every
// entry.
inline const PartitionedForm all_partitioned_forms[] = {{false, 0}, {false, 1}, {false, 2}, {false, 3},
                                                        {true, 0},  {true, 1},  {true, 2},  {true, 3}};

inline std::string form_name(const PartitionedForm& f) {
  static const char* names[] = {"read_committed", "snapshot", "serializable", "strict"};
  return std::string(f.map ? "map " : "set ") + names[f.level];
}

// The first i >= from whose key lives in partition p.
inline std::int64_t index_in_partition(unsigned p, std::int64_t from = 0) {
  // The loop has no upper bound. It ends only when some index from `from` upward routes to p, and
  // each probe key is freed before the next one is built.
  for (std::int64_t i = from;; ++i) {
    Key k = ord_key(i);
    const unsigned q = partition_of_key(k);
    destroy_key(k);
    if (q == p) return i;
  }
}

// Builds the numbered key for i, reads its partition, and frees the key before returning.
inline unsigned partition_of_index(std::int64_t i) {
  Key k = ord_key(i);
  const unsigned q = partition_of_key(k);
  destroy_key(k);
  return q;
}

using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;
using Model = std::map<std::int64_t, std::int64_t>;

// Entries of a model in [start, stop) (-1: open), at most limit (-1: all).
inline Entries model_window(const Model& m, std::int64_t start, std::int64_t stop, std::int64_t limit) {
  // The map iterates in ascending key order, so breaking on stop or limit keeps the least keys.
  // For keys {40,50,60} with start 45, stop -1 and limit 1, the result is {(50,v)}. With start 150
  // and stop 60, any key at or above 150 is also at or above 60, so the result is empty.
  Entries out;
  for (const auto& [k, v] : m) {
    if (start >= 0 && k < start) continue;
    if (stop >= 0 && k >= stop) break;
    // The limit is checked before each append, so limit 0 returns nothing.
    if (limit >= 0 && static_cast<std::int64_t>(out.size()) >= limit) break;
    out.emplace_back(k, v);
  }
  return out;
}

// Owns one store handle and its guard. On destruction it destroys the handle through the guard and
// then drains the guard; copying is deleted so that happens only once.
struct PStore {
  PartitionedForm form;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h = nullptr;

  explicit PStore(PartitionedForm f)
      : form(f), ops(*choose_ops_record(f.map ? kind_sorted_map : kind_sorted_set, f.level, true)) {
    // A failed create is only recorded as a test failure; h still takes the returned handle.
    const HandleResult r = ops.create(key_layout_for_kind(key_kind_str));
    EXPECT_EQ(r.status, success_k);
    h = r.handle;
  }
  ~PStore() {
    ops.destroy(&guard, h);
    drain_operation_guard(guard);
  }
  PStore(const PStore&) = delete;
  PStore& operator=(const PStore&) = delete;

  PartitionLocks& locks() { return *static_cast<PartitionLocks*>(h); }

  Status put(std::int64_t i, std::int64_t v = 0) {
    Key k = ord_key(i);
    Value val = ord_value(v);
    // A set gets no value pointer, but the value is still built so that it can be destroyed
    // unconditionally.
    const Status s = ops.put(&guard, h, k, form.map ? &val : nullptr);
    destroy_key(k);
    destroy_value(val);
    return s;
  }
  Status erase(std::int64_t i) {
    Key k = ord_key(i);
    ValueResult r = ops.erase(&guard, h, k);
    destroy_key(k);
    // Only a successful erase hands back the removed value, so only then is it destroyed.
    if (r.status == success_k) destroy_value(r.value);
    return r.status;
  }

  // Reads out without freeing it. A set gets value 0 so that it compares equal to models filled
  // with 0.
  static Entries entries_of(PairList& out, bool map) {
    Entries e;
    for (std::uint64_t i = 0; i < out.size; ++i) {
      e.emplace_back(ord_key_number(out.data[i].key), map ? ord_value_number(out.data[i].value) : 0);
    }
    return e;
  }

  // A scan (store-level, or through ph) of [start, stop) (-1: open); the
  // status and what it appended.
  std::pair<Status, Entries> scan(std::int64_t start, std::int64_t stop, std::int64_t limit = -1,
                                  void* ph = nullptr, std::uint64_t fail_at = 0) {
    // An open bound still builds key 0, so both keys can be destroyed unconditionally; the call
    // receives nullptr for that bound.
    Key a = ord_key(start < 0 ? 0 : start);
    Key b = ord_key(stop < 0 ? 0 : stop);
    PairList out;
    // Failure injection is armed just before the call and reset right after it, so building
    // entries and freeing the list allocate normally.
    if (fail_at != 0) fail_allocation_after(fail_at);
    const Status s = ph == nullptr
                         ? ops.scan(&guard, h, start < 0 ? nullptr : &a, stop < 0 ? nullptr : &b, limit, &out)
                         : ops.txn_scan(&guard, ph, start < 0 ? nullptr : &a, stop < 0 ? nullptr : &b, limit, &out);
    fail_allocation_after(0);
    Entries e = entries_of(out, form.map);
    pair_list_destroy(out);
    destroy_key(a);
    destroy_key(b);
    return {s, e};
  }

  // --- a participant ---
  void* open() {
    // A failed open is only recorded; its handle is still returned.
    const HandleResult r = ops.txn_open(h);
    EXPECT_EQ(r.status, success_k);
    return r.handle;
  }
  void close(void* ph) { ops.txn_close(&guard, ph); }
  Status txn_put(void* ph, std::int64_t i, std::int64_t v = 0) {
    Key k = ord_key(i);
    Value val = ord_value(v);
    const Status s = ops.txn_put(&guard, ph, k, form.map ? &val : nullptr);
    destroy_key(k);
    destroy_value(val);
    return s;
  }
  Status txn_erase(void* ph, std::int64_t i) {
    Key k = ord_key(i);
    const Status s = ops.txn_erase(&guard, ph, k);
    destroy_key(k);
    return s;
  }
  // These return the engine's status unchanged. The tests stage before commit, and unstage to
  // return to writing.
  Status stage(void* ph) { return ops.txn_stage(&guard, ph); }
  Status commit(void* ph) { return ops.txn_commit(&guard, ph); }
  Status unstage(void* ph) { return ops.txn_unstage(&guard, ph); }
};

}  // namespace vk::test

#endif
