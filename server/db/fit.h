#pragma once

// The changeset fit check: whether a changeset, with the in-flight
// changesets it builds on, applies cleanly onto the tip and onto each ref's
// revision, and which conflicts it meets there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/land.h"
#include "server/db/changesets.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::db {

// What the check needs of the landing engine, over one object cache that
// serves the projection and every rebase of one call.
class FitSession {
 public:
  virtual ~FitSession() = default;
  // The changeset as it stands on the current tip.
  virtual ApiResult<ChangesetRow> project_onto_tip(const ChangesetRow& row) = 0;
  // The in-flight changesets below `after`, bottom-most first.
  virtual ApiResult<std::vector<ChangesetRow>> after_chain(const std::optional<Uuid>& after) = 0;
  // The conflicts of rebasing the labelled members in order onto the tree.
  virtual ApiResult<std::vector<Conflict>> rebase_series(
      const Hash& tree, const std::vector<std::pair<std::string, std::vector<FileChange>>>& series) = 0;
};
using FitSessionFactory = std::function<std::unique_ptr<FitSession>(sql::Conn&, int64_t project_id)>;
// Installed by the landing engine.
void set_fit_sessions(FitSessionFactory factory);

// One entry per revision checked: the tip first (named "tip"), then every
// ref by name; with `ref` given only the entries of that name.
ApiResult<std::vector<api::RefCheck>> check_changeset_onto(sql::Conn& conn, const ProjectAccess& project,
                                                           const ChangesetRow& row, const std::optional<std::string>& ref);

}  // namespace trov::db
