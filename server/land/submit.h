#pragma once

// Submitting a changeset version: checks, graph recording, moving the
// changes onto the tip (or the series below), and the version and
// projection records.

#include <optional>
#include <string>
#include <vector>

#include "core/file_change.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/db/namespaces.h"
#include "server/land/rows.h"
#include "api/bodies.h"

namespace trov::ops {

// The request body of a submit, as the API reads it.
using SubmitChangeset = api::SubmitChangeset;

struct SubmitResult {
  db::ChangesetRow changeset;
  std::vector<Hash> missing;
};

db::ApiResult<SubmitResult> submit_changeset(sql::Conn& conn, const db::Caller& caller,
                                             const db::ProjectAccess& access, const Uuid& id,
                                             SubmitChangeset submit);

// The submit request's database operation: the project for the `code`
// ability, the submit, then the project's queue (whose outcome never changes
// the answer).
db::ApiResult<SubmitResult> submit_request(sql::Conn& conn, const db::Caller& caller, const std::string& project,
                                           const Uuid& id, SubmitChangeset submit);
inline constexpr auto& put_changeset_op = submit_request;
inline constexpr auto& submit_version = submit_request;

std::optional<std::string> ready_namespace_for(const db::ProjectAccess& access, const db::NamespaceAccess& na,
                                               std::string_view ns);

}  // namespace trov::ops
