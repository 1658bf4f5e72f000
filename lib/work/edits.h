#pragma once

// Changing a changeset's metadata (title, description, topic, stack,
// namespace) and taking it out of flight without landing it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/changeset.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"
#include "lib/work/apply.h"

namespace trov::changesets {

// The local record of a changeset the server has never seen, or the
// server's record after the update.
using UpdateOutcome = std::variant<local::LocalChangeset, api::ChangesetInfo>;

// A changeset known only locally has its record changed and saved;
// otherwise PATCH /projects/{project}/changesets/{id} and the local record,
// when there is one, refreshed from the answer.
client::Result<UpdateOutcome> update(const ctx::Ctx& ctx, std::string_view reference,
                                     const api::UpdateChangeset& body);

// update with the given title, description, topic and stack.
client::Result<UpdateOutcome> edit(const ctx::Ctx& ctx, std::string_view reference,
                                   const std::optional<std::string>& title,
                                   const std::optional<std::string>& description,
                                   const std::optional<std::string>& topic, const std::optional<std::string>& stack);

// update with the namespace: "/..." refused as a path the shell expanded,
// "personal/..." and "private/..." become the user's "~user/...".
client::Result<UpdateOutcome> move_to_namespace(const ctx::Ctx& ctx, std::string_view reference,
                                                std::string_view ns, bool history);

struct ArchiveOutcome {
  api::ChangesetInfo changeset;
  std::optional<record::UnapplyOutcome> unapplied;  // when it was applied here
};

// POST /projects/{project}/changesets/{id}/archive, the local record marked
// archived, and the changeset taken out of the worktree when applied there.
client::Result<ArchiveOutcome> archive(const ctx::Ctx& ctx, std::string_view reference);

}  // namespace trov::changesets
