// The item emitters of a locked stamped ordered store's cursor: the step
// finds, under the store's reader lock, the next key group with a version
// visible at the clock's watermark and hands that version's node here with
// its step context. The emitter either emits the item completely or changes
// nothing but the status (cursor_emit_entry, locked_cursor.h, which also
// states what becomes of the outputs).
//
// Thread-safety: runs inside the step, under the store's reader lock; the
// cursor belongs to the stepping thread.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_CURSOR_H

#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

template <bool M>
void cursor_emit_item_stamped(CursorStep& step, const VersionNode<M>& node) noexcept {
  const auto& s = *static_cast<const LockedStampedTreeStore<M>*>(step.cursor->store);
  cursor_emit_entry<M>(step, s.tree.versions.less, node);
}

}  // namespace vk

#endif
