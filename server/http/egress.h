#pragma once

// Outbound requests the server makes for its users (webhook deliveries): which
// URLs they may go to, and the client that sends them, following redirects by
// hand and checking each target again. In strict mode (one server hosting many
// organisations) URLs must be https, literal addresses must be public, and the
// address each connection actually goes to is checked at the socket, so no
// numeric host form, mapped IPv6 address or DNS answer can reach a private one.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/error.h"

namespace trov::egress {

// The organisations flag, read at each check; off at start-up.
std::atomic<bool>& organisations_enabled();

struct ParsedUrl {
  std::string url;     // as normalised by the parser
  std::string scheme;  // lower case
  std::string host;    // IPv6 in brackets; IPv4 normalised to dotted decimal
};

std::expected<ParsedUrl, ApiError> check_url(std::string_view url, bool strict);
std::expected<ParsedUrl, ApiError> check_webhook_url(std::string_view url);

bool is_public_v4(const std::array<uint8_t, 4>& a);
bool is_public_v6(const std::array<uint8_t, 16>& a);
// An address in text form; false when it is not an address.
bool is_public_ip(std::string_view address);

// Before following a redirect to `next`, with `chain` the URLs already
// requested: nothing to follow it, else the error that stops the request.
std::optional<std::string> redirect_check(bool strict, const std::vector<std::string>& chain, std::string_view next);

// An avatar download may use plain http only for these hosts.
bool allows_plain_http(const std::vector<std::string>& plain_http_hosts, std::string_view url);

struct Answer {
  long status = 0;
  std::string body;  // kept by get only
};

class Client {
 public:
  // The strictness is read once, here, and kept for the life of the client.
  static std::expected<std::unique_ptr<Client>, std::string> build(std::chrono::milliseconds timeout);
  // For a service the administrator configured (not a user's URL): https,
  // or plain http only to this machine (core/local_url.h, judged on the host
  // the request would go to); peers verified against the system's root
  // certificates; no address guard; redirects are not followed: a 3xx is
  // the answer.
  static std::expected<std::unique_ptr<Client>, std::string> build_https(std::chrono::milliseconds timeout);
  ~Client();
  // POSTs the body; headers as "name: value". The error text names what failed.
  std::expected<Answer, std::string> post(const std::string& url, const std::vector<std::string>& headers,
                                          const std::string& body);
  // GETs the URL and keeps the response body.
  std::expected<Answer, std::string> get(const std::string& url, const std::vector<std::string>& headers);
  bool strict() const { return strict_; }
  bool https_only() const { return https_only_; }
  bool follows_redirects() const { return follow_redirects_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  Client() = default;
  std::expected<Answer, std::string> send(const std::string& url, const std::vector<std::string>& headers,
                                          const std::string* body);
  void* curl_ = nullptr;
  bool strict_ = false;
  bool https_only_ = false;
  bool follow_redirects_ = true;
  std::chrono::milliseconds timeout_{10000};
};

}  // namespace trov::egress
