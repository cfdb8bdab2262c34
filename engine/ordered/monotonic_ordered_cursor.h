// The item emitters of the locked monotonic ordered stores' cursor: the
// cursor step finds, under the store's reader side, the next chain head with
// a committed version and hands that version here; the emitter decides
// whether it lies before the stop key, copies it out and moves the cursor's
// position to it (cursor_emit_entry, engine/ordered/locked_cursor.h, which
// also states what becomes of the outputs).
//
// The step looks at the status before the found flag: a failed copy answers
// 12 with found 0, which must not mark the cursor exhausted.
//
// Thread-safety: run by the step under the store's reader side; the cursor
// belongs to its caller.
#ifndef VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_MONOTONIC_ORDERED_CURSOR_H

#include "engine/ordered/chain_tree.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/monotonic_tree_store.h"

namespace vk {

template <bool M>
void cursor_emit_item_monotonic(CursorStep& step, const LinkedChainEntry<M>& version) noexcept {
  const auto& s = *static_cast<const LockedMonotonicTreeStore<M>*>(step.cursor->store);
  cursor_emit_entry<M>(step, s.tree.chains.less, version);
}

}  // namespace vk

#endif
