#pragma once

// The database operations behind object transfer: which of a list of ids a
// project lacks, fetching objects as a frame stream, and uploading blobs and
// graph changes as one (optionally zstd-compressed) frame stream, all of it
// or nothing.

#include <functional>
#include <span>
#include <vector>

#include "core/file_change.h"
#include "core/frame.h"
#include "core/json.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::api {

// The route's body limit: an upload expands to at most this many bytes.
inline constexpr uint64_t OBJECTS_BODY_LIMIT = 1073741824;  // 1 GiB

// Splits an upload body into frames, each checked against its id. A zstd
// body is decompressed as a stream of frames, and refused with "compressed
// body expands past the size limit" once it passes `limit`; nothing is kept
// of a body that fails.
CoreResult<std::vector<object::ObjectFrame>> decode_upload(BytesView body, bool zstd, uint64_t limit = OBJECTS_BODY_LIMIT);

// The bodies of the operations, on a project already resolved.
db::ApiResult<std::vector<Hash>> missing_objects(sql::Conn& conn, int64_t project, std::span<const Hash> ids);
db::ApiResult<Bytes> fetch_objects(sql::Conn& conn, int64_t project, std::span<const Hash> ids, bool accept_zstd);
// Decodes the body, then stores every frame in one transaction; the answer
// is {"stored": n}.
db::ApiResult<json::Value> upload_objects(sql::Conn& conn, int64_t project, BytesView body, bool zstd,
                                          uint64_t limit = OBJECTS_BODY_LIMIT);

// The operations as the handlers call them: the caller's access first.
db::ApiResult<std::vector<Hash>> op_missing_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                    std::span<const Hash> ids);
db::ApiResult<Bytes> op_fetch_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      std::span<const Hash> ids, bool accept_zstd);
db::ApiResult<json::Value> op_upload_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                             BytesView body, bool zstd);
inline auto missing_objects_op(sql::Conn& c, const db::Caller& caller, std::string_view p, std::span<const Hash> ids) {
  return op_missing_objects(c, caller, p, ids);
}
inline auto fetch_objects_op(sql::Conn& c, const db::Caller& caller, std::string_view p, std::span<const Hash> ids,
                             bool accept_zstd) {
  return op_fetch_objects(c, caller, p, ids, accept_zstd);
}
inline auto upload_objects_op(sql::Conn& c, const db::Caller& caller, std::string_view p, BytesView body, bool zstd) {
  return op_upload_objects(c, caller, p, body, zstd);
}

// The new ids of the migrated objects among `ids` (distinct, in list order),
// ids without a row left out.
using EncodingMap = std::vector<std::pair<Hash, Hash>>;
db::ApiResult<EncodingMap> encoding_map(sql::Conn& conn, int64_t project, std::span<const Hash> ids);
db::ApiResult<EncodingMap> op_encoding_map(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                           std::span<const Hash> ids);
inline auto encoding_map_op(sql::Conn& c, const db::Caller& caller, std::string_view p, std::span<const Hash> ids) {
  return op_encoding_map(c, caller, p, ids);
}

// A failure of the object store as an operation answers it: the internal error.
ApiError from_store_error(const CoreError& e);

// One integer of a counting statement (none for NULL or no row), without
// parameters or with one text parameter.
db::ApiResult<std::optional<int64_t>> query_count(sql::Conn& conn, std::string_view sql);
db::ApiResult<std::optional<int64_t>> query_count_with_arg(sql::Conn& conn, std::string_view sql, std::string_view arg);

}  // namespace trov::api

namespace trov::ops {

// After a submit or a projection: each change with both sides offers its
// new blob for delta storage against its old one, in list order.
db::ApiResult<void> deltify_changed_blobs(sql::Conn& conn, int64_t project, const std::vector<FileChange>& changes);

}  // namespace trov::api

namespace trov::encoding {

// The projects without an encoding_migrated row, by id.
sql::DbResult<std::vector<std::pair<int64_t, std::string>>> op_projects_to_migrate(sql::Conn& conn);
inline auto projects_left_op(sql::Conn& c) { return op_projects_to_migrate(c); }

// Rewrites one project into the current object encoding and gives its
// report; the encoding migration supplies it.
using MigrateFn = std::function<sql::DbResult<json::Value>(sql::Conn&, int64_t project, std::string_view name, bool verify)>;
// In a transaction of its own: none when the project was migrated before.
sql::DbResult<std::optional<json::Value>> op_migrate_project(sql::Conn& conn, int64_t project, std::string_view name,
                                                             bool verify, const MigrateFn& migrate);
inline auto migrate_project_op(sql::Conn& c, int64_t project, std::string_view name, bool verify, const MigrateFn& m) {
  return op_migrate_project(c, project, name, verify, m);
}
// Raises the schema to version 19 once no project is left to migrate.
sql::DbResult<void> op_finish_migration(sql::Conn& conn);

}  // namespace trov::encoding
