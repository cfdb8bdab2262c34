// OpsRecord: the read-only operations table of one store variant. The Python
// layer never calls an engine function by name; each store object keeps a
// pointer to one of the 32 records and every method calls one slot of it.
// Polymorphism is by these tables of plain functions.
//
// Contract every slot keeps:
// - No slot throws; every failure is a Status, 12 for every allocation failure.
// - Records follow the engine's ownership rule (engine/common/ownership.h):
//   on failure the caller's key, value or array elements are as it passed
//   them; on success the writing slots (put, txn_put, put_batch, add_batch,
//   setdefault) took what they kept and leave the rest (an overwritten value,
//   a key the store did not need) in the caller's records; the caller
//   destroys its records after every call. Reading slots and erase,
//   txn_erase, txn_watch only read the key.
// - A set's own put (and try_put, and each member of add_batch) of a member
//   that is present and visible changes nothing: no version, no sequence
//   number or stamp, no partition write counter, so no participant that
//   watched, read or wrote the member is refused for it. A participant's
//   txn_put of a set member is staged and validated as a write like any
//   other, but where the member is present and visible in the committed
//   state when the commit publishes (under the same hold), it publishes
//   nothing for it in the same way; a commit left with nothing to publish
//   draws no stamp and raises no counter, as one that wrote nothing.
// - A slot that receives the store's OperationGuard pins it before anything
//   else and leaves it after all of its locks are released (a validation
//   hold, below, outlives the call under the caller's own pin). Slots
//   without a guard drop no held object.
// - create, destroy, cursor_open, cursor_close, traverse, txn_open and
//   txn_close run with the interpreter lock held; size, contains and the
//   set walks (set_algebra, is_subset, isdisjoint: sets hold no objects)
//   always with it released; the rest released for sets and 'scalar' maps
//   and held for 'object' maps. A participant is used
//   by one thread at a time, under its transaction's lock.
// - An empty slot (null) means the variant does not offer the operation.
// - Participant protocol: txn_stage reserves the writes (0; 1 staged
//   already; 12; -3 / -4 / -5 conflicts; on failure the participant is open
//   with its writes); txn_commit validates and publishes (0; 1 not staged;
//   conflicts; 12; on failure it stays staged); txn_unstage returns a staged
//   participant to open with its writes kept (0; 1 not staged; -2; 12);
//   txn_reset discards everything and starts afresh (always 0). After stage
//   a participant's reads see committed state at its snapshot, not its own
//   staged writes. A commit that wrote nothing draws no commit stamp and
//   raises no partition write counter, so it makes no other participant
//   conflict; it still ends with the participant open, a fresh sequence
//   number and (stamped stores) a fresh snapshot.
// - Group commit: txn_commit validates and publishes one participant under
//   one hold of its store's lock. A group of participants of 'locked' stores
//   (the records that fill txn_validate) commits together instead, on one
//   thread: the caller calls txn_validate on every member in ascending store
//   order (the transaction's canonical order, so two groups never wait for
//   each other in a cycle), stopping at the first status other than 0; then
//   either txn_publish on every member (all validated) or txn_release on
//   each member validated so far. A txn_validate that answers 0 returns
//   with its store's writer lock still held (a validation hold), so nothing
//   can land between the check and the publication; txn_publish publishes
//   under that hold and ends it, txn_release ends it without publishing
//   (the participant stays staged); any other answer holds nothing. The
//   caller holds a pin on every member's guard (GuardPinGroup,
//   operation_guard.h) from before the first txn_validate until after the
//   last txn_publish or txn_release, so no held object is dropped, and no
//   Python code runs, while any member's lock is held; between the calls it
//   does nothing else with the members or their stores. txn_close ends a
//   hold that is still kept before it tears the participant down.
// - The try_ slots are the point operations' non-blocking forms, for a caller
//   that holds the interpreter lock and so must never wait: each does what
//   its blocking form does when that is bounded work needing no wait, and
//   otherwise answers would_block_k (140) before changing anything (a lock
//   word held or awaited by a writer, or a write that would have to grow the
//   table). They run no Python code. A caller answered 140 releases the
//   interpreter lock and calls the blocking form.
// - try_cursor_next is cursor_next's non-blocking form, for a caller that
//   holds the interpreter lock: the same step when every reader side it
//   needs (none while the cursor's fetched entries last; else the store's,
//   or that of each partition it fills) is taken at once, else 140 with the
//   outputs as they were (a partitioned cursor keeps the partitions it
//   filled on the way, as any step would), so the blocking step that
//   follows yields the same key.
// - traverse is the store's side of the collector's walk ('object' maps):
//   it visits the held object of every version the store holds that carries
//   a commit stamp, the one readers see at the watermark and each older one
//   kept for a registered reader alike, once per version (one object held by
//   two versions is two references), until a visit answers non-zero, which
//   it returns. A staged version (pending_stamp) is its participant's to
//   visit (txn_traverse), so no reference is counted twice. It runs with
//   the interpreter lock held and takes the store's (or each partition's)
//   reader side as any reader does. That never waits: every writer of an
//   'object' map (one-key writes, batches, commits, clears, drains) works
//   with the interpreter lock held, and a collection never starts inside a
//   store operation of its own thread (no Python code runs there), so while
//   the collector holds that lock no writer holds or awaits the word, and
//   the readers working without it share it. For the same reason nothing
//   the walk visits changes between the collector's passes, which must
//   agree. It changes nothing, registers no reader and cannot fail.
// - collector_clear is the collector's form of clear (tp_clear), for the
//   stamped map records, whose readers keep old versions: the store it runs
//   on is unreachable, so every reader registered at it belongs to an object
//   that is unreachable too (a transaction or a cursor, each of which holds
//   the store) and is about to be cleared or freed itself. It removes every
//   version traverse visits, whether or not a reader is registered, so a
//   cycle through any of them is broken; the staged versions stay, for the
//   participants that own them to take back as they close. Its locks are
//   taken only if free at once (all sixteen writer sides of a partitioned
//   store, or none), for it runs with the interpreter lock held: 140 with
//   nothing changed when one is not. What it removes is taken out under
//   them and released after them and the pin. 0; 12 (nothing changed) when
//   the room to keep the staged versions apart cannot be had. The clock
//   keeps its counters and its registered readers, which now see no
//   committed key. Not counted among the slots below.
// - txn_traverse is the participant's side of the collector's walk (maps
//   only): it visits the held objects of the participant's own writes, each
//   reference the participant owns exactly once (its pending versions while
//   open, the versions it placed in the store while staged, values it
//   retired and still owns), until a visit answers non-zero, which it
//   returns. It runs with the interpreter lock held, like traverse, and
//   reads staged versions under their store's (or partition's) reader side
//   only when that is free at once: values it cannot reach so are left
//   unvisited, which only makes the collector keep them this time, where
//   waiting could wait on the collector's own thread (a collection started
//   inside a group commit's validation hold). It changes nothing and cannot
//   fail. Without it the collector could not see a cycle through a value
//   that is written but not yet committed.
// - txn_renew_snapshot moves an open participant's snapshot to the current
//   watermark of its store's clock (re-registering its reader there), for a
//   caller that takes one snapshot across several stores
//   (engine/common/snapshot_cut.h). It is called only on a participant just
//   opened, reset or committed, with nothing pending or staged; it takes no
//   lock but the clock's, touches no held object and cannot fail. Only the
//   stamped 'locked' records fill it: their group commits are the ones
//   that publish several stores at once.
// - drain_reclaims is the idle form of the writers' reclamation, for the
//   thread whose reader just ended (a participant closed, reset or
//   committed, a walk done): the stamped records fill it. Writers drain
//   the versions a long reader kept only a few per write, so a store not
//   written again would keep them. Its policy is engine/common/idle_drain.h:
//   d.step look claims the horizon, without a lock or a wait, from any
//   thread, interpreter lock held or not, and answers true when some of the
//   store's deferred reclaims are due and this caller is the one to drain
//   them; each later call drains one slice of up to d.room entries (each
//   table's or tree's part under its writer side, held well under a
//   millisecond; a writer that waited meanwhile takes the word before the
//   next slice; try_slice only where the side is free at once) and answers
//   true while more is due and nobody wrote the store since the look, for
//   the caller to call again; false once none is due, a write landed, or it
//   could do nothing (no room to release held objects, a busy side). A
//   leave step ends the drain where it is. Whichever call ends it sets
//   d.left when work is still due, and then gives the claim back for a
//   later look. Slices run under the
//   interpreter-lock rule of the writes (released for sets and 'scalar'
//   maps, held for 'object' maps, whose dropped values are released through
//   the guard, after the locks); try_slice may run with the interpreter
//   lock held on any store. It changes nothing any reader can see and
//   cannot fail.
#ifndef VELLUMKEEP_ENGINE_COMMON_OPS_RECORD_H
#define VELLUMKEEP_ENGINE_COMMON_OPS_RECORD_H

#include <cstddef>
#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/idle_drain.h"
#include "engine/common/key.h"
#include "engine/common/operation_guard.h"
#include "engine/common/results.h"
#include "engine/common/status.h"
#include "engine/common/value.h"

namespace vk {

// Visits one held Python object for the garbage collector.
using VisitFn = int (*)(void* object, void* arg);

inline constexpr std::uint64_t kind_map_bit = 1;
inline constexpr std::uint64_t kind_ordered_bit = 256;
inline constexpr std::uint64_t kind_hash_set = 0;
inline constexpr std::uint64_t kind_hash_map = kind_map_bit;
inline constexpr std::uint64_t kind_sorted_set = kind_ordered_bit;
inline constexpr std::uint64_t kind_sorted_map = kind_ordered_bit | kind_map_bit;

// Set-algebra operation codes.
inline constexpr std::uint8_t algebra_union = 0;
inline constexpr std::uint8_t algebra_intersection = 1;
inline constexpr std::uint8_t algebra_difference = 2;
inline constexpr std::uint8_t algebra_symmetric_difference = 3;

struct OpsRecord {
  const char* isolation;
  const char* sharing;
  std::uint64_t kind_word;

  HandleResult (*create)(const KeyLayout* layout) noexcept = nullptr;
  void (*destroy)(OperationGuard* g, void* h) noexcept = nullptr;
  std::uint64_t (*size)(void* h) noexcept = nullptr;
  Status (*clear)(OperationGuard* g, void* h) noexcept = nullptr;
  BoolResult (*contains)(void* h, const Key& key) noexcept = nullptr;
  ValueResult (*get)(OperationGuard* g, void* h, const Key& key) noexcept = nullptr;
  // value is null for sets.
  Status (*put)(OperationGuard* g, void* h, Key& key, Value* value) noexcept = nullptr;
  Status (*put_batch)(OperationGuard* g, void* h, KeyValuePair* pairs, std::uint64_t n) noexcept = nullptr;
  Status (*add_batch)(OperationGuard* g, void* h, Key* keys, std::uint64_t n) noexcept = nullptr;
  ValueResult (*erase)(OperationGuard* g, void* h, const Key& key) noexcept = nullptr;
  PairResult (*pop_min)(OperationGuard* g, void* h) noexcept = nullptr;
  Status (*set_algebra)(OperationGuard* g, void* a, void* b, void* result,
                        std::uint8_t op) noexcept = nullptr;
  // start and stop are null for an open side.
  HandleResult (*cursor_open)(void* h, const Key* start, const Key* stop) noexcept = nullptr;
  void (*cursor_close)(OperationGuard* g, void* cursor) noexcept = nullptr;
  // key_out and value_out are live records the caller owns (a fresh one is
  // the int 0), never raw storage; value_out is null for sets and for a map
  // stepped for its keys alone. An entry is assigned into them, what they
  // held destroyed after the step's locks; any other answer leaves them as
  // they were (engine/ordered/locked_cursor.h). try_cursor_next takes them
  // alike.
  BoolResult (*cursor_next)(void* cursor, Key* key_out, Value* value_out) noexcept = nullptr;
  BoolResult (*is_subset)(void* a, void* b) noexcept = nullptr;
  BoolResult (*isdisjoint)(void* a, void* b) noexcept = nullptr;
  ValueResult (*setdefault)(OperationGuard* g, void* h, const Key& key,
                            Value& default_value) noexcept = nullptr;
  // limit -1 means none.
  Status (*scan)(OperationGuard* g, void* h, const Key* start, const Key* stop,
                 std::int64_t limit, PairList* out) noexcept = nullptr;
  Status (*erase_range)(OperationGuard* g, void* h, const Key* start,
                        const Key* stop) noexcept = nullptr;
  int (*traverse)(void* h, VisitFn visit, void* arg) noexcept = nullptr;
  HandleResult (*txn_open)(void* h) noexcept = nullptr;
  void (*txn_close)(OperationGuard* g, void* ph) noexcept = nullptr;
  BoolResult (*txn_contains)(void* ph, const Key& key) noexcept = nullptr;
  ValueResult (*txn_get)(OperationGuard* g, void* ph, const Key& key) noexcept = nullptr;
  Status (*txn_put)(OperationGuard* g, void* ph, Key& key, Value* value) noexcept = nullptr;
  Status (*txn_erase)(OperationGuard* g, void* ph, const Key& key) noexcept = nullptr;
  Status (*txn_watch)(void* ph, const Key& key) noexcept = nullptr;
  Status (*txn_scan)(OperationGuard* g, void* ph, const Key* start, const Key* stop,
                     std::int64_t limit, PairList* out) noexcept = nullptr;
  Status (*txn_erase_range)(OperationGuard* g, void* ph, const Key* start,
                            const Key* stop) noexcept = nullptr;
  Status (*txn_stage)(OperationGuard* g, void* ph) noexcept = nullptr;
  Status (*txn_commit)(OperationGuard* g, void* ph) noexcept = nullptr;
  Status (*txn_validate)(OperationGuard* g, void* ph) noexcept = nullptr;
  void (*txn_publish)(OperationGuard* g, void* ph) noexcept = nullptr;
  Status (*txn_unstage)(OperationGuard* g, void* ph) noexcept = nullptr;
  Status (*txn_reset)(OperationGuard* g, void* ph) noexcept = nullptr;
  // Ends a validation hold without publishing; nothing without one.
  void (*txn_release)(OperationGuard* g, void* ph) noexcept = nullptr;

  // Non-blocking forms (see above); not counted among the slots below.
  Status (*try_size)(void* h, std::uint64_t* size) noexcept = nullptr;
  BoolResult (*try_contains)(void* h, const Key& key) noexcept = nullptr;
  ValueResult (*try_get)(OperationGuard* g, void* h, const Key& key) noexcept = nullptr;
  Status (*try_put)(OperationGuard* g, void* h, Key& key, Value* value) noexcept = nullptr;
  ValueResult (*try_erase)(OperationGuard* g, void* h, const Key& key) noexcept = nullptr;
  ValueResult (*try_setdefault)(OperationGuard* g, void* h, const Key& key,
                                Value& default_value) noexcept = nullptr;
  BoolResult (*try_cursor_next)(void* cursor, Key* key_out, Value* value_out) noexcept = nullptr;

  // The collector's clear of a store that keeps versions for readers (see
  // above); not counted among the slots below.
  Status (*collector_clear)(OperationGuard* g, void* h) noexcept = nullptr;

  // The collector's walk of a participant (see above); not counted among the
  // slots below.
  int (*txn_traverse)(void* ph, VisitFn visit, void* arg) noexcept = nullptr;
  // The collector's walk of a cursor (ordered stores): the held objects of
  // the values it fetched and has not yet handed out, each once, until a
  // visit answers non-zero, which it returns. With the interpreter lock held;
  // an 'object' map's cursor changes only with it held. Not counted either.
  int (*cursor_traverse)(void* cursor, VisitFn visit, void* arg) noexcept = nullptr;
  // One snapshot across stores (see above); not counted either.
  void (*txn_renew_snapshot)(void* ph) noexcept = nullptr;
  // The idle drain of old versions (see above); not counted either.
  bool (*drain_reclaims)(OperationGuard* g, void* h, IdleDrain& d) noexcept = nullptr;
};

// Slots in table order.
enum Slot : int {
  slot_create, slot_destroy, slot_size, slot_clear, slot_contains, slot_get,
  slot_put, slot_put_batch, slot_add_batch, slot_erase, slot_pop_min,
  slot_set_algebra, slot_cursor_open, slot_cursor_close, slot_cursor_next,
  slot_is_subset, slot_isdisjoint, slot_setdefault, slot_scan, slot_erase_range,
  slot_traverse, slot_txn_open, slot_txn_close, slot_txn_contains, slot_txn_get,
  slot_txn_put, slot_txn_erase, slot_txn_watch, slot_txn_scan,
  slot_txn_erase_range, slot_txn_stage, slot_txn_commit, slot_txn_validate,
  slot_txn_publish, slot_txn_unstage, slot_txn_reset, slot_txn_release,
  slot_count
};

// Whether a record fills the slot.
bool slot_filled(const OpsRecord& record, Slot slot) noexcept;
// Whether a variant of this kind and sharing offers the slot at all.
bool slot_offered(std::uint64_t kind_word, bool partitioned, Slot slot) noexcept;

inline constexpr std::size_t ops_record_count = 32;
// The 32 records in their stored order.
extern const OpsRecord* const ops_records[ops_record_count];

// The record of a store kind serving the asked isolation level (0
// monotonic_atomic_view, 1 snapshot, 2 serializable, 3 strict_serializable)
// and sharing; null when none matches. A monotonic store that is partitioned
// delivers 'read_committed'.
const OpsRecord* choose_ops_record(std::uint64_t kind_word, int asked_isolation,
                                   bool partitioned) noexcept;

}  // namespace vk

#endif
