/*
 * Fetches a profile picture from GitHub or X for a name that has passed check_github_name or
 * check_x_handle. Each fetch function builds one ImportClient, and download_picture turns that
 * client's replies and failures into Picture, Gone or Failed for the fetch function to act on.
 * ImportClient::get follows redirects itself, so that each hop passes may_follow_redirect and
 * served_safely, while the libcurl callbacks on_header and on_body fill a Transfer that tells it
 * why an exchange ended. The AvatarSources built by sources_from_env steer both the addresses used
 * and the hosts allowed.
 */
#include "server/avatar/lookup.h"

#include "lib/libcurl.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "core/build_info.h"
#include "core/http_status.h"
#include "core/json.h"
#include "core/local_url.h"
#include "core/utf8.h"
#include "server/http/curl_url.h"
#include "server/http/egress.h"
#include "server/images/picture.h"
#include "server/images/slots.h"

namespace trov::avatar {

using namespace trov::api;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Covers a whole get call with its redirects, not a single hop.
constexpr auto kTotalTimeout = std::chrono::seconds(12);
// GitHub's web domain, GitHub's user-content domain, X's picture domain.
constexpr std::string_view kPictureDomains[] = {"github.com", "githubusercontent.com", "twimg.com"};
constexpr std::string_view kXDomain = "x.com";
constexpr std::string_view kTwitterDomain = "twitter.com";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument's characters, so it must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// White space is trimmed only before the @ signs go: " @@name " gives "name", but "@ name" keeps
// its inner space and is refused by the name checks.
std::string_view without_ats(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return s;
}

// Changes A to Z only; other bytes, such as those of UTF-8 text, pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The host of an absolute URL, or empty.
std::string url_host(std::string_view url) {
  http::CurlUrl u;
  return u.set(std::string(url)) == CURLUE_OK ? u.get(CURLUPART_HOST).value_or("") : std::string();
}

// `location` resolved against `base`; empty when it does not resolve.
std::string resolve(const std::string& base, const std::string& location) {
  http::CurlUrl u;
  // Setting a URL on a handle that already holds one makes libcurl resolve it as relative:
  // "/b.png" set on a base ending in "/dir/a.png" gives "/b.png" on the same host, while an
  // absolute location replaces the base.
  return u.set(base) == CURLUE_OK && u.set(location) == CURLUE_OK ? u.get(CURLUPART_URL).value_or("") : std::string();
}

// 404 gives "404 Not Found"; a code without a known phrase still yields text for the error.
std::string status_text(long status) {
  std::string_view phrase = http_status::reason_phrase(unsigned(status));
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// What one exchange saw while it ran.
struct Transfer {
  // The largest body accepted, in bytes; one of exactly this size still passes.
  uint64_t limit = 0;
  long status = 0;          // of the last head
  bool head_done = false;   // a final (non-1xx) head arrived whole
  bool keep_body = false;   // a 2xx answer
  bool stopped = false;     // we ended it on purpose
  bool too_large = false;
  // The last head's Content-Length; stays empty when the header is missing or is not a plain
  // decimal number that fits.
  std::optional<uint64_t> length;
  // Kept as sent, so it may be relative; get resolves it against the current URL.
  std::string location;
  std::string body;
};

// libcurl calls this once per header line, with the status line first and an empty line last.
// Returning anything but size * n makes it abort the transfer, which is how an unwanted body is
// skipped.
size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, for instance after a 100 Continue, so what the earlier
    // head said is dropped. In "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9
    // give 200.
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->length.reset();
    t->location.clear();
    return size * n;
  }
  if (line.empty()) {
    // An interim 1xx head is not the answer; the final head is still to come.
    if (t->status >= 100 && t->status < 200) return size * n;
    t->head_done = true;
    t->keep_body = t->status >= 200 && t->status < 300;
    // A declared size above the limit ends the exchange before on_body sees a byte.
    if (t->keep_body && t->length && *t->length > t->limit) t->too_large = true;
    // Only a 2xx body is wanted; nothing else is read.
    if (!t->keep_body || t->too_large) {
      t->stopped = true;
      return 0;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = lower_ascii(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    uint64_t v = 0;
    bool ok = !value.empty();
    for (char c : value) {
      // The bound leaves room for one more step: v * 10 + 9 cannot pass UINT64_MAX, so a huge
      // number is ignored instead of wrapping to a small one.
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + uint64_t(c - '0');
    }
    if (ok) t->length = v;
  } else if (name == "location") {
    t->location = std::string(value);
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->body.append(data, size * n);
  // Counts what has arrived, which also catches a body sent without Content-Length. The chunk is
  // appended first, so the body may exceed the limit by up to one chunk before the abort.
  if (t->body.size() > t->limit) {
    t->too_large = true;
    t->stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

std::optional<std::string> env_setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_utf8(v)) return std::nullopt;
  std::string_view t = trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

AvatarSources sources_from_env() {
  AvatarSources s;
  s.github_base = env_setting("TROV_AVATAR_GITHUB_BASE").value_or(std::string(kGithubBase));
  s.x_api_base = env_setting("TROV_AVATAR_X_API_BASE").value_or(std::string(kXApiBase));
  // Unset selects the built-in proxy, "off" in any letter case leaves x_proxy empty, and other
  // values lose their trailing slashes here because fetch_x_picture appends "/" and the handle
  // without stripping.
  auto proxy = env_setting("TROV_AVATAR_X_PROXY");
  if (!proxy) s.x_proxy = std::string(kXProxy);
  else if (lower_ascii(*proxy) != "off") s.x_proxy = strip_trailing_slashes(*proxy);
  s.x_bearer_token = env_setting("TROV_X_BEARER_TOKEN");
  s.x_proxy_key = env_setting("TROV_AVATAR_X_PROXY_KEY");
  std::vector<std::string> bases = {s.github_base, s.x_api_base};
  if (s.x_proxy) bases.push_back(*s.x_proxy);
  for (const auto& b : bases) {
    std::string host = base_host(b);
    // Both conditions are needed: an http base on a remote host is not listed and so gets no
    // plain-http exception.
    if (b.starts_with("http://") && is_local_host(host)) s.plain_http_hosts.push_back(host);
  }
  return s;
}

std::string base_host(std::string_view base) {
  auto sep = base.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = base.substr(sep + 3);
  // The path is cut off before the user part is looked for, so an @ in the path cannot be mistaken
  // for the one that ends the credentials: "u@localhost:8080/a@b" after the scheme gives
  // "localhost".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

bool served_safely(const AvatarSources& sources, std::string_view url) {
  return url.starts_with("https://") || egress::allows_plain_http(sources.plain_http_hosts, url);
}

bool may_follow_redirect(const AvatarSources& sources, int followed, std::string_view target) {
  // followed counts the redirects already taken, so 0, 1 and 2 pass and a fourth redirect is
  // refused.
  if (followed >= kMaxRedirects) return false;
  std::string host = lower_ascii(url_host(target));
  if (!host.empty()) {
    // A picture domain matches itself or a subdomain. For avatars.githubusercontent.com the
    // character at 29 - 21 - 1 = 7 is the dot; a host with a letter in that place is a different
    // domain and does not match.
    for (std::string_view d : kPictureDomains)
      if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.'))
        return true;
  }
  std::string raw = url_host(target);
  std::vector<std::string> bases = {base_host(sources.github_base), base_host(sources.x_api_base)};
  if (sources.x_proxy) bases.push_back(base_host(*sources.x_proxy));
  for (const auto& b : bases)
    if (!raw.empty() && raw == b) return true;
  return false;
}

ImportClient::~ImportClient() {
  // curl_ is null when curl_easy_init failed in import_client and the half-built client is
  // dropped.
  if (curl_) transport::libcurl().curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::expected<std::unique_ptr<ImportClient>, ApiError> import_client(const AvatarSources& sources) {
  if (auto lib = transport::load_libcurl(); !lib) return std::unexpected(internal_error(lib.error()));
  // The constructor is private and import_client is a friend, so make_unique could not build this.
  std::unique_ptr<ImportClient> c(new ImportClient());
  c->curl_ = transport::libcurl().curl_easy_init();
  if (!c->curl_) return std::unexpected(internal_error("the avatar import client could not be set up"));
  c->sources_ = sources;
  return c;
}

std::expected<ImportClient::Reply, ImportClient::Failed> ImportClient::get(const std::string& url,
                                                                           const std::vector<std::string>& headers,
                                                                           uint64_t limit) {
  CURL* h = static_cast<CURL*>(curl_);
  const std::string first_host = url_host(url);
  const std::string agent = fmt::format("trov/{} (avatar import)", build::version);
  // One deadline serves the whole chain: if the first hop takes 9 of the 12 seconds, the next has
  // 3 left.
  auto deadline = std::chrono::steady_clock::now() + kTotalTimeout;
  std::string current = url;
  for (int followed = 0;; ++followed) {
    if (!served_safely(sources_, current)) return std::unexpected(Failed{Failure::NotHttps, "not https"});
    // Compared with the first host at each hop, not with the previous one.
    bool same_host = url_host(current) == first_host;
    curl_slist* list = nullptr;
    for (const auto& hd : headers) {
      // A credential never follows a redirect to another host.
      if (!same_host && lower_ascii(hd).starts_with("authorization:")) continue;
      list = transport::libcurl().curl_slist_append(list, hd.c_str());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // libcurl reads a timeout of 0 as no limit, so a spent deadline must return here and not reach
    // CURLOPT_TIMEOUT_MS.
    if (left.count() <= 0) {
      transport::libcurl().curl_slist_free_all(list);
      return std::unexpected(Failed{Failure::TimedOut, "timed out"});
    }
    Transfer t;
    t.limit = limit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Clears the previous hop's options, among them pointers to its Transfer and errbuf, which no
    // longer exist.
    transport::libcurl().curl_easy_reset(h);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    transport::libcurl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    transport::libcurl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl must not follow redirects itself, as its hops would skip the scheme and host checks
    // made in this loop.
    transport::libcurl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // With 3 seconds left, the connect limit shrinks from 5 seconds to 3.
    transport::libcurl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::min<int64_t>(left.count(), std::chrono::milliseconds(kConnectTimeout).count())));
    transport::libcurl().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left.count()));
    // Keeps libcurl from using signals for its timeouts, which matters when several threads make
    // requests.
    transport::libcurl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    transport::libcurl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    transport::libcurl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // An empty string turns proxying off, including a proxy named in the environment.
    transport::libcurl().curl_easy_setopt(h, CURLOPT_PROXY, "");
    transport::libcurl().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    CURLcode rc = transport::libcurl().curl_easy_perform(h);
    // libcurl does not copy the header list, so it can be freed only once perform has returned.
    transport::libcurl().curl_slist_free_all(list);
    // Looked at before rc, because going over the limit also sets stopped and would otherwise pass
    // for a deliberate stop, returning an empty or cut-off body as a good reply.
    if (t.too_large) return std::unexpected(Failed{Failure::TooLarge, "too large"});
    // A stop by on_header makes perform report an error although the answer is known: a 404 ends
    // this way and still becomes a Reply.
    if (rc != CURLE_OK && !(t.stopped && t.head_done)) {
      std::string text = transport::libcurl().curl_easy_strerror(rc);
      if (errbuf[0] && text != errbuf) text += fmt::format(": {}", errbuf);
      // Checked ahead of the timeout, so running out of time in the middle of a body counts as
      // BrokeOff.
      if (t.head_done) return std::unexpected(Failed{Failure::BrokeOff, std::move(text)});
      if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(Failed{Failure::TimedOut, std::move(text)});
      return std::unexpected(Failed{Failure::Unreachable, std::move(text)});
    }
    bool redirect = t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
    std::string next = redirect && !t.location.empty() ? resolve(current, t.location) : std::string();
    // A refused or unresolvable redirect comes back as a Reply with its 3xx status and an empty
    // body, which download_picture reports as a failure naming that status.
    if (next.empty() || !may_follow_redirect(sources_, followed, next))
      return Reply{t.status, t.keep_body ? std::move(t.body) : std::string()};
    current = std::move(next);
  }
}

DownloadOutcome download_picture(const AvatarSources& sources, ImportClient& client, const std::string& url,
                                 const std::optional<std::string>& proxy_key) {
  auto failed = [](std::string reason) { return DownloadOutcome{DownloadOutcome::Failed, {}, std::move(reason)}; };
  // Tested before the slot is taken, so a refused URL does not occupy a permit.
  if (!served_safely(sources, url)) return failed("it is not served over https");
  images::PictureSlot slot;
  std::vector<std::string> headers = {"Accept: image/*"};
  if (proxy_key) headers.push_back("Authorization: Bearer " + *proxy_key);
  auto r = client.get(url, headers, kDownloadLimit);
  if (!r) {
    switch (r.error().kind) {
      case ImportClient::Failure::NotHttps: return failed("it is not served over https");
      case ImportClient::Failure::TooLarge: return failed("its picture is too large");
      case ImportClient::Failure::TimedOut: return failed("it took too long to answer");
      case ImportClient::Failure::BrokeOff: return failed("the download broke off");
      case ImportClient::Failure::Unreachable: return failed("it could not be reached");
    }
  }
  if (r->status == 404 || r->status == 410) return DownloadOutcome{DownloadOutcome::Gone, {}, {}};
  if (r->status >= 200 && r->status < 300) return DownloadOutcome{DownloadOutcome::Picture, std::move(r->body), {}};
  return failed(fmt::format("it answered {}", status_text(r->status)));
}

ApiError avatar_unavailable(std::string_view label, std::string_view reason) {
  return with_hint(make_error(502, "avatar_unavailable", fmt::format("Could not get the picture from {}: {}.", label, reason)),
                   "Try again in a moment, upload the picture instead, or pick a placeholder.");
}

// fetch_github_picture puts the name into a URL path unescaped, so this character set also keeps
// slashes and question marks out of that URL.
std::expected<std::string, ApiError> check_github_name(std::string_view text) {
  std::string_view name = without_ats(text);
  // The empty test comes first because front and back need at least one character.
  bool ok = !name.empty() && name.size() <= 39 && name.front() != '-' && name.back() != '-';
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok)
    return std::unexpected(with_hint(bad_request("That is not a GitHub user name (letters, digits and hyphens, up to 39)."),
                                     images::kAvatarStyle.hint));
  return std::string(name);
}

std::expected<std::string, ApiError> fetch_github_picture(const AvatarSources& sources, std::string_view name) {
  std::string url = fmt::format("{}/{}.png?size={}", strip_trailing_slashes(sources.github_base), name, 256);
  auto client = TROV_TRY(import_client(sources));
  DownloadOutcome got = download_picture(sources, *client, url, std::nullopt);
  if (got.kind == DownloadOutcome::Picture) return std::move(got.bytes);
  if (got.kind == DownloadOutcome::Gone) return std::unexpected(not_found(fmt::format("GitHub has no user named {}.", name)));
  return std::unexpected(avatar_unavailable("GitHub", got.reason));
}

std::expected<std::string, ApiError> check_x_handle(std::string_view text) {
  std::string_view h = without_ats(text);
  // Profile links are accepted as well: "x.com/some_name?lang=en" loses the prefix, then
  // everything from the question mark, leaving "some_name". The prefixes match in lower case only.
  const std::string prefixes[] = {fmt::format("https://{}/", kXDomain), fmt::format("https://{}/", kTwitterDomain),
                                  fmt::format("{}/", kXDomain), fmt::format("{}/", kTwitterDomain)};
  for (const auto& p : prefixes)
    if (h.starts_with(p)) {
      h.remove_prefix(p.size());
      h = h.substr(0, h.find_first_of("/?"));
      break;
    }
  bool ok = !h.empty() && h.size() <= 15;
  for (char c : h) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok)
    return std::unexpected(with_hint(bad_request("That is not an X user name (letters, digits and underscores, up to 15)."),
                                     images::kAvatarStyle.hint));
  return std::string(h);
}

std::expected<std::string, ApiError> fetch_x_picture(const AvatarSources& sources, std::string_view handle) {
  // Holds the reason to report if no route yields a picture. A later failure overwrites an earlier
  // one, so the proxy's reason wins when both routes fail.
  std::string last = "no way to look up X pictures is set up on this server";
  auto no_user = [&] { return not_found(fmt::format("X has no user named @{}.", handle)); };
  auto client = TROV_TRY(import_client(sources));
  // Failures of the API only set last and fall through to the proxy, except an answer with errors
  // and no picture, which ends the lookup as an unknown user.
  if (sources.x_bearer_token) {
    std::string url = fmt::format("{}/2/users/by/username/{}?user.fields=profile_image_url",
                                  strip_trailing_slashes(sources.x_api_base), handle);
    auto r = client->get(url, {"Authorization: Bearer " + *sources.x_bearer_token}, kDownloadLimit);
    if (!r && r.error().kind == ImportClient::Failure::TooLarge) {
      last = "the X API sent something unreadable (its answer is too large)";
    } else if (!r && r.error().kind == ImportClient::Failure::BrokeOff) {
      last = fmt::format("the X API sent something unreadable ({})", r.error().text);
    } else if (!r) {
      last = fmt::format("the X API did not answer ({})",
                         r.error().kind == ImportClient::Failure::NotHttps ? "it is not served over https" : r.error().text);
    } else if (r->status < 200 || r->status >= 300) {
      last = fmt::format("the X API answered {}", status_text(r->status));
    } else if (auto doc = json::parse(r->body); !doc) {
      last = fmt::format("the X API sent something unreadable ({})", doc.error().display());
    } else {
      const json::Value* data = doc->find("data");
      const json::Value* pic = data ? data->find("profile_image_url") : nullptr;
      if (pic && pic->as_string()) {
        std::string picture_url = *pic->as_string();
        // "_normal." has 8 characters and its replacement 9, so the search resumes 9 further on,
        // past the inserted text: "a_normal.jpg" becomes "a_400x400.jpg".
        for (size_t at = 0; (at = picture_url.find("_normal.", at)) != std::string::npos; at += 9)
          picture_url.replace(at, 8, "_400x400.");
        // No key is passed, so the picture's host does not get the API's bearer token.
        DownloadOutcome got = download_picture(sources, *client, picture_url, std::nullopt);
        if (got.kind == DownloadOutcome::Picture) return std::move(got.bytes);
        last = got.kind == DownloadOutcome::Gone ? "X no longer serves that picture" : got.reason;
      } else if (doc->find("errors")) {
        return std::unexpected(no_user());
      } else {
        last = "the X API sent no picture";
      }
    }
  }
  if (sources.x_proxy) {
    // Here a missing picture is read as a missing user, unlike in the API branch, where a picture
    // that is gone still leaves the proxy to try.
    DownloadOutcome got =
        download_picture(sources, *client, fmt::format("{}/{}?fallback=false", *sources.x_proxy, handle), sources.x_proxy_key);
    if (got.kind == DownloadOutcome::Picture) return std::move(got.bytes);
    if (got.kind == DownloadOutcome::Gone) return std::unexpected(no_user());
    last = got.reason;
  }
  return std::unexpected(avatar_unavailable("X", last));
}

}  // namespace trov::avatar
