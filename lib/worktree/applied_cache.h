#pragma once

// Caches of a worktree's .trov that commands read in place of slower work.
//
// A binary copy of applied.json kept beside it (.trov/applied.cache), so that
// a command that does not change the applied set reads the file changes
// without parsing the JSON. It is tied to one applied.json by that file's
// identity (applied_json_key: its inode, size and times; the file is only
// replaced by a rename): any rewrite (by this client, an older one, a
// restore or a hand edit) is another file, and the copy is then ignored and
// made again. (Tied by a sum of the bytes, a whole tree's applied.json
// would be read and hashed by every command, and again as it is written.)
//
//   "TROVAPC6" | key [32] | digest [32] | sets u32 |
//   (uuid [16] | changes u32 | change*)* | sha256 [32]
// (change: as append_change writes it; digest: applied_digest of the sets;
// the seal is the SHA-256 of all before it but the key, which is set once
// the file it is tied to is in place.)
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
#include "platform/mapped_file.h"

namespace trov::worktree {

// The identity of the applied.json under root as it stands, and its key;
// none when it is missing.
std::optional<platform::FileIdentity> applied_json_identity(const std::filesystem::path& root);
Hash applied_json_key(const platform::FileIdentity& file);
std::optional<Hash> applied_json_key(const std::filesystem::path& root);

struct AppliedCache {
  // applied_json_key of the applied.json the copy was made beside.
  Hash key;
  Hash digest;  // applied_digest(applied)
  AppliedChanges applied;
};

std::filesystem::path applied_cache_path(const std::filesystem::path& root);

Bytes encode_applied_cache(const AppliedCache& cache);
Bytes encode_applied_cache(const Hash& key, const Hash& digest, const AppliedChanges& applied);
// One changeset's changes, as the copy holds them.
struct AppliedSetView {
  Uuid id;
  std::span<const FileChange> changes;
};
// The same from the sets in id order.
Bytes encode_applied_cache(const Hash& key, const Hash& digest, std::span<const AppliedSetView> sets);
// Ties encoded bytes to another applied.json (its key).
void set_applied_cache_key(Bytes& bytes, const Hash& key);
std::optional<AppliedCache> decode_applied_cache(BytesView bytes);

// The copy under root when it is there, reads, and is tied to the
// applied.json of this key.
std::optional<AppliedCache> read_applied_cache(const std::filesystem::path& root, const Hash& key);
// The copy under root when it is there and reads, whatever file it is tied
// to: the caller compares its key.
std::optional<AppliedCache> read_any_applied_cache(const std::filesystem::path& root);
// Written through a temporary file; failures are left alone (the copy is
// only a cache: without it commands parse applied.json).
void write_applied_cache(const std::filesystem::path& root, const AppliedCache& cache);
// The same, of the applied set as it is (not copied).
void write_applied_cache(const std::filesystem::path& root, const Hash& key, const Hash& digest,
                         const AppliedChanges& applied);
// The digest of the applied set that applied.json holds, read from the
// copy's header without decoding the changes, else from the file (whose
// copy is then written); none when the file does not read. A missing
// applied.json holds the empty set.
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
CacheDifference differ_from_cache(const std::vector<std::pair<std::string, FileRef>>& scanned,
                                  const WorkingCache& cache);
Bytes encode_working_cache(const WorkingCache& cache);
std::optional<WorkingCache> decode_working_cache(std::shared_ptr<const Bytes> bytes);
std::optional<WorkingCache> read_working_cache(const std::filesystem::path& root);
void write_working_cache(const std::filesystem::path& root, const WorkingCache& cache);

}  // namespace trov::worktree
