#include "engine/ordered/ordered_records.h"

namespace vk {

const OpsRecord sorted_set_monotonic_locked_ops = {.isolation = "monotonic_atomic_view", .sharing = "locked", .kind_word = kind_sorted_set};
const OpsRecord sorted_set_snapshot_partitioned_ops = {.isolation = "snapshot", .sharing = "partitioned", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_serializable_partitioned_ops = {.isolation = "serializable", .sharing = "partitioned", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_strict_serializable_locked_ops = {.isolation = "strict_serializable", .sharing = "locked", .kind_word = kind_sorted_set};
const OpsRecord sorted_set_snapshot_locked_ops = {.isolation = "snapshot", .sharing = "locked", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_snapshot_partitioned_ops = {.isolation = "snapshot", .sharing = "partitioned", .kind_word = kind_sorted_map};
const OpsRecord sorted_map_strict_serializable_locked_ops = {.isolation = "strict_serializable", .sharing = "locked", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_serializable_locked_ops = {.isolation = "serializable", .sharing = "locked", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_strict_serializable_partitioned_ops = {.isolation = "strict_serializable", .sharing = "partitioned", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_read_committed_partitioned_ops = {.isolation = "read_committed", .sharing = "partitioned", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_monotonic_locked_ops = {.isolation = "monotonic_atomic_view", .sharing = "locked", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_strict_serializable_partitioned_ops = {.isolation = "strict_serializable", .sharing = "partitioned", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_read_committed_partitioned_ops = {.isolation = "read_committed", .sharing = "partitioned", .kind_word = kind_sorted_map};
const OpsRecord sorted_map_serializable_locked_ops = {.isolation = "serializable", .sharing = "locked", .kind_word = kind_sorted_map};
const OpsRecord sorted_set_serializable_partitioned_ops = {.isolation = "serializable", .sharing = "partitioned", .kind_word = kind_sorted_set};
const OpsRecord sorted_map_snapshot_locked_ops = {.isolation = "snapshot", .sharing = "locked", .kind_word = kind_sorted_map};

}  // namespace vk
