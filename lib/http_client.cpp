/*
 * Carries out the client's operations over the server's HTTP API and turns the replies into the
 * client's types. A call builds its request with request(), sends it through send_checked(), and
 * decodes the body only after check_response() has let a 2xx reply through; other outcomes come
 * back as an Error. Objects travel as zstd-compressed frames in bounded batches, so large
 * transfers are not held in memory whole. The free functions at the end build streaming downloads,
 * the event stream and the upload of objects the server lacks on these same calls.
 */
#include "lib/http_client.h"

#include "core/http_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <thread>
#include <unordered_set>

#include "core/build_info.h"
#include "core/compress.h"
#include "core/expected.h"
#include "core/file_change_json.h"
#include "core/frame.h"
#include "core/json_record.h"
#include "core/names.h"
#include "core/utf8.h"
#include "api/bodies.h"
#include "api/changeset_records.h"
#include "api/mainline.h"
#include "api/shared_records.h"
#include "lib/update_hint.h"

namespace trov::client {

std::string user_agent() { return fmt::format("trov/{}", build::version); }

namespace {

// Compares against a fixed ASCII set, so the locale plays no part and bytes of 0x80 and above,
// negative where char is signed, are simply not white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first `n` characters of UTF-8 text (never a cut character).
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    // Steps over the lead byte, and the inner loop then over its continuation bytes (10xxxxxx).
    // For "éa" with n = 1, i goes to 1 and then past 0xA9 to 2, so the result is the whole "é".
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// The fallback for a failed reply that holds no error record. A 502 with the body "upstream down"
// becomes "server returned 502 Bad Gateway: upstream down (the server may be restarting or
// overloaded)". The status also goes into the detail as a number, so code can test it without
// reading the message.
UserError http_error(uint16_t status, std::string_view raw_body) {
  std::string body = lossy_utf8(raw_body);
  std::string message = fmt::format("server returned {}", status_text(status));
  std::string_view text = trim(body);
  // A body that starts with "<" is taken for markup, such as a proxy's HTML page, and would only
  // clutter a one-line message; the status then stands alone.
  if (!text.empty() && text.front() != '<') {
    // Without a newline, find() returns npos and substr() takes the whole text.
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    message += fmt::format(": {}", first_chars(line, 200));
  }
  if (status == 502 || status == 503 || status == 504) message += " (the server may be restarting or overloaded)";
  UserError u;
  u.code = "http";
  u.message = std::move(message);
  json::Value detail = json::Value::object();
  detail.set("status", json::Value(static_cast<uint64_t>(status)));
  u.detail = std::move(detail);
  return u;
}

Response to_response(transport::Response r, json::Value body) {
  Response out;
  out.status = r.status;
  out.body = std::move(body);
  for (auto& h : r.headers) out.headers.emplace(h.name, h.value);
  out.bytes = std::move(r.body);
  return out;
}

}  // namespace


// A status without a known phrase still prints its number, followed by the placeholder.
std::string status_text(uint16_t status) {
  std::string_view phrase = http_status::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Sorts an outcome in a fixed order: a transport failure becomes the offline error for this
// server, a 2xx reply passes through, a body that reads as an ApiError keeps the server's own
// code, message, hint and detail, and whatever is left goes to http_error().
Result<transport::Response> check_response(std::string_view server,
                                      std::expected<transport::Response, transport::TransportError> outcome) {
  if (!outcome) return std::unexpected(Error(offline_error(server, outcome.error().text)));
  transport::Response& r = *outcome;
  // Done before the status is judged, so a refused request can deliver the hint as well. Once a
  // hint has been taken, the header is no longer looked up.
  if (!update_hint_taken())
    if (const std::string* hint = r.header("trov-update-hint")) offer_update_hint(*hint);
  if (r.status >= 200 && r.status <= 299) return std::move(r);
  if (auto api = json::from_str<records::ApiError>(r.body)) {
    UserError u;
    u.code = std::move(api->error);
    u.message = std::move(api->message);
    u.hint = std::move(api->hint);
    u.detail = std::move(api->detail);
    return std::unexpected(Error(std::move(u)));
  }
  return std::unexpected(Error(http_error(r.status, r.body)));
}

// Error could take the JSON error as it is, but a reply that does not parse is reported under the
// Http kind, with the parser's text inside.
Result<json::Value> decode_json(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::unexpected(Error::http(fmt::format("error decoding response body: {}", v.error().display())));
  return std::move(*v);
}

// A missing header (null) and one that is not a number both mean "unknown", so a bad count does
// not fail the request it came with.
std::optional<uint64_t> total_count(const std::string* header) {
  if (!header) return std::nullopt;
  auto n = parse_plus_decimal(*header);
  if (!n) return std::nullopt;
  return *n;
}

// ---------------------------------------------------------------- the client

HttpClient::HttpClient(std::string server, std::optional<std::string> token, std::string persona,
                       transport::Transport transport)
    : server_(std::move(server)), token_(std::move(token)), persona_(std::move(persona)),
      transport_(std::move(transport)) {}

Result<std::unique_ptr<HttpClient>> HttpClient::make(std::string server, std::optional<std::string> token,
                                                     std::string persona,
                                                     std::optional<std::filesystem::path> ca_cert) {
  transport::Options o;
  o.user_agent = user_agent();
  o.connect_timeout = std::chrono::seconds(10);
  o.tls = server.starts_with("https://");
  if (o.tls) o.ca_cert = std::move(ca_cert);
  transport::Transport t = TROV_TRY(transport::Transport::make(std::move(o)));
  return std::unique_ptr<HttpClient>(
      new HttpClient(std::move(server), std::move(token), std::move(persona), std::move(t)));
}

transport::Request HttpClient::request(std::string_view method, std::string_view path) const {
  transport::Request r;
  r.method = std::string(method);
  r.url = fmt::format("{}/api/v1{}", server_, path);
  r.headers.push_back({"trov-object-encoding", "2"});
  r.headers.push_back({"trov-version", build::version});
  // The persona goes out only together with a token; without one the request carries neither
  // header.
  if (token_) {
    r.headers.push_back({"Authorization", fmt::format("Bearer {}", *token_)});
    r.headers.push_back({"trov-persona", persona_});
  }
  return r;
}

// The requests built in this code leave through here, so the status check and the error mapping
// are the same for each. A refused header value takes the route of a transport failure, and
// callers need no separate case for it.
Result<transport::Response> HttpClient::send_checked(const transport::Request& request) {
  // A header value with a line break would end the header early: such a
  // request is not sent.
  for (const auto& h : request.headers)
    if (h.value.find_first_of("\r\n") != std::string::npos)
      return check_response(server_, std::unexpected(transport::TransportError{"invalid header value"}));
  return check_response(server_, transport_.send(request));
}

// A null body sends neither content nor a content-type header, which is how get() uses it.
Result<Response> HttpClient::exchange(std::string_view method, std::string_view path, const json::Value* body) {
  transport::Request r = request(method, path);
  std::string text;
  if (body) {
    text = json::to_string(*body);
    r.headers.push_back({"content-type", "application/json"});
    r.body = text;
  }
  transport::Response resp = TROV_TRY(send_checked(r));
  // An empty 204 has nothing to parse and yields a default json::Value. Other replies must hold
  // JSON, including an empty one with a different status.
  json::Value v = resp.body.empty() && resp.status == 204 ? json::Value() : TROV_TRY(decode_json(resp.body));
  return to_response(std::move(resp), std::move(v));
}

Result<Response> HttpClient::get(std::string_view path) { return exchange("GET", path, nullptr); }

Result<Response> HttpClient::send(std::string_view method, std::string_view path, const json::Value* body) {
  return exchange(method, path, body);
}

Result<ChangesetInfo> HttpClient::get_changeset_info(std::string_view path) {
  transport::Response r = TROV_TRY(send_checked(request("GET", path)));
  return decode_body<ChangesetInfo>(r.body);
}

Result<ChangesetPage> HttpClient::get_changesets(std::string_view path) {
  transport::Response r = TROV_TRY(send_checked(request("GET", path)));
  ChangesetPage page;
  page.rows = TROV_TRY(json::from_str<std::vector<ChangesetInfo>>(r.body));
  // The body holds the rows alone; the total arrives in a header and stays empty when that is
  // missing.
  page.total = total_count(r.header("x-total-count"));
  return page;
}

Result<TreeListing> HttpClient::get_tree_listing(std::string_view path) {
  transport::Response r = TROV_TRY(send_checked(request("GET", path)));
  return decode_body<TreeListing>(r.body);
}

Result<TreeDiff> HttpClient::get_tree_diff(std::string_view path) {
  transport::Response r = TROV_TRY(send_checked(request("GET", path)));
  return decode_body<TreeDiff>(r.body);
}

// The answers read through the wire records of api/, then given the
// client's shapes.
Result<Tip> HttpClient::tip(std::string_view project) {
  transport::Response r =
      TROV_TRY(send_checked(request("GET", fmt::format("/projects/{}/tip", encode_segment(project)))));
  api::Tip t = TROV_TRY(decode_body<api::Tip>(r.body));
  return Tip{t.seq, t.tree, std::move(t.created_at)};
}

Result<LogPage> HttpClient::log(std::string_view path) {
  transport::Response r = TROV_TRY(send_checked(request("GET", path)));
  LogPage page;
  page.entries = TROV_TRY(decode_body<std::vector<api::LogEntry>>(r.body));
  page.total = total_count(r.header("x-total-count"));
  return page;
}

Result<std::vector<BlameLine>> HttpClient::blame(std::string_view path) {
  transport::Response r = TROV_TRY(send_checked(request("GET", path)));
  return decode_body<std::vector<api::BlameLine>>(r.body);
}

namespace {

std::string hash_list_body(std::span<const Hash> ids) {
  HashList l;
  l.hashes.assign(ids.begin(), ids.end());
  return json::to_json(l);
}

}  // namespace

// Requests the ids in slices of kIdsPerRequest and hands each slice's objects to the sink before
// asking for the next; with a limit of 2, five ids would go as 2, 2 and 1. No ids means no
// request. The first error, from the server or the sink, ends the loop, and objects handed over
// earlier stay with the sink.
Result<void> HttpClient::fetch_objects(std::string_view project, const std::vector<Hash>& ids, const ObjectSink& take) {
  for (size_t at = 0; at < ids.size(); at += kIdsPerRequest) {
    std::span<const Hash> batch(ids.data() + at, std::min(kIdsPerRequest, ids.size() - at));
    transport::Request r = request("POST", fmt::format("/projects/{}/objects/fetch", project));
    r.headers.push_back({"content-type", "application/json"});
    // Only an offer: the reply names its encoding in x-trov-encoding, and one that does not say
    // "zstd" is read as plain frames.
    r.headers.push_back({"x-trov-accept-encoding", "zstd"});
    std::string body = hash_list_body(batch);
    r.body = body;
    std::vector<WireObject> objects;
    {
      // The reply and its frames are let go before the objects are handed
      // on: what is held at once is one batch and its copy while splitting.
      transport::Response resp = TROV_TRY(send_checked(r));
      const std::string* enc = resp.header("x-trov-encoding");
      Bytes frames;
      if (enc && *enc == "zstd") {
        frames = TROV_TRY(codec::zstd_decompress(resp.body, codec::ZSTD_BODY_LIMIT));
        // Swapping with a temporary gives the memory back at once, where clear() would keep the
        // capacity.
        Bytes().swap(resp.body);
      } else {
        frames = std::move(resp.body);
      }
      auto split = TROV_TRY(object::read_frames(frames));
      Bytes().swap(frames);
      objects.reserve(split.size());
      for (auto& f : split) objects.push_back(WireObject{f.kind, f.id, std::move(f.data)});
    }
    TROV_TRY(take(std::move(objects)));
  }
  return {};
}

// Joins the answers of the slices in request order. Repeated ids are not filtered out, neither on
// the way in nor on the way out.
Result<std::vector<Hash>> HttpClient::missing_objects(std::string_view project, const std::vector<Hash>& ids) {
  std::vector<Hash> out;
  for (size_t at = 0; at < ids.size(); at += kIdsPerRequest) {
    std::span<const Hash> batch(ids.data() + at, std::min(kIdsPerRequest, ids.size() - at));
    transport::Request r = request("POST", fmt::format("/projects/{}/objects/missing", project));
    r.headers.push_back({"content-type", "application/json"});
    std::string body = hash_list_body(batch);
    r.body = body;
    transport::Response resp = TROV_TRY(send_checked(r));
    HashList got = TROV_TRY(decode_body<HashList>(resp.body));
    out.insert(out.end(), got.hashes.begin(), got.hashes.end());
  }
  return out;
}

// For frames that are already laid out in one buffer; upload_objects() is the variant that frames
// and compresses piece by piece.
Result<void> HttpClient::upload_batch(std::string_view project, BytesView frames) {
  Bytes body = TROV_TRY(codec::compress_zstd(frames));
  return send_upload(project, body);
}

// The body must already be zstd-compressed, because the header declares it so. The reply's content
// is not read: a 2xx status is the whole answer.
Result<void> HttpClient::send_upload(std::string_view project, BytesView body) {
  transport::Request r = request("POST", fmt::format("/projects/{}/objects", project));
  r.headers.push_back({"content-type", "application/octet-stream"});
  r.headers.push_back({"x-trov-encoding", "zstd"});
  r.body = body;
  TROV_TRY(send_checked(r));
  return {};
}

namespace {

// Threads of zstd's own for an upload batch: compression keeps up with the
// reading of the next objects instead of holding it up.
int upload_workers() {
  // hardware_concurrency() may return 0 when the count is unknown, and the lower bound turns that
  // into one worker. Six hardware threads give 3 workers, sixteen give 4.
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n / 2, 1u, 4u));
}

}  // namespace

// One call may make several uploads. A failure ends it at once, and the batches sent before are
// not taken back.
Result<void> HttpClient::upload_objects(std::string_view project, const std::vector<WireObject>& objects) {
  // Frames go through the compressor as they are made: the uncompressed
  // batch is never held whole.
  codec::ZstdWriter z(upload_workers());
  uint64_t framed = 0;
  for (const auto& o : objects) {
    Bytes header;
    // The header states the length of the bytes that follow, so the two must be added in this
    // order with nothing between them.
    object::write_frame_header(header, o.kind, o.id, o.bytes.size());
    TROV_TRY(z.add(header));
    TROV_TRY(z.add(o.bytes));
    framed += header.size() + o.bytes.size();
    // Counts uncompressed bytes and tests after adding, so a batch ends with the object that took
    // it past the limit and an object is never split. The same writer serves the next batch, so
    // finish() has to leave it ready for new input.
    if (framed > kUploadBatchBytes) {
      TROV_TRY(send_upload(project, TROV_TRY(z.finish())));
      framed = 0;
    }
  }
  // Sends the remainder. Nothing is sent for an empty list or when the last object has just closed
  // a batch; an object with no bytes still counts through its header.
  if (framed > 0) TROV_TRY(send_upload(project, TROV_TRY(z.finish())));
  return {};
}

// Returns just the changeset from the answer and drops the list of lacking ids, so a caller that
// needs those asks through missing_objects().
Result<ChangesetInfo> HttpClient::push_version(std::string_view project, const Uuid& id,
                                               const SubmitChangeset& body) {
  transport::Request r = request("PUT", changeset_path(project, id));
  r.headers.push_back({"content-type", "application/json"});
  std::string text = json::to_json(body);
  r.body = text;
  transport::Response resp = TROV_TRY(send_checked(r));
  // The server answers a pushed version with the changeset and the ids it lacks.
  return TROV_TRY(decode_body<api::SubmitResult>(resp.body)).changeset;
}

// Takes a body of any content type, but the reply must be JSON: the exception exchange() makes for
// an empty 204 does not apply here.
Result<Response> HttpClient::send_raw(std::string_view method, std::string_view path, BytesView body,
                                      std::string_view content_type) {
  transport::Request r = request(method, path);
  r.headers.push_back({"content-type", std::string(content_type)});
  r.body = body;
  transport::Response resp = TROV_TRY(send_checked(r));
  json::Value v = TROV_TRY(decode_json(resp.body));
  return to_response(std::move(resp), std::move(v));
}

// Passes the export to write() chunk by chunk, without collecting it, and returns the number of
// bytes written. progress may be empty; write must be callable.
Result<uint64_t> download(HttpClient& c, std::string_view project, const std::function<bool(std::string_view)>& write,
                          const std::function<void(uint64_t, std::optional<uint64_t>)>& progress) {
  transport::Request r = c.request("GET", fmt::format("/projects/{}/export", project));
  r.timeout = kDownloadTimeout;
  uint64_t done = 0;
  bool write_failed = false;
  std::optional<uint64_t> total;
  // Read from the head of the reply so that the total is known by the first progress call; without
  // a usable content-length, progress gets none.
  r.on_start = [&](const transport::Response& head) { total = total_count(head.header("content-length")); };
  r.on_body = [&](std::string_view chunk) {
    // Returning false asks the transport to stop. The callback cannot return an Error itself, so
    // the flag carries the reason out to the check after the send.
    if (!write(chunk)) {
      write_failed = true;
      return false;
    }
    // Added only after a successful write, so neither progress nor the result counts a chunk that
    // was refused.
    done += chunk.size();
    if (progress) progress(done, total);
    return true;
  };
  TROV_TRY(c.send_checked(r));
  if (write_failed) return std::unexpected(Error::io(std::make_error_code(std::errc::io_error)).context("writing the export"));
  return done;
}

// Holds one connection and returns when it ends; it does not reconnect. To go on from a known
// event, the caller calls again with its number in after. on_data gets the body pieces as the
// transport delivers them, which need not end where an event ends, and its result goes straight
// back to the transport.
Result<void> event_stream(HttpClient& c, std::string_view project, std::optional<int64_t> after,
                          const std::function<bool(std::string_view)>& on_data) {
  std::string path = after ? fmt::format("/projects/{}/events/stream?after={}", project, *after)
                           : fmt::format("/projects/{}/events/stream", project);
  transport::Request r = c.request("GET", path);
  r.timeout = kEventStreamTimeout;
  r.on_body = on_data;
  TROV_TRY(c.send_checked(r));
  return {};
}

// Asks the server first which ids it lacks, then reads just those objects, so bytes it already has
// are never loaded. read() gets the index into objects, not the id. Returns how many objects were
// sent; on an error, batches uploaded before it remain on the server.
Result<uint64_t> upload_missing_objects(Client& client, std::string_view project, std::span<const ObjectRef> objects,
                                        const ObjectReader& read) {
  if (objects.empty()) return uint64_t{0};
  std::vector<Hash> ids;
  ids.reserve(objects.size());
  for (const auto& o : objects) ids.push_back(o.id);
  auto missing = TROV_TRY(client.missing_objects(project, ids));
  ids = {};
  if (missing.empty()) return uint64_t{0};
  // A set makes the lookup per object cheap and absorbs repeated ids in the answer. It is not
  // reduced as objects go out, so an id listed twice in objects is sent and counted twice.
  std::unordered_set<Hash, HashHasher> want(missing.begin(), missing.end());
  missing = {};
  // One batch at a time: read, framed size counted, sent once past the
  // threshold (so it ends with the object that took it past).
  std::vector<WireObject> batch;
  uint64_t framed = 0, sent = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!want.contains(objects[i].id)) continue;
    auto bytes = TROV_TRY(read(i));
    // The reader may have no bytes for an object; it is then passed over, neither sent nor
    // counted. A read error, by contrast, ends the whole upload.
    if (!bytes) continue;
    // Counts as HttpClient::upload_objects() does, header included, so a batch closed here fills
    // one request there. With a limit of 100 and a header of 10, objects of 50, 60 and 20 bytes
    // reach 60, then 130, which sends two; the third leaves with the final call. The size must be
    // taken before the bytes are moved into the batch.
    framed += object::FRAME_HEADER_SIZE + bytes->size();
    batch.push_back(WireObject{objects[i].kind, objects[i].id, std::move(*bytes)});
    ++sent;
    if (framed > kUploadBatchBytes) {
      TROV_TRY(client.upload_objects(project, batch));
      batch.clear();
      framed = 0;
    }
  }
  if (!batch.empty()) TROV_TRY(client.upload_objects(project, batch));
  return sent;
}

// For objects already in memory. refs keeps the order of objects, so the index handed to the
// reader finds the matching bytes; the reader returns a copy, and the caller's list stays intact.
Result<uint64_t> upload_missing_objects(Client& client, std::string_view project,
                                        const std::vector<WireObject>& objects) {
  std::vector<ObjectRef> refs;
  refs.reserve(objects.size());
  for (const auto& o : objects) refs.push_back(ObjectRef{o.kind, o.id});
  return upload_missing_objects(client, project, refs,
                                [&](size_t i) -> Result<std::optional<Bytes>> { return objects[i].bytes; });
}

}  // namespace trov::client
