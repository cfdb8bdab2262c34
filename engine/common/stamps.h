// Sequence numbers and commit stamps share one signed 64-bit domain.
// Sequence numbers name the writer of a version; stamps order commits and
// are issued 1, 2, 3, ... A committed version carries its commit's stamp.
#ifndef VELLUMKEEP_ENGINE_COMMON_STAMPS_H
#define VELLUMKEEP_ENGINE_COMMON_STAMPS_H

#include <cstdint>

namespace vk {

using Stamp = std::int64_t;
using SequenceNumber = std::int64_t;

// Marks a version that is placed in a store but not yet published; no
// reader stamp reaches it.
inline constexpr Stamp pending_stamp = INT64_MAX;
// The reader stamp that sees the newest committed version of every key.
inline constexpr Stamp latest_committed_stamp = INT64_MAX - 1;

}  // namespace vk

#endif
