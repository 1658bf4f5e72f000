#pragma once

// The database operations behind object transfer: which of a list of ids a
// project lacks, fetching objects as a frame stream, and uploading blobs and
// graph changes as one (optionally zstd-compressed) frame stream, all of it
// or nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
// The most one upload may expand to once decompressed (inclusive).
inline constexpr uint64_t UPLOAD_EXPANDED_LIMIT = 4294967296ull;  // 4 GiB

// Cuts a frame stream, given piece by piece, into frames, each checked
// against its id, decompressing a zstd body as it goes. Only the frame being
// cut is held, so memory is bounded by the largest object, not the body.
// Fails with the frame reader's messages, "corrupt zstd data: ..." and, past
// `limit` decompressed bytes, "compressed body expands past the size limit".
class FrameCutter {
 public:
  using OnFrame = std::function<CoreResult<void>(ObjectKind kind, const Hash& id, BytesView data)>;
  FrameCutter(bool zstd, uint64_t limit, OnFrame on_frame);
  ~FrameCutter();
  FrameCutter(const FrameCutter&) = delete;
  FrameCutter& operator=(const FrameCutter&) = delete;

  CoreResult<void> feed(BytesView piece);
  // The end of the body: a cut frame or an unfinished zstd frame is an error.
  CoreResult<void> finish();
  uint64_t frames() const { return frames_; }

 private:
  CoreResult<void> take(BytesView plain);
  CoreResult<void> cut();
  struct Zstd;
  bool zstd_;
  uint64_t limit_;
  OnFrame on_frame_;
  std::unique_ptr<Zstd> z_;
  Bytes pending_;  // bytes not yet cut, from pos_
  size_t pos_ = 0;
  uint64_t expanded_ = 0;
  uint64_t frames_ = 0;
};

// An upload body that can be read again from its start (each database
// attempt reads it anew): calls `piece` with its bytes in order.
using BodyReader = std::function<CoreResult<void>(const std::function<CoreResult<void>(BytesView)>& piece)>;
BodyReader body_in_memory(BytesView body);
BodyReader body_in_file(std::filesystem::path path);

// The refusals of an upload that need no database: frames, zstd, kinds and
// the canonical form of changes. A checker fed the body piece by piece; its
// errors are the 400 answers.
class UploadCheck {
 public:
  UploadCheck(bool zstd, uint64_t limit = UPLOAD_EXPANDED_LIMIT);
  db::ApiResult<void> feed(BytesView piece);
  db::ApiResult<uint64_t> finish();  // the number of frames

 private:
  std::optional<ApiError> refusal_;
  FrameCutter cutter_;
};

// Splits an upload body into frames, each checked against its id. A zstd
// body is decompressed as a stream of frames, and refused with "compressed
// body expands past the size limit" once it passes `limit`; nothing is kept
// of a body that fails.
CoreResult<std::vector<object::ObjectFrame>> decode_upload(BytesView body, bool zstd, uint64_t limit = UPLOAD_EXPANDED_LIMIT);

// Ids without repeats, first occurrences in list order.
std::vector<Hash> distinct_ids(std::span<const Hash> ids);

// The bodies of the operations, on a project already resolved.
db::ApiResult<std::vector<Hash>> missing_objects(sql::Conn& conn, int64_t project, std::span<const Hash> ids);
// Appends the frames of ids[from...] to `out` until it holds `budget` bytes
// or more, `max_ids` ids were looked at, or the ids run out; the index of the
// next id to send. Ids the project does not hold are skipped.
db::ApiResult<size_t> fetch_frames(sql::Conn& conn, int64_t project, std::span<const Hash> ids, size_t from,
                                   size_t budget, Bytes& out, size_t max_ids = SIZE_MAX);
// The whole reply at once, each id answered once (tests and small callers).
db::ApiResult<Bytes> fetch_objects(sql::Conn& conn, int64_t project, std::span<const Hash> ids, bool accept_zstd);
// Stores an upload that passed its checks, all of it or nothing, in one
// transaction; the number of frames.
db::ApiResult<uint64_t> store_upload(sql::Conn& conn, int64_t project, const BodyReader& body, bool zstd,
                                     uint64_t limit = UPLOAD_EXPANDED_LIMIT);
// Checks the body, then stores every frame in one transaction; the answer
// is {"stored": n}.
db::ApiResult<json::Value> upload_objects(sql::Conn& conn, int64_t project, BytesView body, bool zstd,
                                          uint64_t limit = UPLOAD_EXPANDED_LIMIT);
json::Value stored_answer(uint64_t frames);

// The operations as the handlers call them: the caller's access first.
db::ApiResult<std::vector<Hash>> op_missing_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                    std::span<const Hash> ids);
db::ApiResult<Bytes> op_fetch_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      std::span<const Hash> ids, bool accept_zstd);
db::ApiResult<json::Value> op_upload_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                             BytesView body, bool zstd);
// An upload already checked, read from `body`: the `code` ability, then
// every frame stored in one transaction.
db::ApiResult<json::Value> op_store_upload(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                           const BodyReader& body, bool zstd);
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
