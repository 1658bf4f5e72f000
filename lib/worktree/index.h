#pragma once

// The binary worktree index, `.trov/index`: the base file map with the id of
// the tree that holds it, and the stat cache of the scan, in one sorted run
// of entries keyed by path, followed by the SHA-256 of everything before.
//
//   "TROVIDX1" | base flag u8 | base id [32] | count u32 | entries | sha256 [32]
//   entry: len u32 | path | flags u8 | [base blob] [base graph] [size u64
//          mtime_ns u64 [stat blob]]
//   flags: 0x01 base entry, 0x02 base exec, 0x04 base link, 0x08 base graph,
//          0x10 stat entry, 0x20 stat exec, 0x40 stat link, 0x80 the stat
//          blob is the base blob (not written again)
// Integers are little-endian. A file that fails any check reads as no index.

#include <functional>
#include <optional>
#include <unordered_map>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/tree_walk.h"
#include "lib/worktree/state.h"
#include "lib/worktree/stored_base.h"

namespace trov::worktree {

inline constexpr std::string_view INDEX_MAGIC = "TROVIDX1";

struct IndexContent {
  std::optional<Hash> base_id;
  FileMap base;
  StatCache stat;
  bool operator==(const IndexContent&) const = default;
};

// The index bytes without the trailing digest.
Bytes write_index(const std::optional<Hash>& base_id, const FileMap& base, const StatCache& stat);
// write_index with the digest appended: the bytes of the file.
Bytes index_file_bytes(const std::optional<Hash>& base_id, const FileMap& base, const StatCache& stat);
// The content of a whole file (digest included), or none when not valid.
// With `stored`, the base entries are also given there as a snapshot (left
// empty when the file is not valid).
std::optional<IndexContent> read_index(BytesView bytes, StoredBase* stored = nullptr);
// Calls `visit` for each entry of a whole file (digest included), in path
// order, with its base entry and stat entry when it has them, and sets
// base_id; false when the file is not valid (possibly after some calls).
using IndexVisitor = std::function<void(std::string_view path, const FileRef* base, const IndexEntry* stat)>;
bool visit_index(BytesView bytes, std::optional<Hash>& base_id, const IndexVisitor& visit);
// The two checks of visit_index apart, for a caller that checks the digest
// while it visits: nothing visited is of use unless index_digest_ok holds.
bool index_digest_ok(BytesView bytes);
bool visit_index_unchecked(BytesView bytes, std::optional<Hash>& base_id, const IndexVisitor& visit);
// The file rewritten with new object ids for the base file map id and the
// base entries' graph ids; none when not valid or when nothing changes.
std::optional<Bytes> convert_index(BytesView bytes, const std::unordered_map<Hash, Hash, HashHasher>& ids);

}  // namespace trov::worktree
