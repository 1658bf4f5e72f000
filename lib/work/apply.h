#pragma once

// Applying, unapplying and switching changesets in a worktree. (These belong
// with recording; they live in their own file to keep it apart from the
// record core in lib/work/record.h.)
//
// Applying composes an in-flight changeset on top of the worktree's base
// together with the changesets already applied, rewrites the working files
// to match (unrecorded edits are merged three-way, never lost) and remembers
// it in the applied set; what it builds on (`after`) comes first. Unapplying
// takes an applied changeset out again, with everything that builds on it;
// its records stay. Switching makes another applied changeset current.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/file_change.h"
#include "core/uuid.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"
#include "lib/work/goto.h"

namespace trov::record {

struct ApplyOutcome {
  Uuid id;
  std::string title;
  uint64_t files_written = 0;
  // The rebase's, then merging with unrecorded edits, then the composition's.
  std::vector<Conflict> conflicts;
  // What applying its prerequisite first gave; none when nothing was applied for it.
  std::unique_ptr<ApplyOutcome> after;
};

struct UnapplyOutcome {
  Uuid id;
  // Applied changesets taken out with it because they build on it.
  std::vector<Uuid> also_unapplied;
  uint64_t files_written = 0;
  std::vector<Conflict> conflicts;
};

// Applies the changeset a reference names (an id, a unique leading part of
// one, or id/N for its current version), its in-flight prerequisites first,
// from the one at the bottom of the chain up. A chain of `after` links that
// comes back to a changeset already in it is refused before anything is
// applied. Needs the server.
client::Result<ApplyOutcome> apply_changeset(const ctx::Ctx& ctx, std::string_view reference);

// Takes an applied changeset and every applied changeset that builds on it
// out of the worktree. Works offline.
client::Result<UnapplyOutcome> unapply_changeset(const ctx::Ctx& ctx, std::string_view reference);

// Makes an applied changeset the current one; gives its record.
client::Result<local::LocalChangeset> switch_changeset(const ctx::Ctx& ctx, std::string_view reference);

// `trov apply` and `trov unapply`: at the tip (index 0) the apply or unapply
// above; while the worktree looks back at an older revision (index 1) the
// toggle of a changeset that landed there (go_to::toggle_landed).
using ApplyReport = std::variant<ApplyOutcome, go_to::ToggleReport>;
using UnapplyReport = std::variant<UnapplyOutcome, go_to::ToggleReport>;

// Defined beside the toggle, in lib/work/goto.cpp.
client::Result<ApplyReport> apply(const ctx::Ctx& ctx, std::string_view reference);
client::Result<UnapplyReport> unapply(const ctx::Ctx& ctx, std::string_view reference);

}  // namespace trov::record
