#include "server/store/transfer.h"

#include <fmt/format.h>
#include <zstd.h>

#include <cstring>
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

uint64_t frame_length(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

db::ApiResult<void> from_db(sql::DbResult<void> r) {
  if (!r) return std::unexpected(from_store_error(packs::from_db_error(r.error())));
  return {};
}

}  // namespace

ApiError from_store_error(const CoreError& e) {
  ApiError a;
  a.status = 500;
  a.error = "internal";
  a.message = "internal error: " + store::error_chain(e);
  return a;
}

CoreResult<std::vector<object::ObjectFrame>> decode_upload(BytesView body, bool zstd, uint64_t limit) {
  if (!zstd) return object::read_frames(body);
  std::unique_ptr<ZSTD_DCtx, DCtxFree> d(ZSTD_createDCtx());
  if (!d) return std::unexpected(CoreError::corrupt("corrupt zstd data: cannot allocate a zstd context"));
  std::vector<object::ObjectFrame> frames;
  Bytes pending;  // decompressed bytes not yet cut into frames, from `pos`
  size_t pos = 0;
  uint64_t total = 0;
  Bytes chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  bool complete = body.empty();
  auto cut_frames = [&]() -> CoreResult<void> {
    while (pending.size() - pos >= object::FRAME_HEADER_SIZE) {
      uint64_t len = frame_length(pending.data() + pos + 33);
      if (len > pending.size() - pos - object::FRAME_HEADER_SIZE) break;
      auto one = TROV_TRY(object::read_frames(BytesView(pending).substr(pos, object::FRAME_HEADER_SIZE + len)));
      for (auto& f : one) frames.push_back(std::move(f));
      pos += object::FRAME_HEADER_SIZE + len;
    }
    if (pos > (1u << 20) && pos * 2 > pending.size()) {
      pending.erase(0, pos);
      pos = 0;
    }
    return {};
  };
  // Until the input is used up and the decoder holds nothing back (a full
  // output buffer may mean more is waiting).
  bool full = false;
  while (in.pos < in.size || full) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    size_t ret = ZSTD_decompressStream(d.get(), &ob, &in);
    if (ZSTD_isError(ret)) return std::unexpected(CoreError::corrupt(std::string("corrupt zstd data: ") + ZSTD_getErrorName(ret)));
    total += ob.pos;
    if (total > limit) return std::unexpected(CoreError::corrupt("compressed body expands past the size limit"));
    pending.append(chunk.data(), ob.pos);
    TROV_TRY(cut_frames());
    complete = ret == 0;
    full = ob.pos == ob.size;
  }
  if (!complete) return std::unexpected(CoreError::corrupt("corrupt zstd data: incomplete frame"));
  // Whatever is left is not a whole frame; the frame reader names the fault.
  if (pos < pending.size()) return std::unexpected(object::read_frames(BytesView(pending).substr(pos)).error());
  return frames;
}

db::ApiResult<std::vector<Hash>> missing_objects(sql::Conn& conn, int64_t project, std::span<const Hash> ids) {
  db::ConnObjects objects(conn);
  auto r = db::missing_hashes(objects, project, ids);
  if (!r) return std::unexpected(from_store_error(r.error()));
  return std::move(*r);
}

db::ApiResult<Bytes> fetch_objects(sql::Conn& conn, int64_t project, std::span<const Hash> ids, bool accept_zstd) {
  cache::ConnCache cc(conn, project);
  db::ConnObjects& objects = cc.objects();
  cache::ObjectCache& cache = cc.store();
  Bytes out;
  for (const Hash& id : ids) {
    auto got = db::get_raw_object(objects, project, id);
    if (!got) return std::unexpected(from_store_error(got.error()));
    if (!*got) continue;
    auto [kind, bytes] = std::move(**got);
    if (kind == ObjectKind::Graph) {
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
  if (!accept_zstd) return out;
  auto z = codec::compress_zstd(out);
  if (!z) return std::unexpected(from_store_error(z.error()));
  return std::move(*z);
}

db::ApiResult<json::Value> upload_objects(sql::Conn& conn, int64_t project, BytesView body, bool zstd,
                                          uint64_t limit) {
  auto frames = decode_upload(body, zstd, limit);
  if (!frames) return std::unexpected(db::bad_request(frames.error().display()));
  // Every refusal is found before anything is written: objects a refused
  // upload had put into the transaction's pending pack would otherwise
  // outlive a savepoint's rollback and reach a pack at the outer commit.
  std::vector<std::optional<Change>> changes(frames->size());
  for (size_t i = 0; i < frames->size(); ++i) {
    const auto& f = (*frames)[i];
    if (f.kind == ObjectKind::Blob) continue;
    if (f.kind != ObjectKind::Change)
      return std::unexpected(db::bad_request("clients may only upload blobs and graph changes"));
    auto c = encoding::decode_change(f.data);
    if (!c) return std::unexpected(db::bad_request("bad graph change: " + c.error().display()));
    if (encoding::encode_change(*c) != f.data)
      return std::unexpected(
          db::bad_request("a graph change must be in the canonical encoding (object encoding 2)", "upgrade trov"));
    changes[i] = std::move(*c);
  }
  auto tx = conn.begin();
  if (!tx) return std::unexpected(from_store_error(packs::from_db_error(tx.error())));
  db::ConnObjects objects(conn);
  db::ProjectStore store(objects, project);
  for (size_t i = 0; i < frames->size(); ++i) {
    const auto& f = (*frames)[i];
    auto r = changes[i] ? graph::store_change(store, *changes[i])
                        : db::store_object(objects, project, ObjectKind::Blob, f.data);
    if (!r) return std::unexpected(from_store_error(r.error()));
  }
  TROV_TRY(from_db(tx->commit()));
  json::Value answer = json::Value::object();
  answer.set("stored", int64_t(frames->size()));
  return answer;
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

namespace {
db::ApiResult<std::optional<int64_t>> count_of(sql::Conn& conn, std::string_view sql, sql::Params params) {
  auto r = sql::query_row(conn, sql, std::move(params), sql::decode_opt_i64);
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

db::ApiResult<EncodingMap> encoding_map(sql::Conn& conn, int64_t project, std::span<const Hash> ids) {
  EncodingMap out;
  std::unordered_set<Hash, HashHasher> seen;
  for (const Hash& id : ids) {
    if (!seen.insert(id).second) continue;
    auto st = conn.prepare("SELECT new FROM encoding_map WHERE project_id = ?1 AND old = ?2");
    if (!st) return std::unexpected(from_store_error(packs::from_db_error(st.error())));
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
  if (TROV_TRY(st.exists({project}))) {
    TROV_TRY(tx.rollback());
    return std::optional<json::Value>();
  }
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
    if (!c.old || !c.new_) continue;
    auto r = db::deltify_blob(objects, project, c.new_->blob, c.old->blob);
    if (!r) return std::unexpected(api::from_store_error(r.error()));
  }
  return {};
}

}  // namespace trov::ops
