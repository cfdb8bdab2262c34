// ScanSink: where an ordered scan puts the entries it reads, with the limit
// that ends it, shared by the scans of every ordered family.
//
//   scan_append_key / scan_append_pair     one entry appended, no limit test
//   collect_key_result / collect_pair_result
//                                          the limit test, one append, and
//                                          whether the walk must stop
//
// The output is a list of KeyValuePair for sets and maps alike: a set's
// entries carry the signed integer 0, a map's a copy of the value (a held
// object gains one reference). A node handed in is any version record (a
// pending or committed VersionNode, a chain head or entry); only its key and
// value are read.
//
// Limit: negative means none; otherwise the walk stops once the output
// holds that many entries, counting entries it held before the scan.
//
// Failure: an append that cannot have its room or its copies answers 12 and
// leaves the output as it was; the entries appended before stay (the caller
// discards the list on a failed scan). Room is reserved before anything is
// copied, so a copy is never made only to be dropped: in particular no held
// object's new reference is released under the scanning caller's lock.
//
// Thread-safety: a sink belongs to one scan. The caller holds the lock that
// keeps the node alive while it is copied.
#ifndef VELLUMKEEP_ENGINE_ORDERED_SCAN_SINK_H
#define VELLUMKEEP_ENGINE_ORDERED_SCAN_SINK_H

#include <cstdint>

#include "engine/common/growable_array.h"
#include "engine/common/key.h"
#include "engine/common/status.h"
#include "engine/common/value.h"
#include "engine/common/version_record.h"

namespace vk {

// The scan owns the limit and the status word; the output is the caller's.
struct ScanSink {
  PairList* output;
  const std::int64_t* limit;
  // The status of the last append: 0, or 12 once one failed.
  Status* status;
};

// Whether the output holds as many entries as the limit allows.
inline bool scan_sink_full(const ScanSink& sink) noexcept {
  return *sink.limit >= 0 && sink.output->size >= static_cast<std::uint64_t>(*sink.limit);
}

// Appends a copy of the node's key (and, for maps, its value): 0 or 12.
template <bool M>
Status scan_append(const VersionEntry<M>& node, PairList& out) noexcept {
  if (out.size == out.capacity) {
    const Status s = array_reserve(out, out.size + 1);
    if (s != success_k) return s;
  }
  KeyValuePair pair;
  Status s = copy_construct_key(&pair.key, node.key);
  if (s != success_k) return s;
  if constexpr (M) {
    s = copy_construct_value(&pair.value, node.value);
    if (s != success_k) {
      destroy_key(pair.key);
      return s;
    }
  } else {
    pair.value = default_construct_value();
  }
  pair_list_push_reserved(out, pair);
  return success_k;
}

inline Status scan_append_key(const SetVersionEntry& node, PairList& out) noexcept {
  return scan_append<false>(node, out);
}
inline Status scan_append_pair(const MapVersionEntry& node, PairList& out) noexcept {
  return scan_append<true>(node, out);
}

// 1 when the walk must stop (the output was full already, so nothing was
// appended; the append failed; or the output is full now), else 0. The
// append's status overwrites the sink's status word.
template <bool M>
int scan_collect(ScanSink* sink, const VersionEntry<M>& node) noexcept {
  if (scan_sink_full(*sink)) return 1;
  const Status s = scan_append<M>(node, *sink->output);
  *sink->status = s;
  return s != success_k || scan_sink_full(*sink) ? 1 : 0;
}

inline int collect_key_result(ScanSink* sink, const SetVersionEntry& node) noexcept {
  return scan_collect<false>(sink, node);
}
inline int collect_pair_result(ScanSink* sink, const MapVersionEntry& node) noexcept {
  return scan_collect<true>(sink, node);
}

}  // namespace vk

#endif
