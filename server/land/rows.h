#pragma once

// Changeset rows as the landing engine reads them: the db layer's changeset
// rows and loaders (rows in flight come back moved to the tip and marked
// stale where the mainline changed their paths since their stored base), its
// topics and mainline tip, and the short id that messages name changesets by.

#include <string>

#include "core/uuid.h"
#include "server/db/changesets.h"
#include "server/db/topics.h"

namespace trov::ops {

// The first 8 characters of the id's text form.
std::string short_id(const Uuid& id);

// Whether the changeset is still in flight (active or conflicted).
inline bool in_flight(const db::ChangesetRow& row) {
  return row.state == ChangesetState::Active || row.state == ChangesetState::Conflicted;
}

}  // namespace trov::ops
