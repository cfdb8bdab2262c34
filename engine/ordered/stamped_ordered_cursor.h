// The item emitters of a locked stamped ordered store's cursor: the step
// finds, under the store's reader lock, the next key group with a version
// visible at the clock's watermark and hands that version's node here with
// its step context (locked_cursor.h).
//
// An emitter either emits the item completely or changes nothing but the
// status. Every copy (the key out, the value out, the new position) is made
// into a local first; only once all have succeeded do the outputs and the
// position take them. So:
// - a key not below the stop key: found stays 0, status 0, done 1; the step
//   marks the cursor exhausted;
// - a failed copy: status 12 with found 0 and done 1, the position and the
//   outputs untouched; the step answers 12 and leaves the cursor open, so
//   the next step yields the same key;
// - otherwise found 1, status 0, done 0, and the cursor goes on after the
//   key.
//
// Thread-safety: runs inside the step, under the store's reader lock; the
// cursor belongs to the stepping thread.
#ifndef VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_CURSOR_H
#define VELLUMKEEP_ENGINE_ORDERED_STAMPED_ORDERED_CURSOR_H

#include "engine/common/key.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/ordered/locked_cursor.h"
#include "engine/ordered/stamped_ordered_store.h"
#include "engine/ordered/version_tree.h"

namespace vk {

template <bool M>
void cursor_emit_item_stamped(CursorStep& step, const VersionNode<M>& node) noexcept {
  LockedCursor& c = *step.cursor;
  const KeyLess less = static_cast<const LockedStampedTreeStore<M>*>(c.store)->tree.versions.less;
  if (c.has_stop != 0 && !less(node.key, c.stop)) return;
  Key out_key;
  if (copy_construct_key(&out_key, node.key) != success_k) {
    step.out.status = out_of_memory_heap_k;
    return;
  }
  Value out_value = default_construct_value();
  if constexpr (M) {
    if (step.out.value_out != nullptr && copy_construct_value(&out_value, node.value) != success_k) {
      destroy_key(out_key);
      step.out.status = out_of_memory_heap_k;
      return;
    }
  }
  Key position;
  if (copy_construct_key(&position, node.key) != success_k) {
    destroy_key(out_key);
    destroy_value(out_value);
    step.out.status = out_of_memory_heap_k;
    return;
  }
  move_assign_key(c.position, position);
  if (step.out.key_out != nullptr) {
    move_assign_key(*step.out.key_out, out_key);
  } else {
    destroy_key(out_key);
  }
  if constexpr (M) {
    if (step.out.value_out != nullptr) move_assign_value(*step.out.value_out, out_value);
  }
  step.found = 1;
  step.out.status = success_k;
  step.out.done = 0;
}

inline void cursor_emit_item_set_stamped(CursorStep& step, const SetVersionNode& node) noexcept {
  cursor_emit_item_stamped<false>(step, node);
}
inline void cursor_emit_item_map_stamped(CursorStep& step, const MapVersionNode& node) noexcept {
  cursor_emit_item_stamped<true>(step, node);
}

}  // namespace vk

#endif
