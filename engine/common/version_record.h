// VersionEntry: one version of a key, the record both engines keep versions
// in (a hash table slot and an ordered chain entry begin with it; an
// ordered tree node holds it right after its child links), and the
// visibility rule that decides which version a reader sees.
//
// Fields: the key, in maps the value, the writer's sequence number, whether
// the version erases the key, and its commit stamp (pending_stamp while
// staged and unpublished).
//
// Visibility: a reader at stamp R sees, per key, the version with the
// greatest stamp <= R; among equal stamps the first met wins; the key is
// absent at R when there is none or when it is an erase marker. A pending
// version is seen by no reader stamp (every reader stamp is below
// pending_stamp). Every stamp comparison is signed.
//
// Thread-safety: plain data; its holder serialises access.
#ifndef VELLUMKEEP_ENGINE_COMMON_VERSION_RECORD_H
#define VELLUMKEEP_ENGINE_COMMON_VERSION_RECORD_H

#include <cstdint>

#include "engine/common/key.h"
#include "engine/common/stamps.h"
#include "engine/common/value.h"

namespace vk {

template <bool IsMap>
struct VersionEntry;

template <>
struct VersionEntry<false> {
  Key key;
  SequenceNumber seq;
  std::uint8_t erased;
  Stamp stamp;
};

template <>
struct VersionEntry<true> {
  Key key;
  Value value;
  SequenceNumber seq;
  std::uint8_t erased;
  Stamp stamp;
};

using SetVersionEntry = VersionEntry<false>;
using MapVersionEntry = VersionEntry<true>;

// Whether a version of stamp `candidate` replaces the best one met so far
// (null: none yet) for a reader at `reader`. Only a strictly greater stamp
// replaces, so the first of equal stamps stays.
template <class V>
inline bool version_beats(const V* best, Stamp candidate, Stamp reader) noexcept {
  return candidate <= reader && (best == nullptr || candidate > best->stamp);
}

}  // namespace vk

#endif
