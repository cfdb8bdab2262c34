// The writer side of a locked store for one of its participants, aware of a
// group commit's validation hold (ops_record.h): txn_validate may return
// with the store's writer lock still held for the participant
// (validation_hold 1), and the participant's next writer operation runs on
// the same thread, so it takes that hold over instead of waiting on itself.
//
// P is any participant handle with `store->lock` (a LockWord) and a
// `validation_hold` byte. Thread-safety: called by the participant's one
// thread; the hold belongs to that thread.
#ifndef VELLUMKEEP_ENGINE_COMMON_VALIDATION_HOLD_H
#define VELLUMKEEP_ENGINE_COMMON_VALIDATION_HOLD_H

#include "engine/common/lock_word.h"

namespace vk {

// The writer side for the scope: a kept hold taken over (it ends with the
// scope), else the lock taken now.
template <class P>
WriteGuard writer_hold(P& p) noexcept {
  if (p.validation_hold == 0) return WriteGuard(p.store->lock);
  p.validation_hold = 0;
  return WriteGuard(p.store->lock, adopt_writer_hold);
}

// Ends a kept hold without doing anything under it; nothing without one.
template <class P>
void release_validation_hold(P& p) noexcept {
  if (p.validation_hold == 0) return;
  p.validation_hold = 0;
  WriteGuard ends(p.store->lock, adopt_writer_hold);
}

}  // namespace vk

#endif
