#pragma once

// Diffs: the worktree's unrecorded edits, split into hunks whose ids
// recording by hunk accepts, and the changes of anything the revision
// syntax names (mainline revisions and ranges, changesets, their versions
// and the interdiff of two versions), each file rendered as a unified diff.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/hunks.h"
#include "core/uuid.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/store.h"
#include "lib/revision.h"

namespace trov::diff {

// A changed path and its kind: "added", "modified", "mode" or "deleted".
struct PathChange {
  std::string path;
  std::string kind;
  bool operator==(const PathChange&) const = default;
};

// One changed path of the unrecorded edits: the expected entry (base plus
// applied changesets) and the working one, their contents, and either its
// line hunks or its one whole-file hunk id.
struct FileDiff {
  std::string path;
  std::string kind;
  std::optional<FileRef> old_entry;
  std::optional<FileRef> new_entry;
  std::optional<Bytes> old_content;
  std::optional<Bytes> new_content;
  std::vector<Hunk> hunks;
  std::optional<std::string> whole_file;  // the whole-file hunk id
};

// A hunk of the unrecorded diff with the path it belongs to; a whole-file
// hunk has every line number 0.
struct PathHunk {
  std::string path;
  std::string id;
  uint64_t old_start = 0;
  uint64_t old_lines = 0;
  uint64_t new_start = 0;
  uint64_t new_lines = 0;
  bool whole_file = false;
  bool operator==(const PathHunk&) const = default;
};

struct UnrecordedDiff {
  std::vector<PathChange> files;
  std::vector<PathHunk> hunks;
  std::string diff;
};

// The hunks of one file: its line hunks, or its whole-file hunk.
void compute_hunks(FileDiff& fd);

// The diff text of one file of the unrecorded diff.
std::string file_text(const FileDiff& fd);

// The unrecorded edits of the context's worktree, limited to the path
// arguments (none: all). Offline; writes the worktree back.
client::Result<UnrecordedDiff> unrecorded(const ctx::Ctx& ctx, const std::vector<std::string>& paths);

struct FetchedChanges {
  std::optional<std::pair<uint64_t, uint64_t>> rebased;  // from_base, to_base
  std::string label;
  std::vector<FileChange> changes;
  std::optional<Uuid> id;
};

struct RevisionDiff {
  std::string label;
  std::vector<FileChange> changes;
  std::string diff;
  std::optional<Uuid> id;
};

// The diff of what a revision text names, limited to the paths.
client::Result<RevisionDiff> revision_diff(const ctx::Ctx& ctx, std::string_view rev,
                                           const std::vector<std::string>& paths);

client::Result<FetchedChanges> fetch_changes(client::Client& client, const local::LocalStore& store,
                                             std::string_view project, std::string_view text,
                                             const revision::RevSpec& spec);

// The tip's revision number; 0 when the mainline has none.
client::Result<uint64_t> tip_seq(client::Client& client, std::string_view project);

client::Result<client::TreeDiff> tree_diff(client::Client& client, std::string_view project, uint64_t from,
                                           std::optional<uint64_t> to);

// The diff text of the changes, their blobs read from the local store.
client::Result<std::string> load_change_blobs(const local::LocalStore& store, const std::vector<FileChange>& changes);

// One file's diff: "Binary file `{}` differs\n" when either side is binary,
// else a unified diff with three lines of context and a/ b/ headers.
std::string text_file_diff(std::string_view path, const std::optional<Bytes>& old_content,
                           const std::optional<Bytes>& new_content);

}  // namespace trov::diff
