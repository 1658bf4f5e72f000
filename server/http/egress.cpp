/*
 * Makes outgoing HTTP requests through libcurl and decides which addresses they may reach. In
 * strict mode an address is judged in two places: check_url refuses URLs with a literal non-public
 * IP, and open_socket judges the resolved address when libcurl opens a connection, which covers
 * host names. Client::send follows redirects itself, so that each target passes redirect_check
 * before it is requested. The strict flag is copied from organisations_enabled when a Client is
 * built, so a later change does not affect that client.
 */
#include "server/http/egress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/local_url.h"
#include "server/http/curl_url.h"

namespace trov::egress {

namespace {

// libcurl returns an IPv6 host in brackets, which inet_pton does not accept.
std::string strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

bool in_v4(const std::array<uint8_t, 4>& a, uint8_t b0, uint8_t b1, uint8_t b2, int bits) {
  uint32_t addr = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
  uint32_t net = (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8);
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

// `from` may be at most 12, as four bytes are read from it.
std::array<uint8_t, 4> tail_v4(const std::array<uint8_t, 16>& a, size_t from) {
  return {a[from], a[from + 1], a[from + 2], a[from + 3]};
}

// Whether the address a connection is about to go to is allowed.
struct Guard {
  bool strict = false;
  // Tells send that the guard stopped the connection, which libcurl itself reports only as a
  // general failure.
  bool refused = false;
};

curl_socket_t open_socket(void* data, curlsocktype, struct curl_sockaddr* addr) {
  auto* g = static_cast<Guard*>(data);
  if (g->strict) {
    // Stays false for address families other than IPv4 and IPv6, so strict mode refuses those too.
    bool ok = false;
    if (addr->family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &in->sin_addr, 4);
      ok = is_public_v4(b);
    } else if (addr->family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      ok = is_public_v6(b);
    }
    if (!ok) {
      g->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// Whether the URL's host, as libcurl reads it, is this machine.
bool goes_to_this_machine(const std::string& url) {
  http::CurlUrl u;
  // With no flags libcurl rejects schemes it does not support; a URL that cannot be parsed counts
  // as not local, which leaves the https-only rule in force.
  if (u.set(url, 0) != CURLUE_OK) return false;
  auto host = u.get(CURLUPART_HOST);
  return host && is_local_host(*host);
}

// Must report all bytes as handled: a smaller count makes libcurl abort the transfer with a write
// error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::atomic<bool>& organisations_enabled() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool is_public_v4(const std::array<uint8_t, 4>& a) {
  struct Block {
    uint8_t b0, b1, b2;
    int bits;
  };
  static constexpr Block blocks[] = {{0, 0, 0, 8},      {10, 0, 0, 8},      {100, 64, 0, 10},   {127, 0, 0, 8},
                                     {169, 254, 0, 16}, {172, 16, 0, 12},   {192, 0, 0, 24},    {192, 0, 2, 24},
                                     {192, 88, 99, 24}, {192, 168, 0, 16},  {198, 18, 0, 15},   {198, 51, 100, 24},
                                     {203, 0, 113, 24}, {224, 0, 0, 3}};
  for (const auto& b : blocks)
    if (in_v4(a, b.b0, b.b1, b.b2, b.bits)) return false;
  return true;
}

bool is_public_v6(const std::array<uint8_t, 16>& a) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a.data(), mapped, 12) == 0) return is_public_v4(tail_v4(a, 12));
  if (std::memcmp(a.data(), nat64, 12) == 0) return is_public_v4(tail_v4(a, 12));
  if (a[0] == 0x20 && a[1] == 0x02) return is_public_v4(tail_v4(a, 2));
  if ((a[0] & 0xe0) != 0x20) return false;  // not global unicast (2000::/3)
  uint16_t g0 = uint16_t(a[0] << 8 | a[1]), g1 = uint16_t(a[2] << 8 | a[3]);
  // The first two 16-bit groups are enough for these ranges: 2001::/23, then 2001:db8::/32 and
  // 3fff::/20.
  if (g0 == 0x2001 && g1 < 0x0200) return false;
  if (g0 == 0x2001 && g1 == 0x0db8) return false;
  if (g0 == 0x3fff && g1 < 0x1000) return false;
  return true;
}

bool is_public_ip(std::string_view address) {
  std::string s(address);
  std::array<uint8_t, 4> v4;
  std::array<uint8_t, 16> v6;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return is_public_v4(v4);
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return is_public_v6(v6);
  // Text that is neither an IPv4 nor an IPv6 literal, such as a host name, is not public here.
  return false;
}

std::expected<ParsedUrl, ApiError> check_url(std::string_view text, bool strict) {
  http::CurlUrl u;
  std::string s(text);
  // The default flag of set() lets unknown schemes through the parser, so that the scheme check
  // below can answer with its own message.
  CURLUcode rc = u.set(s);
  if (rc != CURLUE_OK) return std::unexpected(api::bad_request(fmt::format("{} is not a URL: {}", text, http::CurlUrl::error_text(rc))));
  ParsedUrl p;
  p.scheme = u.get(CURLUPART_SCHEME).value_or("");
  if (p.scheme == "http") {
    if (strict) return std::unexpected(api::bad_request("webhook URLs must be https"));
  } else if (p.scheme != "https") {
    return std::unexpected(api::bad_request("webhook URLs must be http(s)"));
  }
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(api::bad_request(fmt::format("{} names no host", text)));
  p.host = *host;
  if (strict) {
    std::string bare = strip_brackets(*host);
    // Sixteen bytes hold either family; only the success of the parse matters, not the bytes.
    std::array<uint8_t, 16> buf;
    bool literal = inet_pton(AF_INET, bare.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, bare.c_str(), buf.data()) == 1;
    // Host names are not resolved here and pass; their addresses are judged in open_socket.
    if (literal && !is_public_ip(bare))
      return std::unexpected(api::with_hint(api::bad_request(fmt::format("{} is not a public address", text)),
                                            "webhooks go to servers on the internet; this one is private, local or reserved"));
  }
  // Hands back the URL as libcurl reassembles it, or the given text if that fails.
  p.url = u.get(CURLUPART_URL).value_or(s);
  return p;
}

std::expected<ParsedUrl, ApiError> check_webhook_url(std::string_view url) {
  return check_url(url, organisations_enabled().load());
}

std::optional<std::string> redirect_check(bool strict, const std::vector<std::string>& chain, std::string_view next) {
  // `chain` holds the URLs already requested, the first one included. Two redirects can be
  // followed; a third finds three entries and is refused.
  if (chain.size() >= 3) return std::string("too many redirects");
  auto r = check_url(next, strict);
  if (!r) return r.error().message;
  return std::nullopt;
}

bool allows_plain_http(const std::vector<std::string>& plain_http_hosts, std::string_view url) {
  if (url.size() < 7 || !url.starts_with("http://")) return false;
  auto sep = url.find("://");
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return false;
  for (const auto& h : plain_http_hosts)
    if (h == rest) return true;
  return false;
}

std::expected<std::unique_ptr<Client>, std::string> Client::build(std::chrono::milliseconds timeout) {
  // The library has to be loaded before anything goes through transport::libcurl().
  if (auto lib = transport::load_libcurl(); !lib) return std::unexpected(lib.error());
  std::unique_ptr<Client> c(new Client());
  c->curl_ = transport::libcurl().curl_easy_init();
  if (!c->curl_) return std::unexpected(std::string("the HTTP client could not be set up"));
  c->strict_ = organisations_enabled().load();
  c->timeout_ = timeout;
  return c;
}

// Starts from build and then replaces its policy: https only, except for this machine, no address
// guard whatever organisations_enabled says, and a redirect is returned as the answer instead of
// being followed.
std::expected<std::unique_ptr<Client>, std::string> Client::build_https(std::chrono::milliseconds timeout) {
  auto c = build(timeout);
  if (!c) return c;
  (*c)->strict_ = false;
  (*c)->https_only_ = true;
  (*c)->follow_redirects_ = false;
  return c;
}

Client::~Client() {
  if (curl_) transport::libcurl().curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::expected<Answer, std::string> Client::post(const std::string& url, const std::vector<std::string>& headers,
                                                const std::string& body) {
  return send(url, headers, &body);
}

std::expected<Answer, std::string> Client::get(const std::string& url, const std::vector<std::string>& headers) {
  return send(url, headers, nullptr);
}

// A null `body` means GET. An HTTP error status is still an Answer; the error string is for failed
// transfers, refused addresses and refused redirects. The one libcurl handle is reused for each
// hop, so a Client must not send from two threads at once.
std::expected<Answer, std::string> Client::send(const std::string& url, const std::vector<std::string>& headers,
                                                const std::string* body) {
  CURL* h = static_cast<CURL*>(curl_);
  std::vector<std::string> chain;
  std::string current = url;
  bool as_post = body != nullptr;
  // One deadline covers the whole chain, so redirects cannot stretch the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    chain.push_back(current);
    // Drops the previous hop's options, among them pointers to its guard, error buffer and header
    // list, which no longer exist.
    transport::libcurl().curl_easy_reset(h);
    Guard guard{strict_, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* list = nullptr;
    for (const auto& hd : headers) list = transport::libcurl().curl_slist_append(list, hd.c_str());
    // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" and waiting for a reply
    // before a larger body.
    list = transport::libcurl().curl_slist_append(list, "Expect:");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // libcurl reads a timeout of 0 as no limit, so a used-up deadline becomes 1 ms.
    if (left.count() <= 0) left = std::chrono::milliseconds(1);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    transport::libcurl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, !https_only_ || goes_to_this_machine(current) ? "http,https" : "https");
    transport::libcurl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Keeps libcurl from using signals for timeouts, which does not suit a process with several
    // threads.
    transport::libcurl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
    Answer answer;
    // Depends on `body`, not `as_post`: when a redirect turns a POST into a GET, the reply is
    // still discarded and the Answer has only a status.
    if (body) {
      transport::libcurl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    } else {
      transport::libcurl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
      transport::libcurl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    }
    transport::libcurl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // No proxy from the environment: the address guard must see the real peer.
    transport::libcurl().curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (as_post) {
      // libcurl does not copy these bytes, so `body` must stay alive until the transfer ends.
      transport::libcurl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      transport::libcurl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      transport::libcurl().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = transport::libcurl().curl_easy_perform(h);
    transport::libcurl().curl_slist_free_all(list);
    // Looked at before `rc`, so that the caller learns the real reason instead of a connection
    // error.
    if (guard.refused) {
      http::CurlUrl u;
      u.set(current);
      return std::unexpected(fmt::format("{} has no public address", strip_brackets(u.get(CURLUPART_HOST).value_or(current))));
    }
    if (rc != CURLE_OK) {
      std::string text = transport::libcurl().curl_easy_strerror(rc);
      if (errbuf[0] && text != errbuf) text += fmt::format(": {}", errbuf);
      return std::unexpected(text);
    }
    long status = 0;
    transport::libcurl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answer.status = status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    transport::libcurl().curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || !location || !follow_redirects_) return answer;
    // The location is absolute and belongs to the handle, so it is copied before the next reset.
    std::string next = location;
    if (auto stop = redirect_check(strict_, chain, next)) return std::unexpected(*stop);
    // These statuses continue as GET, and it stays GET for the rest of the chain; 307 and 308
    // repeat the method and the body.
    if (status == 301 || status == 302 || status == 303) as_post = false;
    current = next;
  }
}

}  // namespace trov::egress
