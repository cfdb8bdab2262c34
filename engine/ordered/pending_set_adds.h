// drop_unchanging_adds: the members of a set batch whose add would change
// nothing, taken out of the batch's pending writes once the batch holds the
// writer side of the tree they would go to, so that it writes, stamps and
// conflicts only for the members it adds. Shared by the batches of the
// partitioned ordered stores, stamped and monotonic, whose pending writes
// are made before their partitions are taken.
//
// State is an open participant state of a SortedSet (stamped or monotonic):
// `pending` holds one node per key under its `seq`, and `staged_keys` names
// exactly those keys, in order of first write; both stay so. Sets hold no
// objects, so the nodes and keys are freed at once.
//
// Thread-safety: the caller holds the writer side of the state's tree from
// the check to the end of the batch's publication, so an add left out is
// still one that changes nothing when the batch lands.
#ifndef VELLUMKEEP_ENGINE_ORDERED_PENDING_SET_ADDS_H
#define VELLUMKEEP_ENGINE_ORDERED_PENDING_SET_ADDS_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/ordered/version_tree.h"

namespace vk {

// Every pending add whose key unchanged(key) names is dropped from the
// state, the others kept in their order. Whether any is left.
template <class State, class Unchanged>
bool drop_unchanging_adds(State& s, Unchanged&& unchanged) noexcept {
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < s.staged_keys.size; ++i) {
    Key& k = s.staged_keys.data[i];
    if (unchanged(static_cast<const Key&>(k))) {
      (void)erase_version(s.pending, VersionProbe{&k, s.seq});
      destroy_key(k);
      continue;
    }
    if (kept != i) move_construct_key(&s.staged_keys.data[kept], k);
    ++kept;
  }
  s.staged_keys.size = kept;
  return kept != 0;
}

}  // namespace vk

#endif
