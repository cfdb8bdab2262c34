// CursorRun: the entries an ordered cursor fetched under one hold of a
// store's (or one partition's) reader side, handed out by later steps
// without any lock, and the position its next fill searches from. A locked
// cursor keeps one run; a partitioned cursor one per partition.
//
// Fills grow: the first fetches FirstFill entries, so a walk that stops
// early (`next(iter(m))`, a limited walk) copies little; each later fill
// twice the last, up to the capacity. Searching from the root once per
// fill, not once per key, is what makes a walk cheap.
//
// A fill copies the entries that count from the first one at its start, and
// looks one entry past the last it takes: when that is the end of the tree
// or not below the stop key, the run is ended and no fill follows. A copy
// that fails ends the fill there: what was copied before it is handed out
// as usual; only a failure on the first entry answers 12, with the run as
// it was.
//
// Position: handing out the last waiting entry copies its key to the output
// and keeps the original as the position the next fill searches after (a
// failed copy answers 12 with nothing changed); every other entry's key and
// value are moved out. The position costs one copy per fill, not per key.
//
// Values: a fill copies values when its step asks for them. A step that asks
// for values while the waiting entries have none re-seeks: the head key
// becomes the position, searched from as a lower bound, and the rest is
// dropped. An entry's value that its step does not take is destroyed.
//
// Outputs (locked_cursor.h): a hand-out swaps the entry into key_out and
// value_out and destroys what they held last, so the step must have left
// every store lock by then; serving from the run takes none.
//
// Held objects: buffered values are copies with their own reference, made
// under the interpreter lock (the module keeps it for an object map's
// steps); what a run still holds is destroyed with the cursor, whose close
// runs with the interpreter lock held.
//
// Thread-safety: none inside; a run belongs to its cursor, which belongs to
// one caller at a time. A fill runs under the reader side of the tree it
// reads.
#ifndef VELLUMKEEP_ENGINE_ORDERED_CURSOR_BUFFER_H
#define VELLUMKEEP_ENGINE_ORDERED_CURSOR_BUFFER_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/common/version_record.h"
#include "engine/ordered/avl_tree.h"

namespace vk {

// Where a fill begins: the least key, the least key not below `position`,
// the least key above it.
inline constexpr std::uint8_t cursor_from_first = 0;
inline constexpr std::uint8_t cursor_at_position = 1;
inline constexpr std::uint8_t cursor_after_position = 2;

template <std::uint32_t Capacity, std::uint32_t FirstFill>
struct CursorRun {
  static_assert(FirstFill >= 1 && FirstFill <= Capacity);
  static constexpr std::uint32_t capacity = Capacity;
  static constexpr std::uint32_t first_fill = FirstFill;

  // Entries [head, count) are constructed and wait; values only with
  // with_values. The rest is raw storage.
  Key keys[Capacity];
  Value values[Capacity];
  // The start key at first (with cursor_at_position); afterwards the last
  // key fetched.
  Key position = default_construct_key();
  std::uint32_t head = 0;
  std::uint32_t count = 0;
  std::uint32_t next_fill = FirstFill;
  std::uint8_t mode = cursor_from_first;
  std::uint8_t with_values = 0;
  // The last fill met the end of the window: once empty, the run is done.
  std::uint8_t ended = 0;

  // User-provided, so that making a cursor does not zero the raw storage.
  CursorRun() noexcept {}
  ~CursorRun() {
    drop_waiting_entries();
    destroy_key(position);
  }
  CursorRun(const CursorRun&) = delete;
  CursorRun& operator=(const CursorRun&) = delete;

  bool waiting() const noexcept { return head != count; }
  const Key& head_key() const noexcept { return keys[head]; }

  void drop_waiting_entries() noexcept {
    for (std::uint32_t i = head; i < count; ++i) {
      if (with_values != 0) destroy_value(values[i]);
      destroy_key(keys[i]);
    }
    head = count = 0;
  }
};

// Where the run's next fill starts in a tree of nodes N (avl_tree.h).
template <class N, class Run>
N* cursor_run_start(N* root, KeyLess less, const Run& run) noexcept {
  if (run.mode == cursor_from_first) return avl_leftmost(root);
  if (run.mode == cursor_at_position) return avl_subtree_lower_bound(root, run.position, less);
  return avl_subtree_upper_bound(root, run.position, less);
}

// The held objects of the values waiting in run, each visited once, until a
// visit answers non-zero, which is returned. The collector's walk of a
// cursor: a waiting value holds its own reference, so a cycle through it
// and its iterator is freed only if the collector is shown it.
template <class Run>
int traverse_cursor_run(const Run& run, int (*visit)(void*, void*), void* arg) noexcept {
  if (run.with_values == 0) return 0;
  for (std::uint32_t i = run.head; i < run.count; ++i) {
    void* object = held_object(run.values[i]);
    if (object == nullptr) continue;
    const int r = visit(object, arg);
    if (r != 0) return r;
  }
  return 0;
}

// Fills an empty run from e, the first entry that counts at the run's start
// (null: none), and next(), which answers each following one (null at the
// end). 0, also with no entry when the window has none left (the run is
// then ended); 12 when the first entry's copy fails, with the run as it was.
template <bool M, class Run, class Next>
Status fill_cursor_run(Run& run, const VersionEntry<M>* e, Next&& next, KeyLess less, const Key* stop,
                       bool with_values) noexcept {
  const bool values = M && with_values;
  const std::uint32_t want = run.next_fill;
  std::uint32_t n = 0;
  std::uint8_t ended = 0;
  for (;; e = next()) {
    if (e == nullptr || (stop != nullptr && !less(e->key, *stop))) {
      ended = 1;
      break;
    }
    if (n == want) break;
    if (copy_construct_key(&run.keys[n], e->key) != success_k) break;
    if constexpr (M) {
      if (values && copy_construct_value(&run.values[n], e->value) != success_k) {
        destroy_key(run.keys[n]);
        break;
      }
    }
    ++n;
  }
  if (n == 0 && ended == 0) return out_of_memory_heap_k;
  run.head = 0;
  run.count = n;
  run.with_values = values ? 1 : 0;
  run.ended = ended;
  run.next_fill = want * 2 < Run::capacity ? want * 2 : Run::capacity;
  return success_k;
}

// The waiting entries dropped and the head key kept as the position,
// searched from as a lower bound: for a step that wants values from a run
// filled without them. An entry must wait.
template <class Run>
void reseek_cursor_run_at_head(Run& run) noexcept {
  destroy_key(run.position);
  run.position = run.keys[run.head];  // keys are trivially relocatable
  ++run.head;
  run.drop_waiting_entries();
  run.mode = cursor_at_position;
  run.ended = 0;
}

// The head entry into the outputs (value_out null: its value, if any, is
// destroyed), and what the outputs held destroyed: 0; or 12 when the last
// waiting entry's key cannot be copied, with nothing changed. An entry must
// wait, and a value_out given needs a run filled with values.
template <class Run>
Status hand_out_cursor_entry(Run& run, Key* key_out, Value* value_out) noexcept {
  const std::uint32_t i = run.head;
  Key old_key = *key_out;
  Value old_value = default_construct_value();
  if (i + 1 == run.count && run.ended == 0) {
    Key copy;
    if (copy_construct_key(&copy, run.keys[i]) != success_k) return out_of_memory_heap_k;
    *key_out = copy;
    destroy_key(run.position);
    run.position = run.keys[i];
    run.mode = cursor_after_position;
  } else {
    *key_out = run.keys[i];
  }
  if (value_out != nullptr) {
    old_value = *value_out;
    *value_out = run.values[i];
  } else if (run.with_values != 0) {
    old_value = run.values[i];
  }
  run.head = i + 1;
  if (run.head == run.count) run.head = run.count = 0;
  destroy_value(old_value);
  destroy_key(old_key);
  return success_k;
}

}  // namespace vk

#endif
