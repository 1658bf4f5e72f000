/*
 * Passes the object transfer requests on to the api functions and holds uploads in a temporary
 * file until they have been checked. A fetch checks read access once, in objects_fetch_start, and
 * its project id and next index then drive objects_fetch_more. An upload runs through create, feed
 * for each piece and finish, and then objects_store_upload reads the file back by its path.
 */
#include "server/ops/transfer_ops.h"

#include <fmt/format.h>

#include <fstream>

#include "server/ops/temp_file.h"
#include "server/store/transfer.h"

namespace trov::ops {

db::ApiResult<std::vector<Hash>> objects_missing(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                 std::span<const Hash> ids) {
  return api::op_missing_objects(conn, caller, project, ids);
}

std::vector<Hash> fetch_order(std::span<const Hash> ids) { return api::distinct_ids(ids); }

db::ApiResult<FetchStart> objects_fetch_start(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                              std::span<const Hash> ids, Bytes& out) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  size_t next = TROV_TRY(api::fetch_frames(conn, access.project_id, ids, 0, FETCH_PIECE_BYTES, out, FETCH_PIECE_IDS));
  return FetchStart{access.project_id, next};
}

// Checks no access itself: project_id must come from objects_fetch_start, and ids must be the same
// list in the same order, as from is an index into it. With 2500 ids and little data, the pieces
// start at 0, 1000 and 2000.
db::ApiResult<size_t> objects_fetch_more(sql::Conn& conn, int64_t project_id, std::span<const Hash> ids, size_t from,
                                         Bytes& out) {
  return api::fetch_frames(conn, project_id, ids, from, FETCH_PIECE_BYTES, out, FETCH_PIECE_IDS);
}

db::ApiResult<void> objects_upload_access(sql::Conn& conn, const db::Caller& caller, std::string_view project) {
  TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Code));
  return {};
}

// Keep file declared before out: members are initialised in that order and the stream opens the
// file's path. Destruction runs the other way, so the stream closes before the file is let go.
struct UploadSpool::State {
  project_ops::SharedTempFile file;
  std::ofstream out;
  api::UploadCheck check;
  bool zstd;
  State(project_ops::SharedTempFile f, bool z) : file(std::move(f)), out(file.path(), std::ios::binary), check(z), zstd(z) {}
};

UploadSpool::UploadSpool(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here because State is complete only in this file. A moved-from spool holds no State,
// so its other methods must not be called.
UploadSpool::UploadSpool(UploadSpool&&) noexcept = default;
UploadSpool::~UploadSpool() = default;

namespace {
ApiError spool_failure(const std::string& what) {
  return ApiError::from_db_error(sql::DbError::other(fmt::format("spooling an upload: {}", what)));
}
}  // namespace

db::ApiResult<UploadSpool> UploadSpool::create(bool zstd) {
  auto f = project_ops::SharedTempFile::create();
  if (!f) return std::unexpected(spool_failure(f.error().message()));
  auto s = std::make_unique<State>(std::move(*f), zstd);
  // An ofstream does not throw by default, so a failed open shows only in its state.
  if (!s->out) return std::unexpected(spool_failure("cannot open the temporary file"));
  return UploadSpool(std::move(s));
}

db::ApiResult<void> UploadSpool::feed(std::string_view piece) {
  // Checked before it is written, so a refused piece never reaches the file.
  TROV_TRY(s_->check.feed(piece));
  s_->out.write(piece.data(), std::streamsize(piece.size()));
  if (!s_->out) return std::unexpected(spool_failure("writing the temporary file failed"));
  return {};
}

db::ApiResult<void> UploadSpool::finish() {
  TROV_TRY(s_->check.finish());
  // Closing flushes the buffer, so a full disk may show only now; the stream is therefore tested
  // after it.
  s_->out.close();
  if (!s_->out) return std::unexpected(spool_failure("writing the temporary file failed"));
  return {};
}

const std::filesystem::path& UploadSpool::path() const { return s_->file.path(); }
bool UploadSpool::zstd() const { return s_->zstd; }

// Call it only after finish() has succeeded; until then the last bytes may still sit in the
// stream's buffer.
db::ApiResult<json::Value> objects_store_upload(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                const UploadSpool& spool) {
  return api::op_store_upload(conn, caller, project, api::body_in_file(spool.path()), spool.zstd());
}

db::ApiResult<std::vector<std::pair<Hash, Hash>>> encoding_map(sql::Conn& conn, const db::Caller& caller,
                                                               std::string_view project, std::span<const Hash> ids) {
  return api::op_encoding_map(conn, caller, project, ids);
}

}  // namespace trov::ops
