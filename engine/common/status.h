// Outcome codes of every engine operation. Engine code never throws across an
// operation boundary; it answers one of these, alone or inside a result record
// (results.h). Only the Python layer turns them into exceptions, in one table.
#ifndef VELLUMKEEP_ENGINE_COMMON_STATUS_H
#define VELLUMKEEP_ENGINE_COMMON_STATUS_H

#include <cstdint>

namespace vk {

using Status = std::int32_t;

inline constexpr Status success_k = 0;
inline constexpr Status operation_not_permitted_k = 1;
inline constexpr Status key_not_found_k = 2;
inline constexpr Status out_of_memory_heap_k = 12;
// Codes that no engine operation produces but the mapping table still maps.
inline constexpr Status key_exists_k = 17;
inline constexpr Status invalid_argument_k = 22;
// A hash-table insertion found neither the key nor a free slot.
inline constexpr Status probe_sequence_full_k = 28;
inline constexpr Status would_block_k = 140;
inline constexpr Status unknown_k = -1;
inline constexpr Status consistency_k = -2;
inline constexpr Status write_conflict_k = -3;
inline constexpr Status read_conflict_k = -4;
inline constexpr Status phantom_conflict_k = -5;

}  // namespace vk

#endif
