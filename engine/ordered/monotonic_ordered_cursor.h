// The item emitters of the locked monotonic ordered stores' cursor: the
// cursor step finds, under the store's reader side, the next chain head with
// a committed version and hands that version here; the emitter decides
// whether it lies before the stop key, copies it out and moves the cursor's
// position to it (engine/ordered/locked_cursor.h).
//
// Every copy is made before anything of the cursor or the step's output
// changes: a failed copy answers 12 in the step's status with found 0, the
// position and the outputs untouched, so the step reports the failure
// without marking the cursor exhausted and the next step yields the same
// key. The step therefore looks at the status before the found flag.
//
// The outputs (key_out, value_out) are raw storage that receives a copy only
// when the status is 0, as in every status-carrying result.
//
// Thread-safety: run by the step under the store's reader side; the cursor
// belongs to its caller.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_CURSOR_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/chain_tree.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/monotonic_tree_store.h"

namespace vk {

template <bool M>
void cursor_emit_item_monotonic(CursorStep& step, const LinkedChainEntry<M>& version) noexcept {
  LockedCursor& c = *step.cursor;
  const KeyLess less = static_cast<const LockedMonotonicTreeStore<M>*>(c.store)->tree.chains.less;
  if (c.has_stop != 0 && !less(version.key, c.stop)) return;
  // Stop the walk after this key, whatever the copies give.
  step.out.done = 0;
  Key position;
  if (copy_construct_key(&position, version.key) != success_k) {
    step.out.status = out_of_memory_heap_k;
    return;
  }
  Key key_copy;
  if (copy_construct_key(&key_copy, version.key) != success_k) {
    destroy_key(position);
    step.out.status = out_of_memory_heap_k;
    return;
  }
  if constexpr (M) {
    // A map stepped without a value output produces keys only.
    if (step.out.value_out != nullptr && copy_construct_value(step.out.value_out, version.value) != success_k) {
      destroy_key(key_copy);
      destroy_key(position);
      step.out.status = out_of_memory_heap_k;
      return;
    }
  }
  move_construct_key(step.out.key_out, key_copy);
  move_assign_key(c.position, position);
  step.found = 1;
  step.out.status = success_k;
}

inline void cursor_emit_item_set_monotonic(CursorStep& step, const SetLinkedChainEntry& version) noexcept {
  cursor_emit_item_monotonic<false>(step, version);
}
inline void cursor_emit_item_map_monotonic(CursorStep& step, const MapLinkedChainEntry& version) noexcept {
  cursor_emit_item_monotonic<true>(step, version);
}

}  // namespace vk

#endif
