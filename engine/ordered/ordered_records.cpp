/*
 * Defines the operation records of the sorted set and sorted map stores, one constant OpsRecord
 * for each pairing of isolation, sharing and kind, each made of named slots. Only the two
 * monotonic_atomic_view records of a locked store fill their operation slots, using functions from
 * the monotonic locked store and the shared locked scan, removal and range-erase headers. Every
 * other record carries only its isolation, sharing and kind_word labels and leaves each remaining
 * slot at its default. The set and map records differ only in the slots a map's values need.
 */
#include "engine/ordered/ordered_records.h"

#include "engine/ordered/locked_ordered_removals.h"
#include "engine/ordered/locked_ordered_scans.h"
#include "engine/ordered/locked_ordered_txn_range_erase.h"
#include "engine/ordered/monotonic_locked_ordered_store.h"

namespace vk {

// Slots are listed in the order OpsRecord declares them, as C++ designated initializers require,
// so a new slot must go where the record declares it or this will not compile. A set has no get,
// put_batch, setdefault, traverse or txn_get slot and takes add_batch instead of put_batch. The
// size slot and the cursor's open and close slots are the same functions the map record names,
// while cursor_next is the set's own.
const OpsRecord sorted_set_monotonic_locked_ops = {
    .isolation = "monotonic_atomic_view",
    .sharing = "locked",
    .kind_word = kind_sorted_set,
    .create = sorted_set_monotonic_locked_create,
    .destroy = sorted_set_monotonic_locked_destroy,
    .size = sorted_monotonic_locked_size,
    .clear = sorted_set_monotonic_locked_clear,
    .contains = sorted_set_monotonic_locked_contains,
    .put = sorted_set_monotonic_locked_put,
    .add_batch = sorted_set_monotonic_locked_add_batch,
    .erase = sorted_set_monotonic_locked_erase,
    .pop_min = sorted_set_monotonic_locked_pop_min,
    .cursor_open = sorted_locked_cursor_open,
    .cursor_close = sorted_locked_cursor_close,
    .cursor_next = sorted_set_monotonic_locked_cursor_next,
    .scan = sorted_set_monotonic_locked_scan,
    .erase_range = sorted_set_monotonic_locked_erase_range,
    .txn_open = sorted_set_monotonic_locked_txn_open,
    .txn_close = sorted_set_monotonic_locked_txn_close,
    .txn_contains = sorted_set_monotonic_locked_txn_contains,
    .txn_put = sorted_set_monotonic_locked_txn_put,
    .txn_erase = sorted_set_monotonic_locked_txn_erase,
    .txn_watch = sorted_set_monotonic_locked_txn_watch,
    .txn_scan = sorted_set_monotonic_locked_txn_scan,
    .txn_erase_range = sorted_set_monotonic_locked_txn_erase_range,
    .txn_stage = sorted_set_monotonic_locked_txn_stage,
    .txn_commit = sorted_set_monotonic_locked_txn_commit,
    .txn_validate = sorted_set_monotonic_locked_txn_validate,
    .txn_publish = sorted_set_monotonic_locked_txn_publish,
    .txn_unstage = sorted_set_monotonic_locked_txn_unstage,
    .txn_reset = sorted_set_monotonic_locked_txn_reset,
    .txn_release = sorted_set_monotonic_locked_txn_release,
};
// From here on, each record names only its isolation, sharing and kind_word, and its operation
// slots keep their defaults. Snapshot, serializable and strict_serializable each appear with both
// sharings and both kinds, while read_committed appears only with partitioned sharing.
const OpsRecord sorted_set_snapshot_partitioned_ops = {.isolation = "snapshot", .sharing = "partitioned", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_serializable_partitioned_ops = {.isolation = "serializable", .sharing = "partitioned", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_strict_serializable_locked_ops = {.isolation = "strict_serializable", .sharing = "locked", .kind_word = kind_sorted_set};
const OpsRecord sorted_set_snapshot_locked_ops = {.isolation = "snapshot", .sharing = "locked", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_snapshot_partitioned_ops = {.isolation = "snapshot", .sharing = "partitioned", .kind_word = kind_sorted_map};
const OpsRecord sorted_map_strict_serializable_locked_ops = {.isolation = "strict_serializable", .sharing = "locked", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_serializable_locked_ops = {.isolation = "serializable", .sharing = "locked", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_strict_serializable_partitioned_ops = {.isolation = "strict_serializable", .sharing = "partitioned", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_read_committed_partitioned_ops = {.isolation = "read_committed", .sharing = "partitioned", .kind_word = kind_sorted_set};
// Beyond the set's slots, the map adds get and txn_get, setdefault, put_batch in place of
// add_batch, and a traverse slot that the set record leaves unset. Each transaction slot from
// txn_open to txn_release names the map's counterpart of the set's function, in the same order.
const OpsRecord sorted_map_monotonic_locked_ops = {
    .isolation = "monotonic_atomic_view",
    .sharing = "locked",
    .kind_word = kind_sorted_map,
    .create = sorted_map_monotonic_locked_create,
    .destroy = sorted_map_monotonic_locked_destroy,
    .size = sorted_monotonic_locked_size,
    .clear = sorted_map_monotonic_locked_clear,
    .contains = sorted_map_monotonic_locked_contains,
    .get = sorted_map_monotonic_locked_get,
    .put = sorted_map_monotonic_locked_put,
    .put_batch = sorted_map_monotonic_locked_put_batch,
    .erase = sorted_map_monotonic_locked_erase,
    .pop_min = sorted_map_monotonic_locked_pop_min,
    .cursor_open = sorted_locked_cursor_open,
    .cursor_close = sorted_locked_cursor_close,
    .cursor_next = sorted_map_monotonic_locked_cursor_next,
    .setdefault = sorted_map_monotonic_locked_setdefault,
    .scan = sorted_map_monotonic_locked_scan,
    .erase_range = sorted_map_monotonic_locked_erase_range,
    .traverse = sorted_map_monotonic_locked_traverse,
    .txn_open = sorted_map_monotonic_locked_txn_open,
    .txn_close = sorted_map_monotonic_locked_txn_close,
    .txn_contains = sorted_map_monotonic_locked_txn_contains,
    .txn_get = sorted_map_monotonic_locked_txn_get,
    .txn_put = sorted_map_monotonic_locked_txn_put,
    .txn_erase = sorted_map_monotonic_locked_txn_erase,
    .txn_watch = sorted_map_monotonic_locked_txn_watch,
    .txn_scan = sorted_map_monotonic_locked_txn_scan,
    .txn_erase_range = sorted_map_monotonic_locked_txn_erase_range,
    .txn_stage = sorted_map_monotonic_locked_txn_stage,
    .txn_commit = sorted_map_monotonic_locked_txn_commit,
    .txn_validate = sorted_map_monotonic_locked_txn_validate,
    .txn_publish = sorted_map_monotonic_locked_txn_publish,
    .txn_unstage = sorted_map_monotonic_locked_txn_unstage,
    .txn_reset = sorted_map_monotonic_locked_txn_reset,
    .txn_release = sorted_map_monotonic_locked_txn_release,
};
// These records, like those before the map's monotonic one, fill only their labels. A record for a
// new pairing added here must name a kind_word matching its sorted_set or sorted_map prefix.
const OpsRecord sorted_set_strict_serializable_partitioned_ops = {.isolation = "strict_serializable", .sharing = "partitioned", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_read_committed_partitioned_ops = {.isolation = "read_committed", .sharing = "partitioned", .kind_word = kind_sorted_map};
const OpsRecord sorted_map_serializable_locked_ops = {.isolation = "serializable", .sharing = "locked", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_serializable_partitioned_ops = {.isolation = "serializable", .sharing = "partitioned", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_snapshot_locked_ops = {.isolation = "snapshot", .sharing = "locked", .kind_word = kind_sorted_map};

}  // namespace vk
