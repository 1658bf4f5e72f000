#pragma once

// Caches of a worktree's .trov that commands read in place of slower work.
//
// A binary copy of applied.json kept beside it (.trov/applied.cache), so that
// a command that does not change the applied set reads the file changes
// without parsing the JSON. It is tied to one applied.json by a sum of that
// file's bytes (applied_json_sum): any rewrite (by this client, an older
// one, a restore or a hand edit) gives another sum, and the copy is then
// ignored and made again.
//
//   "TROVAPC4" | json_sum [32] | digest [32] | sets u32 |
//   (uuid [16] | changes u32 | change*)* | sha256 [32]
// (change: as append_change writes it; digest: applied_digest of the sets.)
// A file that fails any check reads as none.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/tree_walk.h"
#include "lib/error.h"
#include "lib/worktree/state.h"

namespace trov::worktree {

// The sum that ties the copy to applied.json's bytes, the pieces' one after
// another: the SHA-256 of their length (8 bytes, little-endian) and of the
// SHA-256 of each 1 MiB block of them in turn. The blocks' sums can be
// worked out on several threads (a whole tree's applied.json is tens of
// megabytes): on up to `threads`, where the caller has the machine to
// itself (the load of a worktree has other work on every core).
Hash applied_json_sum(std::span<const std::string_view> pieces, unsigned threads = 1);
Hash applied_json_sum(BytesView bytes, unsigned threads = 1);

struct AppliedCache {
  // SHA-256 of the applied.json bytes the copy was made from.
  Hash json_sum;
  Hash digest;  // applied_digest(applied)
  AppliedChanges applied;
};

std::filesystem::path applied_cache_path(const std::filesystem::path& root);

Bytes encode_applied_cache(const AppliedCache& cache);
Bytes encode_applied_cache(const Hash& json_sum, const Hash& digest, const AppliedChanges& applied);
// One changeset's changes, as the copy holds them.
struct AppliedSetView {
  Uuid id;
  std::span<const FileChange> changes;
};
// The same from the sets in id order.
Bytes encode_applied_cache(const Hash& json_sum, const Hash& digest, std::span<const AppliedSetView> sets);
std::optional<AppliedCache> decode_applied_cache(BytesView bytes);

// The copy under root when it is there, reads, and was made from the bytes
// whose SHA-256 this is.
std::optional<AppliedCache> read_applied_cache(const std::filesystem::path& root, const Hash& json_sum);
// The copy under root when it is there and reads, whatever bytes it was made
// from: the caller compares its json_sum (so that the sum can be taken while
// the copy is read).
std::optional<AppliedCache> read_any_applied_cache(const std::filesystem::path& root);
// Written through a temporary file; failures are left alone (the copy is
// only a cache: without it commands parse applied.json).
void write_applied_cache(const std::filesystem::path& root, const AppliedCache& cache);
// The same, of the applied set as it is (not copied).
void write_applied_cache(const std::filesystem::path& root, const Hash& json_sum, const Hash& digest,
                         const AppliedChanges& applied);
// The digest of the applied set that applied.json holds, read from the
// copy's header without decoding the changes: none when the copy is missing
// or was made from other bytes. A missing applied.json holds the empty set.
std::optional<Hash> applied_digest_on_disk(const std::filesystem::path& root);

// The working files as the last undo snapshot stored them (.trov/working.cache):
// the tree's id and its files, so that the next snapshot stores only the files
// that differ from it.
//   "TROVWRK1" | tree [32] | files u32 | (len u32 | path | ref)* | sha256 [32]
// The files are in path order, each path once; a file that holds them in any
// other order reads as none.
struct WorkingCache {
  Hash tree;
  std::vector<std::pair<std::string_view, FileRef>> files;
  // What the paths point into (the bytes read, or the map they come from).
  std::shared_ptr<const void> paths;
};
// The files of a map, in place over it (kept by the cache).
WorkingCache working_cache_of(const Hash& tree, std::shared_ptr<const FileMap> files);
// The scanned files that differ from the cache's (in path order), and the
// cache's paths that the scan no longer has; worked out a span of the
// paths at a time on several threads.
struct CacheDifference {
  std::vector<std::pair<std::string_view, FileRef>> differ;
  std::vector<std::string_view> gone;
};
CacheDifference differ_from_cache(const FileMap& scanned, const WorkingCache& cache);
Bytes encode_working_cache(const WorkingCache& cache);
std::optional<WorkingCache> decode_working_cache(std::shared_ptr<const Bytes> bytes);
std::optional<WorkingCache> read_working_cache(const std::filesystem::path& root);
void write_working_cache(const std::filesystem::path& root, const WorkingCache& cache);

}  // namespace trov::worktree
