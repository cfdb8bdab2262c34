// The operations tables: the stored order of the 32 records, the record each
// asked combination gets, the slot layout, and that no record fills a slot
// its kind does not offer (holds whatever the engines fill later).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "engine/common/ops_record.h"

namespace vk {
namespace {

// One expected record identity; the names are compared as text with strcmp or EXPECT_STREQ, so
// only their contents must match the records' strings, not their addresses.
struct Identity {
  std::uint64_t kind_word;
  const char* isolation;
  const char* sharing;
};

constexpr const char* mav = "monotonic_atomic_view";
constexpr const char* rc = "read_committed";
constexpr const char* si = "snapshot";
constexpr const char* ser = "serializable";
constexpr const char* strict = "strict_serializable";
constexpr const char* locked = "locked";
constexpr const char* part = "partitioned";

// The expected identity of ops_records[i] at each index i. Indices 0 to 15 hold the two hash kinds
// and 16 to 31 the two sorted kinds, eight per kind: snapshot, serializable and
// strict_serializable in both sharings, monotonic_atomic_view only locked and read_committed only
// partitioned.
const Identity stored_order[ops_record_count] = {
    {kind_hash_set, si, part},       {kind_hash_map, si, part},
    {kind_hash_set, ser, locked},    {kind_hash_map, si, locked},
    {kind_hash_map, ser, locked},    {kind_hash_map, rc, part},
    {kind_hash_map, strict, locked}, {kind_hash_set, strict, locked},
    {kind_hash_set, mav, locked},    {kind_hash_set, strict, part},
    {kind_hash_set, ser, part},      {kind_hash_set, si, locked},
    {kind_hash_map, mav, locked},    {kind_hash_map, ser, part},
    {kind_hash_map, strict, part},   {kind_hash_set, rc, part},
    {kind_sorted_set, mav, locked},  {kind_sorted_set, si, part},
    {kind_sorted_map, ser, part},    {kind_sorted_set, strict, locked},
    {kind_sorted_set, si, locked},   {kind_sorted_map, si, part},
    {kind_sorted_map, strict, locked}, {kind_sorted_set, ser, locked},
    {kind_sorted_map, strict, part}, {kind_sorted_set, rc, part},
    {kind_sorted_map, mav, locked},  {kind_sorted_set, strict, part},
    {kind_sorted_map, rc, part},     {kind_sorted_map, ser, locked},
    {kind_sorted_set, ser, part},    {kind_sorted_map, si, locked},
};

// The four kind words, whose values the first test pins as 0, 1, 256 and 257.
const std::uint64_t all_kinds[] = {kind_hash_set, kind_hash_map, kind_sorted_set,
                                   kind_sorted_map};

// Checks each record against stored_order and that all 32 triples differ: a duplicate would leave
// the set smaller than ops_record_count.
TEST(OpsRecords, StoredOrderCarriesEachVariantOnce) {
  EXPECT_EQ(kind_hash_set, 0u);
  EXPECT_EQ(kind_hash_map, 1u);
  EXPECT_EQ(kind_sorted_set, 256u);
  EXPECT_EQ(kind_sorted_map, 257u);
  // The tuple copies the isolation and sharing texts into std::string, so duplicates are found by
  // text and not by pointer.
  std::set<std::tuple<std::uint64_t, std::string, std::string>> seen;
  for (std::size_t i = 0; i < ops_record_count; ++i) {
    SCOPED_TRACE(i);
    const OpsRecord* r = ops_records[i];
    // ASSERT returns from the whole test, which keeps a null entry from being dereferenced below.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind_word, stored_order[i].kind_word);
    EXPECT_STREQ(r->isolation, stored_order[i].isolation);
    EXPECT_STREQ(r->sharing, stored_order[i].sharing);
    seen.emplace(r->kind_word, r->isolation, r->sharing);
  }
  EXPECT_EQ(seen.size(), ops_record_count);
}

// Asked level 0 delivers monotonic_atomic_view when locked but read_committed when partitioned;
// levels 1 to 3 deliver the same isolation under either sharing. The expected record is looked up
// in stored_order, so the test needs no hard-coded indices. For example, hash set, level 0,
// partitioned delivers read_committed partitioned, found at index 15.
TEST(OpsRecords, ChoiceMapsAskedIsolationAndSharingToTheDeliveringRecord) {
  const struct {
    int asked;
    bool partitioned;
    const char* delivered;
  } choices[] = {
      {0, false, mav}, {0, true, rc},     {1, false, si},     {1, true, si},
      {2, false, ser}, {2, true, ser},    {3, false, strict}, {3, true, strict},
  };
  for (std::uint64_t kind : all_kinds) {
    for (const auto& c : choices) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " asked " << c.asked
                                        << (c.partitioned ? " partitioned" : " locked"));
      const char* sharing = c.partitioned ? part : locked;
      // The first test makes each identity unique, so this scan finds at most one match.
      const OpsRecord* expected = nullptr;
      for (std::size_t i = 0; i < ops_record_count; ++i) {
        const Identity& id = stored_order[i];
        if (id.kind_word == kind && std::strcmp(id.isolation, c.delivered) == 0 &&
            std::strcmp(id.sharing, sharing) == 0) {
          expected = ops_records[i];
        }
      }
      // A null here means the choices table names a combination that no stored record has.
      ASSERT_NE(expected, nullptr);
      EXPECT_EQ(choose_ops_record(kind, c.asked, c.partitioned), expected);
    }
    // Levels outside 0 to 3 give no record, checked at -1 locked and at 4 partitioned.
    EXPECT_EQ(choose_ops_record(kind, -1, false), nullptr);
    EXPECT_EQ(choose_ops_record(kind, 4, true), nullptr);
  }
  // 2 is none of the four kind words 0, 1, 256 and 257.
  EXPECT_EQ(choose_ops_record(2, 1, false), nullptr);  // no such kind
}

// The slots sit in table order right after the identity fields, and
// slot_filled reads the slot it names: filling the i-th pointer alone makes
// exactly slot i filled.
TEST(OpsRecords, SlotsAreLaidOutInTableOrder) {
  // Byte offset of the first slot. Every slot is one function pointer wide, so slot i starts at
  // first + i * sizeof(void (*)()).
  constexpr std::size_t first = offsetof(OpsRecord, create);
  // The seven non-blocking forms follow the named slots, then the
  // collector's clear of a store and its walks of a participant and of a
  // cursor, then the renewal of a snapshot and the idle drain.
  EXPECT_EQ(sizeof(OpsRecord), first + (slot_count + 12) * sizeof(void (*)()));
  EXPECT_EQ(offsetof(OpsRecord, try_size), first + slot_count * sizeof(void (*)()));
  EXPECT_EQ(offsetof(OpsRecord, collector_clear), first + (slot_count + 7) * sizeof(void (*)()));
  EXPECT_EQ(offsetof(OpsRecord, txn_traverse), first + (slot_count + 8) * sizeof(void (*)()));
  EXPECT_EQ(offsetof(OpsRecord, cursor_traverse), first + (slot_count + 9) * sizeof(void (*)()));
  EXPECT_EQ(offsetof(OpsRecord, txn_renew_snapshot), first + (slot_count + 10) * sizeof(void (*)()));
  EXPECT_EQ(offsetof(OpsRecord, drain_reclaims), first + (slot_count + 11) * sizeof(void (*)()));
  // txn_reset and txn_release are placed through their Slot values, so the Slot enum and the field
  // order must agree.
  EXPECT_EQ(offsetof(OpsRecord, txn_reset), first + slot_txn_reset * sizeof(void (*)()));
  EXPECT_EQ(offsetof(OpsRecord, txn_release), first + slot_txn_release * sizeof(void (*)()));
  // The try forms therefore begin right after the last named slot and cannot overlap one.
  EXPECT_EQ(slot_txn_release + 1, slot_count) << "the last named slot";
  for (int i = 0; i < slot_count; ++i) {
    // Value-initialised, so every pointer starts null and only the one pointer written below is
    // filled.
    OpsRecord r{};
    // A captureless lambda converts to a plain function pointer, which gives a non-null value
    // exactly one slot wide.
    void (*marker)() = [] {};
    // The raw write bypasses the field names, so slot_filled passes only if it maps each Slot to
    // the byte offset the table order gives it.
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + first + i * sizeof(marker), &marker,
                sizeof(marker));
    for (int j = 0; j < slot_count; ++j) {
      // For i = 2, only j = 2 may read as filled.
      EXPECT_EQ(slot_filled(r, static_cast<Slot>(j)), i == j) << "wrote " << i << " read " << j;
    }
  }
}

// Each list names the slots its kind never offers, and every other slot is offered. Hash sets lack
// get, the cursors and range scans, hash maps lack the set operations and cursors, and the sorted
// kinds lack only a few map-only or set-only slots.
TEST(OpsRecords, OfferedSlotsFollowKindAndSharing) {
  const struct {
    std::uint64_t kind;
    std::initializer_list<Slot> empty;
  } not_offered[] = {
      {kind_hash_set,
       {slot_get, slot_put_batch, slot_pop_min, slot_cursor_open, slot_cursor_close,
        slot_cursor_next, slot_setdefault, slot_scan, slot_erase_range, slot_traverse,
        slot_txn_get, slot_txn_scan, slot_txn_erase_range}},
      {kind_hash_map,
       {slot_add_batch, slot_pop_min, slot_set_algebra, slot_cursor_open, slot_cursor_close,
        slot_cursor_next, slot_is_subset, slot_isdisjoint, slot_scan, slot_erase_range,
        slot_txn_scan, slot_txn_erase_range}},
      {kind_sorted_set, {slot_get, slot_put_batch, slot_setdefault, slot_traverse, slot_txn_get}},
      {kind_sorted_map, {slot_add_batch, slot_set_algebra, slot_is_subset, slot_isdisjoint}},
  };
  for (const auto& k : not_offered) {
    for (bool partitioned : {false, true}) {
      for (int s = 0; s < slot_count; ++s) {
        const Slot slot = static_cast<Slot>(s);
        // A slot is offered when it is absent from the kind's list.
        bool expected = std::find(k.empty.begin(), k.empty.end(), slot) == k.empty.end();
        // Partitioned sharing also withdraws validate, publish and release for every kind: hash
        // map, partitioned, slot_txn_release gives false although the hash map list omits it.
        if (partitioned &&
            (slot == slot_txn_validate || slot == slot_txn_publish || slot == slot_txn_release)) {
          expected = false;
        }
        EXPECT_EQ(slot_offered(k.kind, partitioned, slot), expected)
            << "kind " << k.kind << (partitioned ? " partitioned" : " locked") << " slot " << s;
      }
    }
  }
}

// A filled slot must be offered for the record's kind and sharing. An offered slot left empty is
// allowed.
TEST(OpsRecords, NoRecordFillsASlotItsVariantDoesNotOffer) {
  for (std::size_t i = 0; i < ops_record_count; ++i) {
    const OpsRecord& r = *ops_records[i];
    // Any sharing name other than "partitioned" counts as locked here.
    const bool partitioned = std::strcmp(r.sharing, part) == 0;
    for (int s = 0; s < slot_count; ++s) {
      const Slot slot = static_cast<Slot>(s);
      if (slot_filled(r, slot)) {
        EXPECT_TRUE(slot_offered(r.kind_word, partitioned, slot))
            << "record " << i << " fills slot " << s;
      }
    }
  }
}

}  // namespace
}  // namespace vk
