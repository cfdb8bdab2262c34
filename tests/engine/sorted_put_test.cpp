// One-key puts (the put slot and its non-blocking form) of every SortedMap
// and SortedSet record, four levels by two sharings, against a model. A put
// finds the key and links a new node in one descent, and at the stamped
// levels decides from that descent whether it writes in place; these tests
// give it each situation that decision turns on: an empty store, a new key
// between and beside others, a present key, a key whose erase left an
// erase marker and an older version behind (a reader was open), and a
// reader open across the put. Every allocation a put makes fails in turn:
// 12 with the store unchanged, no stamp drawn and the caller still owning
// its key and value, or 0 with the put applied. Random puts and erases
// with readers coming and going keep the store equal to the model.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "tests/engine/sorted_family_store.h"

namespace vk {
namespace {

using namespace sorted_family;

class SortedPut : public testing::TestWithParam<Family> {
 protected:
  void SetUp() override { fake::reset_fake_host(); }
};

Model put_into(Model m, std::int64_t k, std::int64_t v, bool map) {
  if (map) {
    m[k] = v;
  } else {
    m.emplace(k, 0);
  }
  return m;
}

TEST_P(SortedPut, EveryFailedAllocationLeavesTheStoreAsItWas) {
  const Family f = GetParam();
  struct Case {
    const char* name;
    Items before;
    // Erased after `before`, with a reader open across the erase that is
    // closed again before the put.
    std::int64_t erased;
    bool reader_across_put;
    std::int64_t key;
  };
  const Case cases[] = {
      {"into an empty store", {}, -1, false, 7},
      {"a new key between others", run_of(0, 40, 2, 1), -1, false, 21},
      {"a new key after the last", run_of(0, 40, 2, 1), -1, false, 500},
      {"a present key", run_of(0, 40, 2, 1), -1, false, 20},
      {"a key erased while a reader was open", run_of(0, 40, 2, 1), 20, false, 20},
      {"a new key with a reader open", run_of(0, 40, 2, 1), -1, true, 21},
      {"a present key with a reader open", run_of(0, 40, 2, 1), -1, true, 20},
  };
  for (const Case& c : cases) {
    for (bool try_form : {false, true}) {
      if (try_form && f.ops().try_put == nullptr) continue;
      Status st = out_of_memory_heap_k;
      for (std::uint64_t n = 1; st != success_k; ++n) {
        SCOPED_TRACE(std::string(c.name) + (try_form ? " (try)" : "") + " n=" + std::to_string(n));
        ASSERT_LT(n, 40u);
        Store s(f);
        Model before = as_model(c.before, f.map);
        s.fill(before);
        if (c.erased >= 0) {
          void* old_reader = s.open_reader();
          ASSERT_TRUE(s.erase(c.erased));
          before.erase(c.erased);
          s.ops.txn_close(&s.guard, old_reader);
        }
        void* reader = c.reader_across_put ? s.open_reader() : nullptr;
        const std::uint64_t stamp = s.last_stamp();
        st = s.put(c.key, 900, try_form, n);
        if (st == success_k) {
          EXPECT_EQ(s.walk(), put_into(before, c.key, 900, f.map));
        } else {
          EXPECT_EQ(st, out_of_memory_heap_k);
          EXPECT_EQ(s.walk(), before);
          EXPECT_EQ(s.last_stamp(), stamp) << "a refused put publishes nothing";
          // The store takes the same put once memory is there.
          ASSERT_EQ(s.put(c.key, 901, try_form), success_k);
          EXPECT_EQ(s.walk(), put_into(before, c.key, 901, f.map));
        }
        if (reader != nullptr) {
          if (f.level != 0) {
            EXPECT_EQ(s.txn_walk(reader), before) << "the reader's snapshot";
          }
          s.ops.txn_close(&s.guard, reader);
        }
      }
    }
  }
}

TEST_P(SortedPut, RandomPutsAndErasesWithReadersMatchAModel) {
  const Family f = GetParam();
  std::mt19937_64 rng(44);
  Store s(f);
  Model model;
  void* reader = nullptr;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::int64_t k = static_cast<std::int64_t>(rng() % 400);
    const unsigned what = static_cast<unsigned>(rng() % 10);
    if (what < 6) {
      const std::int64_t v = static_cast<std::int64_t>(rng() % 1000);
      ASSERT_EQ(s.put(k, v, (rng() & 1) != 0 && s.ops.try_put != nullptr), success_k);
      model = put_into(model, k, v, f.map);
    } else if (what < 9) {
      ASSERT_EQ(s.erase(k), model.erase(k) == 1);
    } else if (reader == nullptr) {
      // Readers come and go, so writes meet runs of several versions and
      // erase markers as well as keys of one node.
      reader = s.open_reader();
    } else {
      s.ops.txn_close(&s.guard, reader);
      reader = nullptr;
    }
    if (step % 500 == 499) {
      ASSERT_EQ(s.walk(), model);
    }
  }
  if (reader != nullptr) s.ops.txn_close(&s.guard, reader);
  EXPECT_EQ(s.walk(), model);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, SortedPut, testing::ValuesIn(families()), family_name);

}  // namespace
}  // namespace vk
