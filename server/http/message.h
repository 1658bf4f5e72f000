#pragma once

// What the listener hands to the application and takes back: one request with
// its whole body, and one response whose body is either held text or a stream
// pulled chunk by chunk on the blocking pool. No network type appears here, so
// every handler can include it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov::http {

struct Header {
  std::string name;  // lower case
  std::string value;
};

class Headers {
 public:
  // The first value of a header, by case-insensitive name.
  const std::string* get(std::string_view name) const;
  void add(std::string_view name, std::string_view value);
  // Replaces every value of the header with one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  bool has(std::string_view name) const { return get(name) != nullptr; }
  const std::vector<Header>& items() const { return items_; }

 private:
  std::vector<Header> items_;
};

// The text without spaces and tabs at either end.
std::string_view trim_blanks(std::string_view s);
// Visible ASCII (0x20-0x7E) or tab only: the only header values the server uses.
bool visible_ascii(std::string_view value);
// The value when it is visible ASCII, else nothing (the header counts as absent).
const std::string* visible_header(const Headers& headers, std::string_view name);

// What a streamed body sees while it waits for its next chunk.
struct StreamControl {
  const std::atomic<bool>& stopping;  // the server is shutting down: end the stream
  const std::atomic<bool>& gone;      // the client hung up
};

// A response body produced piece by piece (server-sent events, downloads).
// next() runs on the blocking pool; it should return within about a second:
// a chunk (empty when nothing is ready yet) or nothing at the end of the body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::optional<std::string> next(const StreamControl& control) = 0;
  // How long the listener waits after an empty chunk before it pulls again.
  // The wait holds no thread, so a source that polls for its data says
  // "nothing yet" at once and lets the listener do the waiting.
  virtual std::chrono::milliseconds idle_pause() const { return std::chrono::milliseconds(0); }
};

enum class BodyError {
  too_large,  // longer than the route's limit
  gone,       // the client went away before the end
};

// A request body that arrives while its handler runs. next() runs on the
// blocking pool and waits for the next piece: empty at the end of the body.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual std::expected<std::string, BodyError> next() = 0;
  // As next, but nothing (no piece yet) once `wait` passes without one.
  virtual std::expected<std::optional<std::string>, BodyError> next_within(std::chrono::milliseconds wait) {
    (void)wait;
    auto piece = next();
    if (!piece) return std::unexpected(piece.error());
    return std::optional<std::string>(std::move(*piece));
  }
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query; "/" when empty
  std::string query;   // after "?", without it
  Headers headers;
  std::string peer;  // the connection's peer address without port; empty when unknown
  bool https = false;
  int version = 11;  // 10, 11 or 20
  // A small body is held whole; a larger one (or one of unknown length) comes
  // through body_stream while the handler runs. read_body gives either.
  std::string body;
  bool body_too_large = false;  // longer than the route's limit; not kept
  std::shared_ptr<RequestBody> body_stream;
  std::expected<std::string, BodyError> read_body(uint64_t limit);
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

struct Response {
  uint16_t status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodySource> stream;  // when set, the body comes from it
  // The exact length of a streamed body when known ahead (a download): sent
  // as content-length instead of chunked framing.
  std::optional<uint64_t> stream_length;
};

Response text_response(uint16_t status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");

// The application behind the listener.
class Handler {
 public:
  virtual ~Handler() = default;
  // The most body bytes a request to this path may carry; nothing for no limit.
  // Called on the listener's threads before the body is read: it must be quick.
  virtual std::optional<uint64_t> body_limit(std::string_view path) const = 0;
  // Runs on the blocking pool. A HEAD request gets the GET answer; the
  // listener drops its body.
  virtual Response handle(Request& request) = 0;
};

// The standard reason phrase of a status ("Not Found"); empty when unknown.
std::string_view reason_phrase(unsigned status);

}  // namespace trov::http
