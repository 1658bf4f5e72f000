#include "server/api/objects.h"

#include <fmt/format.h>
#include <zstd.h>

#include "api/import_bodies.h"
#include "api/mainline.h"
#include "core/json_record.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/http/log.h"
#include "server/ops/transfer_ops.h"

namespace trov::api {

namespace {

namespace dec = server::http;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The reply of a fetch, produced piece by piece: each piece is one short
// database operation (the connection is not held while the client reads),
// and the frames go out as they are read, through one zstd frame when the
// client accepts it. A failure after the first piece cannot change the
// status any more: the connection is dropped so the client sees a broken
// reply, never a shorter one that looks whole.
class FetchStream : public http::BodySource {
 public:
  FetchStream(const sql::Db& db, std::shared_ptr<std::atomic<bool>> gone, int64_t project, std::vector<Hash> ids,
              size_t next, Bytes first, bool zstd)
      : db_(db), gone_(std::move(gone)), project_(project), ids_(std::move(ids)), next_(next), zstd_(zstd) {
    if (zstd_) {
      z_.reset(ZSTD_createCCtx());
      if (z_) ZSTD_CCtx_setParameter(z_.get(), ZSTD_c_compressionLevel, 3);
    }
    ready_ = encode(first);
  }

  // The first piece, made before the reply's status was chosen; false when it
  // could not be encoded.
  bool ok() const { return ready_.has_value(); }

  std::optional<std::string> next(const http::StreamControl& control) override {
    if (control.gone || control.stopping) return std::nullopt;
    if (ready_) {
      std::string out = std::move(*ready_);
      ready_.reset();
      return out;
    }
    if (ended_) return std::nullopt;
    Bytes raw;
    auto r = blocking_api(db_, gone_, [&](sql::Conn& c) { return ops::objects_fetch_more(c, project_, ids_, next_, raw); });
    if (!r) return fail(r.error().message);
    next_ = *r;
    auto out = encode(raw);
    if (!out) return fail("zstd compression failed");
    return out;
  }

 private:
  std::optional<std::string> fail(const std::string& why) {
    log::error("trov_server::api", fmt::format("fetching objects stopped part way: {}", why));
    *gone_ = true;  // the listener drops the connection
    ended_ = true;
    return std::nullopt;
  }

  // The piece as sent; the zstd frame ends with the last piece.
  std::optional<std::string> encode(BytesView raw) {
    bool last = next_ >= ids_.size();
    if (last) ended_ = true;
    if (!zstd_) return std::string(raw);
    if (!z_) return std::nullopt;
    std::string out;
    Bytes buf(ZSTD_CStreamOutSize(), '\0');
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(z_.get(), &ob, &in, mode);
      if (ZSTD_isError(left)) return std::nullopt;
      out.append(buf.data(), ob.pos);
      if (last ? left == 0 : in.pos == in.size) break;
    }
    return out;
  }

  const sql::Db& db_;
  std::shared_ptr<std::atomic<bool>> gone_;
  int64_t project_;
  std::vector<Hash> ids_;
  size_t next_;
  bool zstd_;
  bool ended_ = false;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> z_;
  std::optional<std::string> ready_;
};

http::Response payload_too_large() {
  return dec::rejection_response(dec::DecodeRejection{413, "Failed to buffer the request body: length limit exceeded"});
}

}  // namespace

http::Response objects_missing(RouteRequest& q) {
  auto in = project_call<HashList>(q);
  if (!in) return std::move(in.error());
  auto r = run(q, [&](sql::Conn& c) -> db::ApiResult<HashList> {
    return HashList{TROV_TRY(ops::objects_missing(c, in->caller, in->project, in->body.hashes))};
  });
  return answer(r);
}

http::Response objects_fetch(RouteRequest& q) {
  auto in = project_call<HashList>(q);
  if (!in) return std::move(in.error());
  bool zstd = header_lists_zstd(q.request.headers, "x-trov-accept-encoding");
  // Each id is answered once: a body that repeats one large object must not
  // make the reply repeat it.
  std::vector<Hash> ids = ops::fetch_order(in->body.hashes);
  in->body.hashes = {};
  Bytes first;
  auto start = run(q, [&](sql::Conn& c) {
    first.clear();
    return ops::objects_fetch_start(c, in->caller, in->project, ids, first);
  });
  if (!start) return into_response(start.error());
  auto stream = std::make_shared<FetchStream>(q.backend.db(), q.request.gone, start->project_id, std::move(ids),
                                              start->next, std::move(first), zstd);
  if (!stream->ok()) return into_response(internal_error("zstd compression failed"));
  http::Response resp;
  resp.headers.set("content-type", "application/octet-stream");
  if (zstd) resp.headers.set("x-trov-encoding", "zstd");
  resp.stream = std::move(stream);
  return resp;
}

http::Response objects_upload(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  if (q.request.body_too_large) return payload_too_large();
  bool zstd = header_lists_zstd(q.request.headers, "x-trov-encoding");
  // A caller who may not upload is refused before the body is spooled.
  auto allowed = run(q, [&](sql::Conn& c) { return ops::objects_upload_access(c, *caller, *project); });
  if (!allowed) return into_response(allowed.error());
  auto spool = ops::UploadSpool::create(zstd);
  if (!spool) return into_response(spool.error());
  if (!q.request.body_stream) {
    if (auto r = spool->feed(q.request.body); !r) return into_response(r.error());
    q.request.body.clear();
    q.request.body.shrink_to_fit();
  } else {
    for (;;) {
      auto piece = q.request.body_stream->next();
      if (!piece) {
        if (piece.error() == http::BodyError::too_large) return payload_too_large();
        return dec::rejection_response(
            dec::DecodeRejection{400, "Failed to buffer the request body: the client went away before the end of the body"});
      }
      if (piece->empty()) break;
      if (auto r = spool->feed(*piece); !r) return into_response(r.error());
    }
  }
  if (auto r = spool->finish(); !r) return into_response(r.error());
  auto r = run(q, [&](sql::Conn& c) { return ops::objects_store_upload(c, *caller, *project, *spool); });
  if (!r) return into_response(r.error());
  return http::text_response(200, json::to_string(*r), "application/json");
}

http::Response encoding_map(RouteRequest& q) {
  auto in = project_call<EncodingMapRequest>(q);
  if (!in) return std::move(in.error());
  size_t asked = in->body.hashes.size();
  if (asked > ops::MAX_MAP_IDS)
    return into_response(with_hint(bad_request(fmt::format("at most {} ids per request, not {}", ops::MAX_MAP_IDS, asked)),
                                   fmt::format("ask for the ids in batches of {}", ops::MAX_MAP_IDS)));
  auto r = run(q, [&](sql::Conn& c) -> db::ApiResult<EncodingMap> {
    return EncodingMap{TROV_TRY(ops::encoding_map(c, in->caller, in->project, in->body.hashes))};
  });
  return answer(r);
}

}  // namespace trov::api
