#pragma once

// Changeset records: the binary form of a changeset's content, "tcr1", the
// file changes, then the conflicts. Records are keyed by record_id.

#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/file_change.h"
#include "core/hash.h"

namespace trov::codec {

inline constexpr BytesView CHANGESET_RECORD_MAGIC{"tcr1", 4};

struct ChangesetRecord {
  std::vector<FileChange> changes;
  std::vector<Conflict> conflicts;

  Bytes encode() const;
  bool operator==(const ChangesetRecord&) const = default;
};

// Deterministic for given lists; an empty `ops` list is not written.
Bytes encode_changeset_record(const std::vector<FileChange>& changes, const std::vector<Conflict>& conflicts);

// Corrupt "changeset record: <detail>" on failure. Paths are not checked.
CoreResult<ChangesetRecord> decode_changeset_record(BytesView bytes);

// SHA-256 over "trov-record", one zero byte, then the bytes.
Hash record_id(BytesView bytes);

}  // namespace trov::codec
