#pragma once

// Looking back at an older mainline revision. A worktree either follows the
// tip or, after `trov goto`, looks at an older revision: the `history` of its
// state then holds the changesets set aside until the next sync, the
// changesets that landed in the revision looked at and those of them taken
// out of it. Recording, starting, applying and switching changesets refuse
// to run while the worktree looks back (ensure_at_tip).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_change.h"
#include "core/tree_walk.h"
#include "core/uuid.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/store.h"
#include "lib/worktree/state.h"

namespace trov::worktree {
struct Worktree;
}

// (`goto` is a C++ keyword, hence go_to.)
namespace trov::go_to {

// Nothing when the worktree follows the tip; otherwise the user error "this
// worktree is looking at @{base_seq}, not the tip, so it cannot {action}"
// with the hint that `trov sync` returns to the tip.
std::optional<client::Error> ensure_at_tip(const worktree::WorktreeState& state, std::string_view action);
// The same refusal as the error of a result, for the operations that stop on it.
client::Result<void> require_at_tip(const worktree::WorktreeState& state, std::string_view action);

// (id, title) of each changeset the history set aside, in order; the title
// is empty for a changeset without a local record. Empty without a history.
client::Result<std::vector<std::pair<Uuid, std::string>>> set_aside_changesets(const worktree::Worktree& wt,
                                                                               const local::LocalStore& store);

// ---------------------------------------------------------------- goto

struct GotoReport {
  std::string project;
  uint64_t from_seq = 0;
  uint64_t seq = 0;
  uint64_t tip_seq = 0;
  client::LogEntry entry;
  std::vector<std::pair<Uuid, std::string>> set_aside;
  uint64_t files_written = 0;
  std::vector<Conflict> conflicts;
};

// `trov goto <revision>`: a mainline revision (`@12`, `@` for the tip) or
// the revision a changeset landed in.
client::Result<GotoReport> go_to(const ctx::Ctx& ctx, std::string_view revision);

// Paths (a view, the paths of a changeset) as one `view` query value:
// joined with "," and percent-encoded.
std::string view_param(const std::vector<std::string>& view);

// The files of mainline revision `seq` within the view, every listed blob
// present in the local store afterwards.
client::Result<FileMap> fetch_revision_tree(client::Client& client, const local::LocalStore& store,
                                            std::string_view project, const std::vector<std::string>& view,
                                            uint64_t seq);

// The log entry of one mainline revision.
client::Result<client::LogEntry> fetch_log_entry(client::Client& client, std::string_view project, uint64_t seq);

// ---------------------------------------------------------------- taking landed changesets out

enum class Toggle { TakeOut, PutBack };

struct ToggleReport {
  uint64_t seq = 0;
  Uuid id;
  std::string title;
  std::vector<Uuid> also;
  std::vector<Uuid> out;
  uint64_t files_written = 0;
  std::vector<Conflict> conflicts;
};

// While looking back at @N: takes a changeset that landed in @N out of the
// worktree's files (with what builds on it), or puts it back (with what it
// builds on).
client::Result<ToggleReport> toggle_landed(const ctx::Ctx& ctx, std::string_view argument, Toggle direction);

}  // namespace trov::go_to
