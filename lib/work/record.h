#pragma once

// Recording edits into changesets: the target changeset of `record`, the
// selection of paths and hunks, the record core that recomputes a
// changeset's file changes so that, composed with the other applied
// changesets, they give the working files, and the push of the new version.
// Everything up to the push works offline; an unreachable server leaves the
// version queued in the local store for the next sync.
//
// Applying, unapplying and switching live in lib/work/apply.h; starting a
// changeset in lib/work/new.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/tree_walk.h"
#include "core/uuid.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"
#include "lib/local/store.h"
#include "lib/work/diff.h"
#include "lib/worktree/compose.h"

namespace trov::worktree {
struct Worktree;
struct Unrecorded;
}

namespace trov::record {

// One file of a changeset after recording; a rename's path is "old → new".
struct RecordedFile {
  std::string path;
  std::string kind;  // "added", "deleted", "modified", "mode", "renamed"
  bool operator==(const RecordedFile&) const = default;
};

struct RecordReport {
  std::vector<RecordedFile> files;  // the changeset's files after recording
  size_t changed = 0;               // how many of them this record changed (0 when nothing was new)
  std::optional<std::string> warning;  // the push failed for another reason than an unreachable server
  std::optional<uint32_t> version;     // server_version after a successful push
  bool queued = false;                 // the server was unreachable; the next sync sends it
  // The files as RecordArgs::render_files gave them, when it was given and
  // files were listed.
  std::optional<std::string> files_text;
};

struct RecordOutcome {
  local::LocalChangeset record;
  RecordReport report;
};

struct RecordArgs {
  std::vector<std::string> paths;  // paths and hunk ids
  std::optional<std::string> id;   // -c
  std::optional<std::string> title;
  std::optional<std::string> note;
  bool force = false;
  // Called once, just before the first change to the worktree or its
  // records (never when there is nothing to record): where the command's
  // undo point is taken.
  std::function<void()> before_change;
  // How the caller prints the files: called with them on the thread that
  // lists them, while the record goes on.
  std::function<std::string(const std::vector<RecordedFile>&)> render_files;
};

// Path -> entry standing in for the working file of that path.
using OverrideMap = FileMap;

// `trov record` (and the daemon's record pass).
client::Result<RecordOutcome> record(const ctx::Ctx& ctx, const RecordArgs& args);

// The record core: the target's changes recomputed for the selected paths
// (empty: all), then stored, written into the applied set and pushed.
client::Result<RecordReport> record_changes(const ctx::Ctx& ctx, worktree::Worktree& wt,
                                            const local::LocalStore& store, const Uuid& target,
                                            const std::vector<std::string>& selected, const OverrideMap& overrides,
                                            bool force);

// record_changes without overrides.
client::Result<RecordReport> record_into(const ctx::Ctx& ctx, worktree::Worktree& wt, const local::LocalStore& store,
                                         const Uuid& target, const std::vector<std::string>& selected, bool force);

// The worktree's base file map with every applied changeset composed on
// top in order (one left out when given).
client::Result<worktree::Composed> compose_applied(const worktree::Worktree& wt, const local::LocalStore& store,
                                                   const std::optional<Uuid>& leave_out);

// The file map a changeset's changes are relative to: the base with the
// changes of its applied `after` ancestors (at most 65 of them).
client::Result<FileMap> changeset_base(const worktree::Worktree& wt, const local::LocalStore& store,
                                       const std::optional<Uuid>& after);

// Pushes the record as a new version (updated in place and stored on success).
client::Result<void> push_record(client::Client& client, const local::LocalStore& store, std::string_view project,
                                 local::LocalChangeset& record);

// sync::push_version, under the name record uses: uploads the objects that
// the changes name and the server lacks, sends the version and takes the
// server's answer into the record.
client::Result<void> push_version(client::Client& client, const local::LocalStore& store, std::string_view project,
                                  local::LocalChangeset& record, bool force);

// ---------------------------------------------------------------- the target

// One changeset applied in the worktree, from the text the user typed
// (revision syntax; an id prefix; id/N for the version the worktree has).
client::Result<Uuid> resolve_applied(const worktree::Worktree& wt, const local::LocalStore& store,
                                     std::string_view text);

// ---------------------------------------------------------------- hunks and paths

// Every unrecorded edit, in path order. Offline; writes nothing.
client::Result<std::vector<diff::FileDiff>> unrecorded_file_diffs(worktree::Worktree& wt,
                                                                  const local::LocalStore& store);
// The same from what the quick scan found (worktree::quick_unrecorded), for
// the paths `wanted` takes; none when a composed blob is no longer stored.
client::Result<std::optional<std::vector<diff::FileDiff>>> quick_file_diffs(
    const worktree::Worktree& wt, const local::LocalStore& store, std::vector<worktree::Unrecorded> changes,
    const std::function<bool(std::string_view)>& wanted);

// The old text with only the chosen line hunks applied.
Bytes partial_text(const diff::FileDiff& fd, const std::set<std::string>& chosen);

struct Selection {
  std::vector<std::string> paths;
  OverrideMap overrides;
};

// Splits arguments into paths and hunk ids and builds the selection: the
// chosen files' paths, and for files of which only some hunks were chosen a
// stored blob of the partial text as override.
client::Result<Selection> select(const ctx::Ctx& ctx, worktree::Worktree& wt, const local::LocalStore& store,
                                 const std::vector<std::string>& args);

}  // namespace trov::record
