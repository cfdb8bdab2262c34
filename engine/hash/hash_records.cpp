#include "engine/hash/hash_records.h"

namespace vk {

const OpsRecord hash_set_snapshot_partitioned_ops = {.isolation = "snapshot", .sharing = "partitioned", .kind_word = kind_hash_set};
const OpsRecord hash_map_snapshot_partitioned_ops = {.isolation = "snapshot", .sharing = "partitioned", .kind_word = kind_hash_map};
const OpsRecord hash_set_serializable_locked_ops = {.isolation = "serializable", .sharing = "locked", .kind_word = kind_hash_set};
const OpsRecord hash_map_snapshot_locked_ops = {.isolation = "snapshot", .sharing = "locked", .kind_word = kind_hash_map};
const OpsRecord hash_map_serializable_locked_ops = {.isolation = "serializable", .sharing = "locked", .kind_word = kind_hash_map};
const OpsRecord hash_map_read_committed_partitioned_ops = {.isolation = "read_committed", .sharing = "partitioned", .kind_word = kind_hash_map};
const OpsRecord hash_map_strict_serializable_locked_ops = {.isolation = "strict_serializable", .sharing = "locked", .kind_word = kind_hash_map};
const OpsRecord hash_set_strict_serializable_locked_ops = {.isolation = "strict_serializable", .sharing = "locked", .kind_word = kind_hash_set};
const OpsRecord hash_set_monotonic_locked_ops = {.isolation = "monotonic_atomic_view", .sharing = "locked", .kind_word = kind_hash_set};
const OpsRecord hash_set_strict_serializable_partitioned_ops = {.isolation = "strict_serializable", .sharing = "partitioned", .kind_word = kind_hash_set};
const OpsRecord hash_set_serializable_partitioned_ops = {.isolation = "serializable", .sharing = "partitioned", .kind_word = kind_hash_set};
const OpsRecord hash_set_snapshot_locked_ops = {.isolation = "snapshot", .sharing = "locked", .kind_word = kind_hash_set};
const OpsRecord hash_map_monotonic_locked_ops = {.isolation = "monotonic_atomic_view", .sharing = "locked", .kind_word = kind_hash_map};
const OpsRecord hash_map_serializable_partitioned_ops = {.isolation = "serializable", .sharing = "partitioned", .kind_word = kind_hash_map};
const OpsRecord hash_map_strict_serializable_partitioned_ops = {.isolation = "strict_serializable", .sharing = "partitioned", .kind_word = kind_hash_map};
const OpsRecord hash_set_read_committed_partitioned_ops = {.isolation = "read_committed", .sharing = "partitioned", .kind_word = kind_hash_set};

}  // namespace vk
