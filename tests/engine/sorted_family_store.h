// One store of each SortedMap and SortedSet family (four levels by two
// sharings) behind its ops record, with a model to check it against: the
// fixture of the tests that write sorted stores through their slots (batches,
// one-key puts). Keys are heap strings numbered i (ord_key), so ASan sees any
// key a write moves twice or leaks.
#ifndef VELLUMKEEP_TESTS_ENGINE_SORTED_FAMILY_STORE_H
#define VELLUMKEEP_TESTS_ENGINE_SORTED_FAMILY_STORE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/commit_clock.h"
#include "engine/common/memory.h"
#include "engine/common/ops_record.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "tests/engine/fake_host.h"
#include "tests/engine/ordered_test_keys.h"

namespace vk::sorted_family {

using test::ord_key;
using test::ord_key_number;
using test::ord_value;
using test::ord_value_number;

using Model = std::map<std::int64_t, std::int64_t>;
using Items = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct Family {
  bool map;
  int level;  // 0 monotonic_atomic_view (read_committed when partitioned) to 3
  bool partitioned;

  const OpsRecord& ops() const { return *choose_ops_record(map ? kind_sorted_map : kind_sorted_set, level, partitioned); }
};

inline std::vector<Family> families() {
  std::vector<Family> out;
  for (bool map : {false, true}) {
    for (int level = 0; level < 4; ++level) {
      for (bool partitioned : {false, true}) out.push_back({map, level, partitioned});
    }
  }
  return out;
}

inline std::string family_name(const testing::TestParamInfo<Family>& info) {
  static const char* levels[] = {"monotonic", "snapshot", "serializable", "strict"};
  const Family& f = info.param;
  return std::string(f.map ? "map_" : "set_") + levels[f.level] + (f.partitioned ? "_partitioned" : "_locked");
}

// One store of the family, str keys (heap strings numbered i); sets keep
// value 0 in the model.
struct Store {
  Family f;
  const OpsRecord& ops;
  OperationGuard guard;
  void* h;

  explicit Store(Family family) : f(family), ops(family.ops()), h(ops.create(&key_layouts[0]).handle) {}
  ~Store() { ops.destroy(&guard, h); }

  void fill(const Model& m) {
    for (auto [k, v] : m) {
      Key key = ord_key(k);
      Value value = ord_value(v);
      ASSERT_EQ(ops.put(&guard, h, key, f.map ? &value : nullptr), success_k);
      destroy_key(key);
      destroy_value(value);
    }
  }

  // The elements as the caller passes them, destroyed after the call; on a
  // refusal every one of them must still be what it was. fail_at: the
  // batch's own allocation that fails (0: none).
  Status batch(const Items& items, std::uint64_t fail_at = 0) {
    std::vector<KeyValuePair> pairs;
    std::vector<Key> keys;
    for (auto [k, v] : items) {
      if (f.map) {
        pairs.push_back({ord_key(k), ord_value(v)});
      } else {
        keys.push_back(ord_key(k));
      }
    }
    fail_allocation_after(fail_at);
    const Status st = f.map ? ops.put_batch(&guard, h, pairs.data(), pairs.size())
                            : ops.add_batch(&guard, h, keys.data(), keys.size());
    fail_allocation_after(0);
    if (st != success_k) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (f.map) {
          EXPECT_EQ(ord_key_number(pairs[i].key), items[i].first) << "a refused batch leaves the caller its elements";
          EXPECT_EQ(ord_value_number(pairs[i].value), items[i].second);
        } else {
          EXPECT_EQ(ord_key_number(keys[i]), items[i].first) << "a refused batch leaves the caller its elements";
        }
      }
    }
    for (KeyValuePair& p : pairs) destroy_pair(p);
    for (Key& k : keys) destroy_key(k);
    return st;
  }

  // One key through the put slot, or with try_form its non-blocking form
  // (which a lone thread is never refused), the key and value as a caller
  // passes them; on a refusal both must still be what they were. fail_at:
  // the put's own allocation that fails (0: none).
  Status put(std::int64_t k, std::int64_t v, bool try_form = false, std::uint64_t fail_at = 0) {
    Key key = ord_key(k);
    Value value = ord_value(v);
    const auto slot = try_form ? ops.try_put : ops.put;
    fail_allocation_after(fail_at);
    const Status st = slot(&guard, h, key, f.map ? &value : nullptr);
    fail_allocation_after(0);
    if (st != success_k) {
      EXPECT_EQ(ord_key_number(key), k) << "a refused put leaves the caller its key";
      if (f.map) {
        EXPECT_EQ(ord_value_number(value), v) << "and its value";
      }
    }
    destroy_key(key);
    destroy_value(value);
    return st;
  }

  // The store's erase of one key: whether it was there.
  bool erase(std::int64_t k) {
    Key key = ord_key(k);
    ValueResult r = ops.erase(&guard, h, key);
    destroy_key(key);
    const bool found = r.status == success_k;
    EXPECT_TRUE(found || r.status == key_not_found_k) << r.status;
    destroy_value_result(r);
    return found;
  }

  // A participant that has read the whole store, so that at the stamped
  // levels it keeps a reader registered until txn_close.
  void* open_reader() {
    void* p = ops.txn_open(h).handle;
    EXPECT_NE(p, nullptr);
    if (p != nullptr) (void)txn_walk(p);
    return p;
  }

  Model walk() {
    Model out;
    const HandleResult c = ops.cursor_open(h, nullptr, nullptr);
    EXPECT_EQ(c.status, success_k);
    for (;;) {
      Key k = default_construct_key();
      Value v = default_construct_value();
      const BoolResult r = ops.cursor_next(c.handle, &k, f.map ? &v : nullptr);
      if (r.status != success_k || r.flag != 0) break;
      out[ord_key_number(k)] = f.map ? ord_value_number(v) : 0;
      destroy_key(k);
      destroy_value(v);
    }
    ops.cursor_close(&guard, c.handle);
    EXPECT_EQ(ops.size(h), out.size());
    return out;
  }

  // What a participant reads of the whole store (its snapshot at the
  // stamped levels).
  Model txn_walk(void* p) {
    PairList got;
    EXPECT_EQ(ops.txn_scan(&guard, p, nullptr, nullptr, -1, &got), success_k);
    Model out;
    for (std::uint64_t i = 0; i < got.size; ++i) {
      out[ord_key_number(got.data[i].key)] = f.map ? ord_value_number(got.data[i].value) : 0;
    }
    pair_list_destroy(got);
    return out;
  }

  // The commit stamps drawn so far, or nothing at the monotonic levels.
  std::uint64_t last_stamp() const {
    if (f.level == 0) return 0;
    if (!f.partitioned) return read_last_stamp(*static_cast<LockedStampedTreeSetStore*>(h)->tree.clock);
    return read_last_stamp(static_cast<PartitionedStampedTreeSetStore*>(h)->shared_clock);
  }
};

inline Model applied(Model m, const Items& items, bool map) {
  for (auto [k, v] : items) {
    if (map) {
      m[k] = v;
    } else {
      m.emplace(k, 0);
    }
  }
  return m;
}

inline Model as_model(const Items& items, bool map) { return applied(Model{}, items, map); }

// n keys from `first` on, every `step`-th, value = key + offset.
inline Items run_of(std::int64_t first, std::int64_t n, std::int64_t step, std::int64_t offset) {
  Items out;
  for (std::int64_t i = 0; i < n; ++i) out.emplace_back(first + i * step, first + i * step + offset);
  return out;
}

}  // namespace vk::sorted_family

#endif
