/*
 * Answers three questions about the operations tables: whether one record fills a slot, whether a
 * kind of store with a given sharing offers a slot at all, and which record serves an asked
 * isolation level. slot_filled only tests the record's function pointer for that slot.
 * slot_offered checks per-kind lists of slots no variant of that kind has. choose_ops_record turns
 * the asked level into the level name delivered under the sharing, then scans ops_records for the
 * first record whose kind word, isolation and sharing strings all match.
 */
#include "engine/common/ops_record.h"

#include <cstring>

namespace vk {

bool slot_filled(const OpsRecord& r, Slot slot) noexcept {
  switch (slot) {
    case slot_create: return r.create != nullptr;
    case slot_destroy: return r.destroy != nullptr;
    case slot_size: return r.size != nullptr;
    case slot_clear: return r.clear != nullptr;
    case slot_contains: return r.contains != nullptr;
    case slot_get: return r.get != nullptr;
    case slot_put: return r.put != nullptr;
    case slot_put_batch: return r.put_batch != nullptr;
    case slot_add_batch: return r.add_batch != nullptr;
    case slot_erase: return r.erase != nullptr;
    case slot_pop_min: return r.pop_min != nullptr;
    case slot_set_algebra: return r.set_algebra != nullptr;
    case slot_cursor_open: return r.cursor_open != nullptr;
    case slot_cursor_close: return r.cursor_close != nullptr;
    case slot_cursor_next: return r.cursor_next != nullptr;
    case slot_is_subset: return r.is_subset != nullptr;
    case slot_isdisjoint: return r.isdisjoint != nullptr;
    case slot_setdefault: return r.setdefault != nullptr;
    case slot_scan: return r.scan != nullptr;
    case slot_erase_range: return r.erase_range != nullptr;
    case slot_traverse: return r.traverse != nullptr;
    case slot_txn_open: return r.txn_open != nullptr;
    case slot_txn_close: return r.txn_close != nullptr;
    case slot_txn_contains: return r.txn_contains != nullptr;
    case slot_txn_get: return r.txn_get != nullptr;
    case slot_txn_put: return r.txn_put != nullptr;
    case slot_txn_erase: return r.txn_erase != nullptr;
    case slot_txn_watch: return r.txn_watch != nullptr;
    case slot_txn_scan: return r.txn_scan != nullptr;
    case slot_txn_erase_range: return r.txn_erase_range != nullptr;
    case slot_txn_stage: return r.txn_stage != nullptr;
    case slot_txn_commit: return r.txn_commit != nullptr;
    case slot_txn_validate: return r.txn_validate != nullptr;
    case slot_txn_publish: return r.txn_publish != nullptr;
    case slot_txn_unstage: return r.txn_unstage != nullptr;
    case slot_txn_reset: return r.txn_reset != nullptr;
    case slot_txn_release: return r.txn_release != nullptr;
    // slot_count marks the end of the enum and names no slot; it, and any value outside the enum,
    // falls out of the switch and answers false.
    case slot_count: break;
  }
  return false;
}

namespace {

// Slots a kind never offers: sets have no values, so nothing that reads or writes one, and hash
// kinds have no order, so no pop_min, cursors, scans or range erases.
constexpr Slot hash_set_empty[] = {
    slot_get, slot_put_batch, slot_pop_min, slot_cursor_open, slot_cursor_close,
    slot_cursor_next, slot_setdefault, slot_scan, slot_erase_range, slot_traverse,
    slot_txn_get, slot_txn_scan, slot_txn_erase_range};
constexpr Slot hash_map_empty[] = {
    slot_add_batch, slot_pop_min, slot_set_algebra, slot_cursor_open,
    slot_cursor_close, slot_cursor_next, slot_is_subset, slot_isdisjoint,
    slot_scan, slot_erase_range, slot_txn_scan, slot_txn_erase_range};
constexpr Slot sorted_set_empty[] = {slot_get, slot_put_batch, slot_setdefault,
                                     slot_traverse, slot_txn_get};
constexpr Slot sorted_map_empty[] = {slot_add_batch, slot_set_algebra,
                                     slot_is_subset, slot_isdisjoint};

// Linear scan; the lists hold at most thirteen entries.
template <std::size_t N>
bool listed(const Slot (&slots)[N], Slot slot) noexcept {
  for (Slot s : slots) {
    if (s == slot) return true;
  }
  return false;
}

}  // namespace

bool slot_offered(std::uint64_t kind_word, bool partitioned, Slot slot) noexcept {
  // These three make up the group commit, which only 'locked' stores take part in, so a
  // partitioned store never offers them, whatever its kind.
  if (partitioned &&
      (slot == slot_txn_validate || slot == slot_txn_publish || slot == slot_txn_release)) {
    return false;
  }
  switch (kind_word) {
    case kind_hash_set: return !listed(hash_set_empty, slot);
    case kind_hash_map: return !listed(hash_map_empty, slot);
    case kind_sorted_set: return !listed(sorted_set_empty, slot);
    case kind_sorted_map: return !listed(sorted_map_empty, slot);
    // A kind word outside the four known kinds offers nothing.
    default: return false;
  }
}

const OpsRecord* choose_ops_record(std::uint64_t kind_word, int asked_isolation,
                                   bool partitioned) noexcept {
  // Row 0 is for 'locked' stores, row 1 for partitioned ones. They differ only at level 0: asked 0
  // with partitioned true reads delivered[1][0], "read_committed".
  static const char* const delivered[2][4] = {
      {"monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"},
      {"read_committed", "snapshot", "serializable", "strict_serializable"},
  };
  // Checked before indexing, so -1 or 4 answers null instead of reading outside the table.
  if (asked_isolation < 0 || asked_isolation > 3) return nullptr;
  const char* isolation = delivered[partitioned ? 1 : 0][asked_isolation];
  const char* sharing = partitioned ? "partitioned" : "locked";
  // Compares the name strings by content, not by pointer, so a record only needs equal text. The
  // first match in stored order wins.
  for (const OpsRecord* r : ops_records) {
    if (r->kind_word == kind_word && std::strcmp(r->isolation, isolation) == 0 &&
        std::strcmp(r->sharing, sharing) == 0) {
      return r;
    }
  }
  // Also reached for an unknown kind word, or when no record has the delivered name.
  return nullptr;
}

}  // namespace vk
