#pragma once

// Changeset rows: the shared changeset SELECT and its decoder, the loaders
// built on it, the in-memory advance of in-flight changesets to the tip,
// content from the records store, and the resolution of a typed id prefix.
// Versions, contents and the path index of a changeset.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "core/states.h"
#include "core/uuid.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/db/namespaces.h"
#include "server/sql/conn.h"

namespace trov::db {

struct ChangesetRow {
  Uuid id;
  int64_t project_id = 0;
  int64_t owner_id = 0;
  std::string owner;
  std::string title;
  std::string description;
  std::optional<std::string> topic;
  std::string namespace_;
  ChangesetState state = ChangesetState::Active;
  uint32_t version = 0;
  int64_t base_seq = 0;
  Hash content;
  std::optional<int64_t> landed_seq;
  std::string persona;
  std::string created_at;
  std::string updated_at;
  std::optional<Uuid> after;
  bool queued = false;
  std::optional<Uuid> topic_id;
  std::optional<int64_t> stale_seq;
  bool draft = false;
  std::string stack;
  std::string topic_description;
  // Filled from the content record by load_changeset_contents.
  std::vector<FileChange> changes;
  std::vector<Conflict> conflicts;
};

// The 23 columns of the shared SELECT and its FROM clause; a WHERE clause
// follows after one space.
extern const std::string_view CHANGESET_SELECT;

sql::DbResult<ChangesetRow> decode_row_changeset(const sql::Row& r);

enum class AdvanceMode { Tip, Given };
// Active rows based below their target revision take it as base_seq; those
// whose paths mainline changed since their stored base also get stale_seq.
// Nothing is written.
sql::DbResult<void> advance_base_seqs(sql::Conn& conn, std::vector<ChangesetRow>& rows, AdvanceMode mode,
                                      int64_t seq = 0);
sql::DbResult<void> load_changeset_contents(sql::Conn& conn, std::vector<ChangesetRow>& rows);

sql::DbResult<std::vector<ChangesetRow>> query_changesets(sql::Conn& conn, std::string_view where,
                                                          std::vector<sql::Value> params);
sql::DbResult<std::vector<ChangesetRow>> query_changesets_with_content(sql::Conn& conn, std::string_view where,
                                                                       std::vector<sql::Value> params);
sql::DbResult<std::vector<ChangesetRow>> query_project_changesets_with_content(sql::Conn& conn,
                                                                               std::string_view where,
                                                                               int64_t project_id);
sql::DbResult<std::vector<ChangesetRow>> query_changesets_raw(sql::Conn& conn, std::string_view where,
                                                              const std::vector<std::string>& params);
sql::DbResult<std::optional<ChangesetRow>> load_changeset(sql::Conn& conn, const Uuid& id);
sql::DbResult<std::vector<ChangesetRow>> load_changesets_by_ids(sql::Conn& conn, const std::vector<Uuid>& ids);
sql::DbResult<std::vector<ChangesetRow>> load_changesets_by_ids_with_content(sql::Conn& conn,
                                                                             const std::vector<Uuid>& ids);
sql::DbResult<std::vector<ChangesetRow>> load_changesets_by_ids_at(sql::Conn& conn, const std::vector<Uuid>& ids,
                                                                   int64_t seq);
ApiResult<std::optional<ChangesetRow>> changeset_with_projection(sql::Conn& conn, const Uuid& id);
ApiResult<ChangesetRow> find_changeset(sql::Conn& conn, const Caller& caller, const ProjectAccess& project,
                                       std::string_view text);
ApiResult<ChangesetRow> resolve_changeset_prefix(sql::Conn& conn, const Caller& caller, const ProjectAccess& project,
                                                 const NamespaceAccess& na, std::string_view text);

// The landing engine's projection of a stale row onto its base_seq; until it
// is installed a row comes back unchanged.
using ProjectChangesetFn = std::function<ApiResult<ChangesetRow>(sql::Conn&, ChangesetRow)>;
void set_project_changeset(ProjectChangesetFn fn);
ApiResult<ChangesetRow> project_changeset(sql::Conn& conn, ChangesetRow row);

// The records store's batch read: one record per hash, in order. Until the
// store installs its own, records are read from the records table.
struct StoredRecord {
  std::vector<FileChange> changes;
  std::vector<Conflict> conflicts;
};
using GetRecordsFn = std::function<sql::DbResult<std::vector<StoredRecord>>(sql::Conn&, int64_t project_id,
                                                                          const std::vector<Hash>& hashes)>;
void set_get_records(GetRecordsFn fn);
sql::DbResult<std::vector<StoredRecord>> get_records(sql::Conn& conn, int64_t project_id,
                                                     const std::vector<Hash>& hashes);

// ------------------------------------------------------------ versions

struct VersionContent {
  std::vector<FileChange> changes;
  int64_t base_seq = 0;
  std::string namespace_;
};

sql::DbResult<std::optional<VersionContent>> load_version(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                                                          int64_t version);
// json_hash when set, else content; none for a missing row or a value that
// is not 32 bytes.
sql::DbResult<std::optional<Hash>> version_content_hash(sql::Conn& conn, const Uuid& changeset, int64_t version);
sql::DbResult<std::optional<Hash>> version_legacy_hash(sql::Conn& conn, const Uuid& changeset, int64_t version);
sql::DbResult<Hash> insert_changeset_version(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                                             int64_t version, int64_t base_seq, const std::vector<FileChange>& changes,
                                             int64_t user_id, int64_t persona_id, std::string_view created_at,
                                             std::string_view namespace_);
sql::DbResult<Hash> set_changeset_content(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                                          const std::vector<FileChange>& changes,
                                          const std::vector<Conflict>& conflicts);
// Brings changeset_paths of one changeset from the old path set to the new.
ApiResult<void> update_changeset_path(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                                      const std::vector<FileChange>* old_changes,
                                      const std::vector<FileChange>& new_changes);

}  // namespace trov::db
