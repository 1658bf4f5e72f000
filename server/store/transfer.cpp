/*
 * Moves objects between clients and a project's store as a stream of frames, each with a kind, an
 * id, a length and its data. Uploaded bytes pass through FrameCutter, which expands zstd if asked,
 * cuts out whole frames, checks their hashes and hands them to a callback that checks, collects or
 * stores them. Downloads go the other way: stored objects are expanded to their full form and
 * written as frames. The `op_` functions that take a caller settle access to the project before
 * the work starts. Smaller parts look up re-encoded ids, run a project's migration in a
 * transaction and deltify changed blobs.
 */
#include "server/store/transfer.h"

#include <fmt/format.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_set>

#include "core/change_encoding.h"
#include "core/compress.h"
#include "core/graph_store.h"
#include "server/db/migrate.h"
#include "server/store/conn_store.h"
#include "server/store/errors.h"
#include "server/store/object_cache.h"
#include "server/store/objects.h"

namespace trov::api {

namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Reads eight bytes, highest first: six zero bytes, then 01 and 02, give 258. The cast to uint8_t
// matters where char is signed, as a byte of 0x80 or more would otherwise set the high bits too.
uint64_t frame_length(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

db::ApiResult<void> from_db(sql::DbResult<void> r) {
  if (!r) return std::unexpected(from_store_error(packs::from_db_error(r.error())));
  return {};
}

// Pieces read from a file holding an upload body.
constexpr size_t kReadPiece = 1 << 20;

}  // namespace

// Store failures are the server's own, so they become status 500; faults in an uploaded body are
// reported through db::bad_request instead.
ApiError from_store_error(const CoreError& e) {
  ApiError a;
  a.status = 500;
  a.error = "internal";
  a.message = "internal error: " + store::error_chain(e);
  return a;
}

// Decompression state, made only for zstd bodies, so `z_` is null for plain ones. The context may
// be null when it cannot be allocated, which `feed` checks before use.
struct FrameCutter::Zstd {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> d{ZSTD_createDCtx()};
  Bytes chunk = Bytes(ZSTD_DStreamOutSize(), '\0');
  bool complete = true;  // nothing fed, or the last frame ended
};

FrameCutter::FrameCutter(bool zstd, uint64_t limit, OnFrame on_frame)
    : zstd_(zstd), limit_(limit), on_frame_(std::move(on_frame)) {
  if (zstd_) z_ = std::make_unique<Zstd>();
}

FrameCutter::~FrameCutter() = default;

// Hands on as many whole frames as the buffer holds and leaves a partial one for the next call. In
// the header the kind is byte 0, the id bytes 1 to 32 and the length bytes 33 to 40.
CoreResult<void> FrameCutter::cut() {
  while (pending_.size() - pos_ >= object::FRAME_HEADER_SIZE) {
    const char* at = pending_.data() + pos_;
    auto kind = TROV_TRY(object::kind_from_byte(uint8_t(at[0])));
    uint64_t len = frame_length(at + 33);
    // The length comes from the client and may be huge. Subtracting from what is buffered cannot
    // wrap, because the loop condition ensures a full header; adding to `len` could.
    if (len > pending_.size() - pos_ - object::FRAME_HEADER_SIZE) break;
    Hash id = TROV_TRY(hash::from_slice(BytesView(at + 1, 32)));
    BytesView data(at + object::FRAME_HEADER_SIZE, size_t(len));
    if (object::hash_object(kind, data) != id)
      return std::unexpected(CoreError::corrupt(fmt::format("object {} does not match its hash", hash::short_hex(id))));
    // `data` points into `pending_`, so the callback must copy what it keeps. If it fails, the
    // frame is neither counted nor passed over.
    TROV_TRY(on_frame_(kind, id, data));
    ++frames_;
    pos_ += object::FRAME_HEADER_SIZE + size_t(len);
  }
  // Drop what was cut once it is most of the buffer.
  if (pos_ > 0 && (pos_ == pending_.size() || (pos_ > (1u << 20) && pos_ * 2 > pending_.size()))) {
    // Erasing moves the tail to the front, so it waits until the tail is the smaller part: 1.5 MiB
    // cut of 2 MiB is dropped, 1.5 MiB cut of 4 MiB stays for now.
    pending_.erase(0, pos_);
    pos_ = 0;
  }
  return {};
}

CoreResult<void> FrameCutter::take(BytesView plain) {
  expanded_ += plain.size();
  // Only expanded zstd output is held to the limit here, and it is checked before the bytes are
  // buffered.
  if (zstd_ && expanded_ > limit_)
    return std::unexpected(CoreError::corrupt("compressed body expands past the size limit"));
  pending_.append(plain.data(), plain.size());
  return cut();
}

// Pieces may end anywhere, even inside a header or a zstd block; the decoder and `pending_` carry
// the rest over to the next call.
CoreResult<void> FrameCutter::feed(BytesView piece) {
  if (!zstd_) return take(piece);
  if (!z_->d) return std::unexpected(CoreError::corrupt("corrupt zstd data: cannot allocate a zstd context"));
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  // Until the input is used up and the decoder holds nothing back (a full
  // output buffer may mean more is waiting).
  bool full = false;
  while (in.pos < in.size || full) {
    ZSTD_outBuffer ob{z_->chunk.data(), z_->chunk.size(), 0};
    size_t ret = ZSTD_decompressStream(z_->d.get(), &ob, &in);
    if (ZSTD_isError(ret))
      return std::unexpected(CoreError::corrupt(std::string("corrupt zstd data: ") + ZSTD_getErrorName(ret)));
    // Each chunk is counted and cut before the next is expanded, so a body that grows past the
    // limit stops within one chunk of it.
    TROV_TRY(take(BytesView(z_->chunk.data(), ob.pos)));
    z_->complete = ret == 0;
    full = ob.pos == ob.size;
  }
  return {};
}

// Call once after the last piece. Bytes still buffered mean the body ended inside a frame, either
// in its header or in its data.
CoreResult<void> FrameCutter::finish() {
  if (zstd_ && !z_->complete) return std::unexpected(CoreError::corrupt("corrupt zstd data: incomplete frame"));
  size_t left = pending_.size() - pos_;
  if (left == 0) return {};
  // What is left is not a whole frame; the frame reader names the fault.
  if (left < object::FRAME_HEADER_SIZE) return std::unexpected(CoreError::corrupt("truncated object frame"));
  return std::unexpected(CoreError::corrupt("truncated object data"));
}

BodyReader body_in_memory(BytesView body) {
  // The reader captures a view, not a copy, so the bytes must outlive it.
  return [body](const std::function<CoreResult<void>(BytesView)>& piece) { return piece(body); };
}

BodyReader body_in_file(std::filesystem::path path) {
  // The file is opened on each call, so one reader can go over the body again from the start. The
  // view given to `piece` is good only during that call, as the buffer is reused.
  return [path](const std::function<CoreResult<void>(BytesView)>& piece) -> CoreResult<void> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(CoreError::store(fmt::format("reading {}: cannot open it", path.string())));
    Bytes buf(kReadPiece, '\0');
    while (in) {
      in.read(buf.data(), std::streamsize(buf.size()));
      // The last read usually comes up short and sets the fail state, yet its bytes count: a file
      // of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB.
      auto n = size_t(in.gcount());
      if (n > 0) TROV_TRY(piece(BytesView(buf.data(), n)));
    }
    if (in.bad()) return std::unexpected(CoreError::store(fmt::format("reading {} failed", path.string())));
    return {};
  };
}

namespace {

// The refusal of one uploaded frame by kind and form; none when it may be stored.
std::optional<ApiError> refuse_frame(ObjectKind kind, BytesView data, std::optional<Change>* decoded = nullptr) {
  if (kind == ObjectKind::Blob) return std::nullopt;
  if (kind != ObjectKind::Change) return db::bad_request("clients may only upload blobs and graph changes");
  auto c = encoding::decode_change(data);
  if (!c) return db::bad_request("bad graph change: " + c.error().display());
  // Ids are hashes of the bytes, so a second encoding of the same change would get a second id.
  // Encoding the decoded change again and comparing allows just one form.
  if (encoding::encode_change(*c) != data)
    return db::bad_request("a graph change must be in the canonical encoding (object encoding 2)", "upgrade trov");
  // Passing the decoded change out spares store_upload a second decode.
  if (decoded) *decoded = std::move(*c);
  return std::nullopt;
}

// A refusal found by a frame callback travels out of the cutter as this error.
const char* const kRefused = "upload refused";

}  // namespace

// A dry run of an upload: frames are cut and judged but not stored. The callback keeps the full
// answer in `refusal_`, and the CoreError it returns only stops the cutter. It captures `this`, so
// it is tied to this object's address.
UploadCheck::UploadCheck(bool zstd, uint64_t limit)
    : cutter_(zstd, limit, [this](ObjectKind kind, const Hash&, BytesView data) -> CoreResult<void> {
        if (auto r = refuse_frame(kind, data)) {
          refusal_ = std::move(*r);
          return std::unexpected(CoreError::invalid(kRefused));
        }
        return {};
      }) {}

// The first failure sticks: later calls return the same refusal without feeding the cutter.
db::ApiResult<void> UploadCheck::feed(BytesView piece) {
  if (refusal_) return std::unexpected(*refusal_);
  if (auto r = cutter_.feed(piece); !r) {
    // A refusal set by the callback wins over the cutter's error, which only says that the upload
    // was refused.
    if (refusal_) return std::unexpected(*refusal_);
    refusal_ = db::bad_request(r.error().display());
    return std::unexpected(*refusal_);
  }
  return {};
}

db::ApiResult<uint64_t> UploadCheck::finish() {
  if (refusal_) return std::unexpected(*refusal_);
  if (auto r = cutter_.finish(); !r) return std::unexpected(db::bad_request(r.error().display()));
  return cutter_.frames();
}

CoreResult<std::vector<object::ObjectFrame>> decode_upload(BytesView body, bool zstd, uint64_t limit) {
  std::vector<object::ObjectFrame> frames;
  FrameCutter cutter(zstd, limit, [&](ObjectKind kind, const Hash& id, BytesView data) -> CoreResult<void> {
    // The data is copied because the view ends with the callback.
    frames.push_back(object::ObjectFrame{kind, id, Bytes(data)});
    return {};
  });
  TROV_TRY(cutter.feed(body));
  TROV_TRY(cutter.finish());
  return frames;
}

// Keeps the first place of each id: [B, A, B] becomes [B, A].
std::vector<Hash> distinct_ids(std::span<const Hash> ids) {
  std::vector<Hash> out;
  out.reserve(ids.size());
  std::unordered_set<Hash, HashHasher> seen;
  for (const Hash& id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

db::ApiResult<std::vector<Hash>> missing_objects(sql::Conn& conn, int64_t project, std::span<const Hash> ids) {
  db::ConnObjects objects(conn);
  auto r = db::missing_hashes(objects, project, ids);
  if (!r) return std::unexpected(from_store_error(r.error()));
  return std::move(*r);
}

// Appends frames to `out` and returns the index to go on from, so a caller can fetch in portions.
// The budget is tested before each object: with a budget of 100 and 90 bytes in `out`, a 500-byte
// object is still added and then the loop ends. If `out` is already at the budget, `from` comes
// back unchanged.
db::ApiResult<size_t> fetch_frames(sql::Conn& conn, int64_t project, std::span<const Hash> ids, size_t from,
                                   size_t budget, Bytes& out, size_t max_ids) {
  cache::ConnCache cc(conn, project);
  db::ConnObjects& objects = cc.objects();
  cache::ObjectCache& cache = cc.store();
  size_t i = from;
  // Comparing the remainder avoids overflow when `max_ids` is huge. `from` must not exceed the
  // number of ids. For 10 ids from 4, a maximum of 3 ends at 7.
  size_t end = ids.size() - from > max_ids ? from + max_ids : ids.size();
  for (; i < end && out.size() < budget; ++i) {
    const Hash& id = ids[i];
    auto got = db::get_raw_object(objects, project, id);
    if (!got) return std::unexpected(from_store_error(got.error()));
    // An absent object gets no frame and no error, but its index still counts as done.
    if (!*got) continue;
    auto [kind, bytes] = std::move(**got);
    if (kind == ObjectKind::Graph) {
      // A graph may be stored as a delta, so it is expanded before it is framed.
      auto full = graph::expand_delta_bytes(cache, id, bytes);
      if (!full) return std::unexpected(from_store_error(full.error()));
      bytes = std::move(*full);
    } else if (kind == ObjectKind::Change) {
      auto full = graph::expand_genesis_object(cache, bytes);
      if (!full) return std::unexpected(from_store_error(full.error()));
      bytes = std::move(*full);
    }
    object::write_frame(out, kind, id, bytes);
  }
  return i;
}

db::ApiResult<Bytes> fetch_objects(sql::Conn& conn, int64_t project, std::span<const Hash> ids, bool accept_zstd) {
  std::vector<Hash> once = distinct_ids(ids);
  Bytes out;
  // With no budget to speak of, one call covers all the ids, and the whole answer is held in
  // memory.
  TROV_TRY(fetch_frames(conn, project, once, 0, SIZE_MAX, out));
  if (!accept_zstd) return out;
  auto z = codec::compress_zstd(out);
  if (!z) return std::unexpected(from_store_error(z.error()));
  return std::move(*z);
}

// Stores frames as they are cut, within one transaction, so the body need not be held whole.
db::ApiResult<uint64_t> store_upload(sql::Conn& conn, int64_t project, const BodyReader& body, bool zstd,
                                     uint64_t limit) {
  auto tx = conn.begin();
  if (!tx) return std::unexpected(from_store_error(packs::from_db_error(tx.error())));
  db::ConnObjects objects(conn);
  db::ProjectStore store(objects, project);
  std::optional<ApiError> refusal;
  FrameCutter cutter(zstd, limit, [&](ObjectKind kind, const Hash&, BytesView data) -> CoreResult<void> {
    std::optional<Change> change;
    if (auto r = refuse_frame(kind, data, &change)) {
      refusal = std::move(*r);
      return std::unexpected(CoreError::invalid(kRefused));
    }
    // `change` is set only for a graph change; what else passes refuse_frame is a blob.
    auto r = change ? graph::store_change(store, *change) : db::store_object(objects, project, ObjectKind::Blob, data);
    if (!r) {
      // Keeps the 500 answer for a store failure; without it the error would be reported below as
      // a bad request.
      refusal = from_store_error(r.error());
      return std::unexpected(r.error());
    }
    return {};
  });
  auto fed = body([&](BytesView piece) { return cutter.feed(piece); });
  if (fed) fed = cutter.finish();
  // A failure returns before the commit: the transaction rolls back, and
  // with it whatever this upload had stored.
  if (!fed) return std::unexpected(refusal ? *refusal : db::bad_request(fed.error().display()));
  TROV_TRY(from_db(tx->commit()));
  return cutter.frames();
}

json::Value stored_answer(uint64_t frames) {
  json::Value answer = json::Value::object();
  answer.set("stored", frames);
  return answer;
}

db::ApiResult<json::Value> upload_objects(sql::Conn& conn, int64_t project, BytesView body, bool zstd,
                                          uint64_t limit) {
  // Every refusal is found before anything is written: objects a refused
  // upload had put into the transaction's pending pack would otherwise
  // outlive a savepoint's rollback and reach a pack at the outer commit.
  UploadCheck check(zstd, limit);
  // The body is gone over twice, first to check and then to store, which works because it is in
  // memory.
  TROV_TRY(check.feed(body));
  TROV_TRY(check.finish());
  return stored_answer(TROV_TRY(store_upload(conn, project, body_in_memory(body), zstd, limit)));
}

db::ApiResult<std::vector<Hash>> op_missing_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                    std::span<const Hash> ids) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return missing_objects(conn, access.project_id, ids);
}

db::ApiResult<Bytes> op_fetch_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      std::span<const Hash> ids, bool accept_zstd) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return fetch_objects(conn, access.project_id, ids, accept_zstd);
}

db::ApiResult<json::Value> op_upload_objects(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                             BytesView body, bool zstd) {
  auto access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Code));
  return upload_objects(conn, access.project_id, body, zstd);
}

db::ApiResult<json::Value> op_store_upload(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                           const BodyReader& body, bool zstd) {
  auto access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Code));
  // Stores in a single pass, without the UploadCheck pass of upload_objects, so a refusal here can
  // come after earlier frames were stored in the transaction.
  return stored_answer(TROV_TRY(store_upload(conn, access.project_id, body, zstd)));
}

namespace {
db::ApiResult<std::optional<int64_t>> count_of(sql::Conn& conn, std::string_view sql, sql::Params params) {
  auto r = sql::query_row(conn, sql, std::move(params), sql::decode_opt_i64);
  // A query without a row gives an empty optional, not an error.
  if (!r && r.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) return std::optional<int64_t>();
  if (!r) return std::unexpected(from_store_error(packs::from_db_error(r.error())));
  return *r;
}
}  // namespace

db::ApiResult<std::optional<int64_t>> query_count(sql::Conn& conn, std::string_view sql) { return count_of(conn, sql, {}); }

db::ApiResult<std::optional<int64_t>> query_count_with_arg(sql::Conn& conn, std::string_view sql, std::string_view arg) {
  return count_of(conn, sql, {arg});
}

}  // namespace trov::api

namespace trov::api {

// Returns pairs of old and new id in the order first asked. Ids without a mapping are left out, so
// the result can be shorter than the request.
db::ApiResult<EncodingMap> encoding_map(sql::Conn& conn, int64_t project, std::span<const Hash> ids) {
  EncodingMap out;
  std::unordered_set<Hash, HashHasher> seen;
  auto st = conn.prepare("SELECT new FROM encoding_map WHERE project_id = ?1 AND old = ?2");
  if (!st) return std::unexpected(from_store_error(packs::from_db_error(st.error())));
  for (const Hash& id : ids) {
    if (!seen.insert(id).second) continue;
    auto rows = st->query_map({project, id}, sql::decode_bytes);
    if (!rows) return std::unexpected(from_store_error(packs::from_db_error(rows.error())));
    auto all = rows->collect();
    if (!all) return std::unexpected(from_store_error(packs::from_db_error(all.error())));
    if (all->empty()) continue;
    auto h = hash::from_slice((*all)[0]);
    if (!h) return std::unexpected(from_store_error(h.error()));
    out.emplace_back(id, *h);
  }
  return out;
}

db::ApiResult<EncodingMap> op_encoding_map(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                           std::span<const Hash> ids) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return encoding_map(conn, access.project_id, ids);
}

}  // namespace trov::api

namespace trov::encoding {

// The list can be out of date by the time a project is reached; op_migrate_project tests the same
// table again.
sql::DbResult<std::vector<std::pair<int64_t, std::string>>> op_projects_to_migrate(sql::Conn& conn) {
  auto st = TROV_TRY(conn.prepare(
      "SELECT id, name FROM projects p WHERE NOT EXISTS (SELECT 1 FROM encoding_migrated m WHERE m.project_id = p.id) ORDER BY id"));
  auto rows = TROV_TRY(st.query_map({}, [](const sql::Row& r) -> sql::DbResult<std::pair<int64_t, std::string>> {
    int64_t id = TROV_TRY(r.get_i64(0));
    std::string name = TROV_TRY(r.get_string(1));
    return std::pair<int64_t, std::string>(id, std::move(name));
  }));
  return rows.collect();
}

sql::DbResult<std::optional<json::Value>> op_migrate_project(sql::Conn& conn, int64_t project, std::string_view name,
                                                             bool verify, const MigrateFn& migrate) {
  auto tx = TROV_TRY(conn.begin());
  auto st = TROV_TRY(conn.prepare("SELECT 1 FROM encoding_migrated WHERE project_id = ?1"));
  // Tested inside the transaction; a project already marked gives an empty result and `migrate` is
  // not called. This function only reads the mark and does not write it.
  if (TROV_TRY(st.exists({project}))) {
    TROV_TRY(tx.rollback());
    return std::optional<json::Value>();
  }
  // An error from `migrate` returns before the commit, so its changes are not kept.
  json::Value report = TROV_TRY(migrate(conn, project, name, verify));
  TROV_TRY(tx.commit());
  return std::optional<json::Value>(std::move(report));
}

sql::DbResult<void> op_finish_migration(sql::Conn& conn) { return db::complete_schema_v19(conn); }

}  // namespace trov::encoding

namespace trov::ops {

db::ApiResult<void> deltify_changed_blobs(sql::Conn& conn, int64_t project, const std::vector<FileChange>& changes) {
  db::ConnObjects objects(conn);
  for (const auto& c : changes) {
    // A delta needs both sides, so added and deleted files are skipped.
    if (!c.old || !c.new_) continue;
    auto r = db::deltify_blob(objects, project, c.new_->blob, c.old->blob);
    if (!r) return std::unexpected(api::from_store_error(r.error()));
  }
  return {};
}

}  // namespace trov::ops
