#pragma once

// The one conversion of a stored changeset row into its API record.

#include "api/changeset.h"
#include "server/db/changesets.h"

namespace trov::api {

// Copies the row's own fields; `files` are the paths of its loaded changes in
// order and `shared` is false only for a personal ("~") namespace. The
// relations, attestations, `changes` and `version_hash` stay empty: callers
// fill what they need.
ChangesetInfo changeset_info_from_row(const db::ChangesetRow& row);

}  // namespace trov::api
