/*
 * Defines one constant OpsRecord per combination of isolation level, sharing mode and set or map
 * kind, each naming its isolation and sharing as strings. Only the two 'monotonic_atomic_view'
 * locked records fill in operation entries, all pointing at functions from
 * monotonic_locked_store.h; every other record names no operation, so its remaining members keep
 * their default member values. Designated initializers must follow OpsRecord's member order, so a
 * new entry goes in its declared position, not at the end.
 */
#include "engine/hash/hash_records.h"

#include "engine/hash/monotonic_locked_store.h"

namespace vk {

// Records like this one carry only their isolation, sharing and kind word.
const OpsRecord hash_set_snapshot_partitioned_ops = {.isolation = "snapshot", .sharing = "partitioned", .kind_word = kind_hash_set};
const OpsRecord hash_map_snapshot_partitioned_ops = {.isolation = "snapshot", .sharing = "partitioned", .kind_word = kind_hash_map};
const OpsRecord hash_set_serializable_locked_ops = {.isolation = "serializable", .sharing = "locked", .kind_word = kind_hash_set};
const OpsRecord hash_map_snapshot_locked_ops = {.isolation = "snapshot", .sharing = "locked", .kind_word = kind_hash_map};
const OpsRecord hash_map_serializable_locked_ops = {.isolation = "serializable", .sharing = "locked", .kind_word = kind_hash_map};
const OpsRecord hash_map_read_committed_partitioned_ops = {.isolation = "read_committed", .sharing = "partitioned", .kind_word = kind_hash_map};
const OpsRecord hash_map_strict_serializable_locked_ops = {.isolation = "strict_serializable", .sharing = "locked", .kind_word = kind_hash_map};
const OpsRecord hash_set_strict_serializable_locked_ops = {.isolation = "strict_serializable", .sharing = "locked", .kind_word = kind_hash_set};
// The set record has add_batch but no get, put_batch, setdefault, traverse, try_get or
// try_setdefault entry, since a set stores no values. Its plain, txn_ and try_ operations all come
// from the hash_set_monotonic_locked_ functions.
const OpsRecord hash_set_monotonic_locked_ops = {
    .isolation = "monotonic_atomic_view",
    .sharing = "locked",
    .kind_word = kind_hash_set,
    .create = hash_set_monotonic_locked_create,
    .destroy = hash_set_monotonic_locked_destroy,
    .size = hash_set_monotonic_locked_size,
    .clear = hash_set_monotonic_locked_clear,
    .contains = hash_set_monotonic_locked_contains,
    .put = hash_set_monotonic_locked_put,
    .add_batch = hash_set_monotonic_locked_add_batch,
    .erase = hash_set_monotonic_locked_erase,
    .txn_open = hash_set_monotonic_locked_txn_open,
    .txn_close = hash_set_monotonic_locked_txn_close,
    .txn_contains = hash_set_monotonic_locked_txn_contains,
    .txn_put = hash_set_monotonic_locked_txn_put,
    .txn_erase = hash_set_monotonic_locked_txn_erase,
    .txn_watch = hash_set_monotonic_locked_txn_watch,
    .try_size = hash_set_monotonic_locked_try_size,
    .try_contains = hash_set_monotonic_locked_try_contains,
    .try_put = hash_set_monotonic_locked_try_put,
    .try_erase = hash_set_monotonic_locked_try_erase,
};
const OpsRecord hash_set_strict_serializable_partitioned_ops = {.isolation = "strict_serializable", .sharing = "partitioned", .kind_word = kind_hash_set};
const OpsRecord hash_set_serializable_partitioned_ops = {.isolation = "serializable", .sharing = "partitioned", .kind_word = kind_hash_set};
const OpsRecord hash_set_snapshot_locked_ops = {.isolation = "snapshot", .sharing = "locked", .kind_word = kind_hash_set};
// The map record adds get, put_batch, setdefault and traverse and their txn_ and try_ forms where
// they exist, but has no add_batch; every entry comes from the hash_map_monotonic_locked_
// functions.
const OpsRecord hash_map_monotonic_locked_ops = {
    .isolation = "monotonic_atomic_view",
    .sharing = "locked",
    .kind_word = kind_hash_map,
    .create = hash_map_monotonic_locked_create,
    .destroy = hash_map_monotonic_locked_destroy,
    .size = hash_map_monotonic_locked_size,
    .clear = hash_map_monotonic_locked_clear,
    .contains = hash_map_monotonic_locked_contains,
    .get = hash_map_monotonic_locked_get,
    .put = hash_map_monotonic_locked_put,
    .put_batch = hash_map_monotonic_locked_put_batch,
    .erase = hash_map_monotonic_locked_erase,
    .setdefault = hash_map_monotonic_locked_setdefault,
    .traverse = hash_map_monotonic_locked_traverse,
    .txn_open = hash_map_monotonic_locked_txn_open,
    .txn_close = hash_map_monotonic_locked_txn_close,
    .txn_contains = hash_map_monotonic_locked_txn_contains,
    .txn_get = hash_map_monotonic_locked_txn_get,
    .txn_put = hash_map_monotonic_locked_txn_put,
    .txn_erase = hash_map_monotonic_locked_txn_erase,
    .txn_watch = hash_map_monotonic_locked_txn_watch,
    .try_size = hash_map_monotonic_locked_try_size,
    .try_contains = hash_map_monotonic_locked_try_contains,
    .try_get = hash_map_monotonic_locked_try_get,
    .try_put = hash_map_monotonic_locked_try_put,
    .try_erase = hash_map_monotonic_locked_try_erase,
    .try_setdefault = hash_map_monotonic_locked_try_setdefault,
};
const OpsRecord hash_map_serializable_partitioned_ops = {.isolation = "serializable", .sharing = "partitioned", .kind_word = kind_hash_map};
const OpsRecord hash_map_strict_serializable_partitioned_ops = {.isolation = "strict_serializable", .sharing = "partitioned", .kind_word = kind_hash_map};
// The records appear in no particular order.
const OpsRecord hash_set_read_committed_partitioned_ops = {.isolation = "read_committed", .sharing = "partitioned", .kind_word = kind_hash_set};

}  // namespace vk
