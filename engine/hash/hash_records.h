// The sixteen operations tables of the hash stores.
#ifndef VELLUMKEEP_ENGINE_HASH_HASH_RECORDS_H
#define VELLUMKEEP_ENGINE_HASH_HASH_RECORDS_H

#include "engine/common/ops_record.h"

namespace vk {

// The eight hash_set_ tables hold the set_algebra, is_subset and isdisjoint slots of
// hash_set_algebra.h; the eight hash_map_ tables leave those slots empty.
extern const OpsRecord hash_set_snapshot_partitioned_ops;
extern const OpsRecord hash_map_snapshot_partitioned_ops;
extern const OpsRecord hash_set_serializable_locked_ops;
extern const OpsRecord hash_map_snapshot_locked_ops;
extern const OpsRecord hash_map_serializable_locked_ops;
extern const OpsRecord hash_map_read_committed_partitioned_ops;
extern const OpsRecord hash_map_strict_serializable_locked_ops;
// The strict-serializable set forms (_sser) write each result member with the waiting one-key
// write.
extern const OpsRecord hash_set_strict_serializable_locked_ops;
// In hash_set_algebra.h's grouping, 'monotonic' names the locked monotonic family and
// 'read_committed' the partitioned one.
extern const OpsRecord hash_set_monotonic_locked_ops;
extern const OpsRecord hash_set_strict_serializable_partitioned_ops;
extern const OpsRecord hash_set_serializable_partitioned_ops;
extern const OpsRecord hash_set_snapshot_locked_ops;
extern const OpsRecord hash_map_monotonic_locked_ops;
extern const OpsRecord hash_map_serializable_partitioned_ops;
extern const OpsRecord hash_map_strict_serializable_partitioned_ops;
extern const OpsRecord hash_set_read_committed_partitioned_ops;

}  // namespace vk

#endif
