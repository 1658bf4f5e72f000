#pragma once

// The object transfer operations as the handlers run them: which objects a
// project lacks, its objects as a frame stream sent in pieces, uploads
// spooled to a temporary file and checked as they arrive, then stored, and
// the encoding map of migrated ids.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/json.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

// The most ids one encoding-map request may name: the client's batch size.
inline constexpr size_t MAX_MAP_IDS = 2000;
// A fetch sends its frames on once it holds this many uncompressed bytes,
// or has looked this many ids up (one database operation each time).
inline constexpr size_t FETCH_PIECE_BYTES = 1 << 20;
inline constexpr size_t FETCH_PIECE_IDS = 1000;

db::ApiResult<std::vector<Hash>> objects_missing(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                 std::span<const Hash> ids);

// The ids a fetch answers, in request order: each once.
std::vector<Hash> fetch_order(std::span<const Hash> ids);

// The first piece of a fetch, after the caller's read access: frames of ids
// from the start, as far as FETCH_PIECE_BYTES or FETCH_PIECE_IDS allow.
struct FetchStart {
  int64_t project_id = 0;
  size_t next = 0;  // the index of the next id to send
};
db::ApiResult<FetchStart> objects_fetch_start(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                              std::span<const Hash> ids, Bytes& out);
// The next piece, from ids[from]; the index after it.
db::ApiResult<size_t> objects_fetch_more(sql::Conn& conn, int64_t project_id, std::span<const Hash> ids, size_t from,
                                         Bytes& out);

// Whether the caller may upload to the project (the `code` ability).
db::ApiResult<void> objects_upload_access(sql::Conn& conn, const db::Caller& caller, std::string_view project);

// An upload body on its way to a temporary file, checked piece by piece
// (frames, zstd, kinds, canonical changes) so that a bad body is refused
// before any of it is stored. The file goes when the spool does.
class UploadSpool {
 public:
  static db::ApiResult<UploadSpool> create(bool zstd);
  UploadSpool(UploadSpool&&) noexcept;
  ~UploadSpool();
  db::ApiResult<void> feed(std::string_view piece);
  db::ApiResult<void> finish();
  const std::filesystem::path& path() const;
  bool zstd() const;

 private:
  struct State;
  explicit UploadSpool(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Stores a finished spool's frames in one transaction: {"stored": n}.
db::ApiResult<json::Value> objects_store_upload(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                const UploadSpool& spool);

db::ApiResult<std::vector<std::pair<Hash, Hash>>> encoding_map(sql::Conn& conn, const db::Caller& caller,
                                                               std::string_view project, std::span<const Hash> ids);

}  // namespace trov::ops
