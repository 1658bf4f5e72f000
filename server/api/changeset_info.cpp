/*
 * Builds the API record of a changeset from its stored row alone, without a database call,
 * adapting the namespace, state and revision numbers on the way.
 */
#include "server/api/changeset_info.h"

#include <algorithm>

namespace trov::api {

ChangesetInfo changeset_info_from_row(const db::ChangesetRow& row) {
  ChangesetInfo info;
  info.id = row.id;
  info.owner = row.owner;
  info.title = row.title;
  info.description = row.description;
  info.topic = row.topic;
  info.topic_id = row.topic_id;
  info.namespace_ = row.namespace_;
  // The empty test comes first because front() is undefined on an empty string; an empty namespace
  // counts as shared.
  info.shared = row.namespace_.empty() || row.namespace_.front() != '~';
  info.state = std::string(changeset_state_text(row.state));
  info.version = row.version;
  // Clamped before the cast: a stored -1 becomes 0, not 18446744073709551615.
  info.base_seq = uint64_t(std::max<int64_t>(0, row.base_seq));
  info.conflicts = row.conflicts;
  info.created_at = row.created_at;
  info.updated_at = row.updated_at;
  if (row.landed_seq) info.landed_seq = uint64_t(std::max<int64_t>(0, *row.landed_seq));
  info.persona = row.persona;
  for (const auto& c : row.changes) info.files.push_back(c.path);
  info.after = row.after;
  info.queued = row.queued;
  info.draft = row.draft;
  info.stack = row.stack;
  info.topic_description = row.topic_description;
  return info;
}

}  // namespace trov::api
