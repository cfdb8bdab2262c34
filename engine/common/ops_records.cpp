// The thirty-two operations tables in their stored order. Each engine
// defines its own sixteen next to the functions that fill them.
#include "engine/common/ops_record.h"
#include "engine/hash/hash_records.h"
#include "engine/ordered/ordered_records.h"

namespace vk {

// choose_ops_record scans this array from the front, so if two entries ever shared a kind,
// isolation and sharing, the earlier one would be the one returned. The array's length is fixed by
// ops_record_count, so adding a record means raising that count as well. Each entry is the address
// of a record that the hash or ordered engine defines alongside its functions, sixteen from each,
// in no grouping by kind or sharing.
const OpsRecord* const ops_records[ops_record_count] = {
    &hash_set_snapshot_partitioned_ops,
    &hash_map_snapshot_partitioned_ops,
    &hash_set_serializable_locked_ops,
    &hash_map_snapshot_locked_ops,
    &hash_map_serializable_locked_ops,
    &hash_map_read_committed_partitioned_ops,
    &hash_map_strict_serializable_locked_ops,
    &hash_set_strict_serializable_locked_ops,
    &hash_set_monotonic_locked_ops,
    &hash_set_strict_serializable_partitioned_ops,
    &hash_set_serializable_partitioned_ops,
    &hash_set_snapshot_locked_ops,
    &hash_map_monotonic_locked_ops,
    &hash_map_serializable_partitioned_ops,
    &hash_map_strict_serializable_partitioned_ops,
    &hash_set_read_committed_partitioned_ops,
    &sorted_set_monotonic_locked_ops,
    &sorted_set_snapshot_partitioned_ops,
    &sorted_map_serializable_partitioned_ops,
    &sorted_set_strict_serializable_locked_ops,
    &sorted_set_snapshot_locked_ops,
    &sorted_map_snapshot_partitioned_ops,
    &sorted_map_strict_serializable_locked_ops,
    &sorted_set_serializable_locked_ops,
    &sorted_map_strict_serializable_partitioned_ops,
    &sorted_set_read_committed_partitioned_ops,
    &sorted_map_monotonic_locked_ops,
    &sorted_set_strict_serializable_partitioned_ops,
    &sorted_map_read_committed_partitioned_ops,
    &sorted_map_serializable_locked_ops,
    &sorted_set_serializable_partitioned_ops,
    &sorted_map_snapshot_locked_ops,
};

}  // namespace vk
