/*
 * Sends a whole project out as an export file and takes one in as an upload. An export is written
 * to a temporary file during one database operation and then streamed from that file. An import
 * first checks the caller, the query, the declared length and the target, then takes a slot, and
 * only then spools the body to a temporary file for the database to read. A nonzero import limit
 * bounds the upload and makes the import take a slot; with 0 neither applies.
 */
#include "server/api/project_transfer.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "api/queries.h"
#include "core/json_record.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/api/routines.h"
#include "server/db/projects.h"
#include "server/http/hosting.h"
#include "server/ops/project_ops.h"

namespace trov::api {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The download: the export file in 256 KiB chunks; the file goes when the
// last holder of its guard lets go.
class ExportDownload final : public http::BodySource {
 public:
  ExportDownload(project_ops::SharedTempFile file, std::FILE* open)
      : file_(std::move(file)), open_(open), chunks_(open) {}
  std::optional<std::string> next(const http::StreamControl&) override {
    auto chunk = chunks_.next();
    if (!chunk) return std::nullopt;  // a read error cuts the download short
    return std::move(*chunk);
  }

 private:
  // The order of these members matters, since they are destroyed in reverse: the reader goes
  // first, then the handle it reads through is closed, and last this hold on the temporary file is
  // dropped.
  project_ops::SharedTempFile file_;
  std::unique_ptr<std::FILE, FileCloser> open_;
  transfer::ExportBodyStream chunks_;
};

ApiError io_error(std::string_view what) { return make_error(500, "internal", fmt::format("internal error: {}", what)); }

ApiError too_large(uint64_t limit) { return ApiError::export_too_large(limit); }

// At most two limited imports at once.
std::atomic<int> import_permits{2};

// One of the import permits, given back when it goes.
class ImportPermit {
 public:
  // A permit when one is free, without waiting.
  static std::optional<ImportPermit> try_take() {
    int free = import_permits.load();
    // A failed exchange reloads free with the current count, so the loop retries with a fresh
    // value and stops once it reads 0. The count therefore cannot go below zero.
    while (free > 0 && !import_permits.compare_exchange_weak(free, free - 1)) {
    }
    if (free <= 0) return std::nullopt;
    return ImportPermit();
  }
  // The moved-from permit is marked as not held, so its destructor gives nothing back and each
  // permit is returned once.
  ImportPermit(ImportPermit&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ImportPermit& operator=(ImportPermit&&) = delete;
  ~ImportPermit() {
    if (held_) import_permits.fetch_add(1);
  }

 private:
  ImportPermit() = default;
  bool held_ = true;
};

// A limited import's hold on the user's import and one permit.
struct ImportSlot {
  int64_t user = 0;
  std::optional<ImportPermit> permit;
  ~ImportSlot() {
    // Runs only for a slot that was filled. The permit is a member, so it is given back after this
    // body, once the user's import has been finished.
    if (permit) finish_import(user);
  }
};

// Takes both holds or neither: the user's import is started first, and it is finished again by
// hand when no permit is free, because the slot is still empty and its destructor would do
// nothing.
std::expected<void, ApiError> take_slot(ImportSlot& slot, int64_t user) {
  if (auto r = start_import(user); !r) return r;
  auto permit = require_import_slot(ImportPermit::try_take());
  if (!permit) {
    finish_import(user);
    return std::unexpected(std::move(permit.error()));
  }
  slot.user = user;
  slot.permit.emplace(std::move(*permit));
  return {};
}

// The declared length, or none when it is absent, malformed or too big for 64 bits. None is no
// refusal: the caller goes on, and receive_upload counts the real bytes.
std::optional<uint64_t> content_length(const http::Request& r) {
  const std::string* v = http::visible_header(r.headers, "content-length");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so n never wraps. The maximum is 18446744073709551615: with n at
    // 1844674407370955161, a final 5 still fits and a final 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// Empty pieces are skipped and each pair splits at its first colon, so "a:b,,c:d:e" gives a -> b
// and c -> d:e. Empty text gives an empty map.
std::expected<std::map<std::string, std::string>, ApiError> parse_user_map(std::string_view text) {
  std::map<std::string, std::string> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      size_t colon = piece.find(':');
      if (colon == std::string_view::npos)
        return std::unexpected(bad_request(fmt::format("map {} is not old:new", json::to_json(std::string(piece)))));
      out[std::string(piece.substr(0, colon))] = std::string(piece.substr(colon + 1));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<void, ApiError> receive_upload(http::Request& request, const std::filesystem::path& file,
                                             const UploadLimits& limits) {
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wb"));
  if (!out) return std::unexpected(io_error("cannot open the upload's temporary file"));
  uint64_t total = 0;
  auto write = [&](std::string_view piece) -> std::expected<void, ApiError> {
    // Counted before writing, so the piece that crosses the limit never reaches the file.
    total += piece.size();
    if (limits.size && total > *limits.size) return std::unexpected(too_large(*limits.size));
    if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size())
      return std::unexpected(io_error("cannot write the upload's temporary file"));
    return {};
  };
  if (request.body_too_large && limits.size) return std::unexpected(too_large(*limits.size));
  if (!request.body_stream) {
    TROV_TRY(write(request.body));
  } else {
    // Both time bounds hold whatever the size limit: a client can neither
    // hold a request open by sending nothing nor by trickling bytes.
    const auto deadline = std::chrono::steady_clock::now() + limits.total;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline)
        return std::unexpected(bad_request(fmt::format(
            "the upload took more than {} minutes",
            std::chrono::duration_cast<std::chrono::minutes>(limits.total).count())));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // Waits for the shorter of the two bounds and remembers which one it was. With the defaults,
      // 29.5 minutes in, 30 seconds are left, less than the 60 second stall bound, so running out
      // means the total time is up.
      bool total_bound = left < limits.stall;
      auto piece = request.body_stream->next_within(total_bound ? left : limits.stall);
      if (!piece) {
        if (piece.error() == http::BodyError::too_large && limits.size) return std::unexpected(too_large(*limits.size));
        return std::unexpected(bad_request(fmt::format(
            "reading the upload: {}", piece.error() == http::BodyError::gone ? "the client went away" : "too large")));
      }
      // A null piece means the wait ran out; an empty piece, tested further down, is the end of
      // the body.
      if (!*piece) {
        if (total_bound) continue;  // the deadline check above answers
        return std::unexpected(bad_request(fmt::format(
            "the upload stalled: nothing for {} seconds",
            std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count())));
      }
      if ((*piece)->empty()) break;
      TROV_TRY(write(**piece));
    }
  }
  // Forces buffered bytes out while an error can still be reported; the closer ignores what fclose
  // returns.
  if (std::fflush(out.get()) != 0) return std::unexpected(io_error("cannot flush the upload's temporary file"));
  return {};
}

http::Response get_export(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto made = run(q, [&](sql::Conn& c) { return project_ops::export_project_file(c, *caller, *project); });
  if (!made) return into_response(made.error());
  std::FILE* open = std::fopen(made->file.path().c_str(), "rb");
  if (!open) return into_response(io_error("cannot open the export file"));
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(made->file.path(), ec);
  if (ec) {
    // Nothing owns the handle until ExportDownload is built, so this early return has to close it.
    std::fclose(open);
    return into_response(io_error(ec.message()));
  }
  const json::Value& m = made->manifest;
  std::string name;
  if (const json::Value* p = m.find("project"))
    if (const json::Value* n = p->find("name"); n && n->is_string()) name = *n->as_string();
  // A slash would read as a directory in the file name: project a/b at tip 42 downloads as
  // a_b-@42.trov-export.tar.zst.
  for (char& c : name)
    if (c == '/') c = '_';
  uint64_t tip = 0;
  if (const json::Value* t = m.find("tip")) tip = t->as_u64().value_or(0);
  uint64_t version = 0;
  if (const json::Value* v = m.find("version")) version = v->as_u64().value_or(0);
  http::Response r;
  r.status = 200;
  r.headers.add("content-type", "application/zstd");
  r.headers.add("content-length", std::to_string(size));
  r.headers.add("content-disposition",
                fmt::format("attachment; filename=\"{}-@{}.trov-export.tar.zst\"", name, tip));
  r.headers.add("x-trov-export-version", std::to_string(version));
  r.stream = std::make_shared<ExportDownload>(std::move(made->file), open);
  r.stream_length = size;
  return r;
}

http::Response post_import(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto query = query_of<ImportQuery>(q);
  if (!query) return std::move(query.error());
  if (db::organisations_enabled()) {
    if (auto r = require_project_creator(*caller); !r) return into_response(r.error());
  } else if (!caller->admin) {
    return into_response(forbidden("this needs a server admin"));
  }
  auto map = parse_user_map(query->map);
  if (!map) return into_response(map.error());
  const uint64_t limit = hosting::settings().import_limit;
  if (limit) {
    // An honest length over the limit is refused before any of the body is read here.
    if (auto len = content_length(q.request); len && *len > limit) return into_response(too_large(limit));
  }
  if (query->name) {
    // Checks a named target before the upload, so a long transfer is not spent on an import that
    // would be refused.
    auto checked = run(q, [&](sql::Conn& c) {
      return project_ops::check_import_target(c, *caller, *query->name, query->replace);
    });
    if (!checked) return into_response(checked.error());
  }
  // Declared before the temporary file, so it is destroyed after it; the slot stays held through
  // the upload and the database import, on early returns too.
  ImportSlot slot;
  if (limit) {
    if (auto r = take_slot(slot, caller->user_id); !r) return into_response(r.error());
  }
  auto file = project_ops::SharedTempFile::create();
  if (!file) return into_response(io_error(file.error().message()));
  UploadLimits limits;
  if (limit) limits.size = limit;
  if (auto r = receive_upload(q.request, file->path(), limits); !r) return into_response(r.error());
  project_ops::ImportOptions options;
  // Sixteen times the upload limit, so 1000000 gives 16000000. Above UINT64_MAX / 16 the product
  // would wrap to a small number, so it is pinned to the maximum.
  if (limit) options.limit = limit > UINT64_MAX / 16 ? UINT64_MAX : limit * 16;
  options.name = query->name;
  options.map = std::move(*map);
  options.create_users = query->create_users;
  options.replace = query->replace;
  return answer(run(q, [&](sql::Conn& c) { return project_ops::import_project_file(c, *caller, *file, options); }));
}

}  // namespace trov::api
