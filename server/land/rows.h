#pragma once

// Changeset rows as the landing engine reads them: the shared changeset
// SELECT, its loaders (rows in flight come back moved to the tip and marked
// stale where the mainline changed their paths since their stored base), the
// mainline tip and the short id that messages name changesets by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "core/states.h"
#include "core/uuid.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

// The first 8 characters of the id's text form.
std::string short_id(const Uuid& id);

}  // namespace trov::ops

namespace trov::db {

struct ChangesetRow {
  Uuid id{};
  int64_t project_id = 0;
  int64_t owner_id = 0;
  std::string owner;
  std::string title;
  std::string description;
  std::string namespace_;
  std::optional<Uuid> topic_id;
  std::optional<std::string> topic_name;
  ChangesetState state = ChangesetState::Active;
  uint32_t version = 0;
  int64_t base_seq = 0;
  std::optional<int64_t> stale_seq;
  std::optional<int64_t> landed_seq;
  std::optional<Uuid> after;
  bool queued = false;
  bool draft = false;
  std::string created_at;
  std::optional<Hash> content;
  // The content record, when loaded.
  std::vector<FileChange> changes;
  std::vector<Conflict> conflicts;

  bool in_flight() const { return state == ChangesetState::Active || state == ChangesetState::Conflicted; }
};

// "?1, ?2, ... ?n": the placeholders of an IN list.
std::string placeholder_list(size_t n);

struct MainlineTip {
  int64_t seq = 0;
  Hash tree;
  std::string created_at;
};

// The shared SELECT with a condition ("WHERE ..." and maybe ORDER BY) over
// `changesets c`; rows as stored, without content.
sql::DbResult<std::vector<ChangesetRow>> query_changesets(sql::Conn& conn, std::string_view condition,
                                                          sql::Params params);
// The same with each row's content record loaded.
sql::DbResult<std::vector<ChangesetRow>> query_changesets_with_content(sql::Conn& conn, std::string_view condition,
                                                                       sql::Params params);
sql::DbResult<void> load_changeset_contents(sql::Conn& conn, std::vector<ChangesetRow>& rows);
// Rows by id text (any project), completed against the newest revision or
// against `at_seq`: active rows behind it move there and are marked stale
// when a later mainline change touched one of their paths.
sql::DbResult<std::vector<ChangesetRow>> load_changesets_by_ids(sql::Conn& conn, const std::vector<std::string>& ids,
                                                                std::optional<int64_t> at_seq = std::nullopt);
sql::DbResult<std::optional<ChangesetRow>> load_changeset(sql::Conn& conn, const Uuid& id);

sql::DbResult<MainlineTip> mainline_tip(sql::Conn& conn, int64_t project_id);
ApiResult<Hash> mainline_tree_at(sql::Conn& conn, int64_t project_id, int64_t seq);

// The changeset the caller may see whose id is, or begins with, `text`.
ApiResult<ChangesetRow> find_changeset(sql::Conn& conn, const Caller& caller, const ProjectAccess& access,
                                       std::string_view text);

}  // namespace trov::db
