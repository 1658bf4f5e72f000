#pragma once

// The blocking HTTP transport of the client: one libcurl handle, reused for
// every request of its owner so that connections (and TLS sessions) are kept.
// HTTP/2 over TLS, HTTP/1.1 in the clear. Redirects are never followed: a 3xx
// is an answer like any other, so a token never leaves its host. For https
// addresses: TLS 1.3 only, the system's trusted roots plus the certificates of
// an optional PEM file.
//
// Bodies can be streamed both ways: a request body from a reader, a response
// body to a sink. This header stays free of libcurl.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace trov::transport {

struct Header {
  std::string name;  // lower-case in responses
  std::string value;
};

// Fills the buffer with the next bytes of a streamed body; 0 at its end. A
// negative answer stops the transfer as a failure.
using BodyReader = std::function<int64_t(char* buf, size_t size)>;
// Receives each piece of a success body; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string_view> body;  // a body held by the caller
  BodyReader body_reader;                // or a streamed one ...
  uint64_t body_size = 0;                // ... of this length
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // When set, a success body (2xx) goes here piece by piece instead of into
  // Response::body. Error bodies are always collected.
  BodySink on_body;
  // Called once before the first piece of a success body, with the status
  // and headers.
  std::function<void(const struct Response&)> on_start;
};

struct Response {
  uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;
  // The first value of a header (name in lower case), or none.
  const std::string* header(std::string_view name) const;
};

// Why no answer came: the text of the deepest cause.
struct TransportError {
  std::string text;
};

struct Options {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // TLS for https addresses: the extra trusted certificates' file, if any.
  bool tls = false;
  std::optional<std::filesystem::path> ca_cert;
  // TLS 1.3 only (the API client); else TLS 1.2 or 1.3.
  bool tls13_only = true;
};

// Whether the linked TLS library offers the hybrid post-quantum group.
bool has_mlkem_group();
// Whether the TLS library's providers offer the key exchange group `group`
// (its name or internal name, in any case).
bool tls_group_offered(std::string_view group);
// The key exchange groups offered, in order of preference.
std::string tls_groups();

// The certificates of a PEM file, DER encoded: every CERTIFICATE section,
// other sections skipped. "reading {}" when the file cannot be read; the
// decoder's error for a malformed certificate section.
client::Result<std::vector<std::string>> read_pem_certificates(const std::filesystem::path& file);

class Transport {
 public:
  // Errors: "reading {}" for an unreadable CA file, the decoder's error for
  // a bad one, an Http error when the HTTP client cannot start.
  static client::Result<Transport> make(Options options);
  // Loads and starts libcurl ahead, for a command that will soon make a
  // request: on a thread of its own in the trov process (joined before it
  // ends), at once anywhere else. The first make then need not wait for it.
  static void warm_up();
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  std::expected<Response, TransportError> send(const Request& request);

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trov::transport
