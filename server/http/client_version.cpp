/*
 * Works out which client version sent a request and, if the server is newer, puts an update offer
 * in the response headers. The version from from_request goes to add_update_headers, which gets
 * the offer from minimum.
 */
#include "server/http/client_version.h"

#include <fmt/format.h>

#include "core/names.h"
#include "core/build_info.h"

namespace trov::client_version {

namespace {

bool valid(std::string_view v) {
  if (v.empty() || v.size() > 32 || !(v[0] >= '0' && v[0] <= '9')) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '+'))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> from_request(const http::Headers& headers) {
  std::string_view candidate;
  if (const std::string* v = http::visible_header(headers, "trov-version")) candidate = http::trim_blanks(*v);
  // The user agent is consulted only when trov-version is missing or blank; a malformed
  // trov-version ends in no version, not in this fallback.
  if (candidate.empty()) {
    const std::string* ua = http::visible_header(headers, "user-agent");
    if (!ua) return std::nullopt;
    std::string_view u = http::trim_blanks(*ua);
    if (u.size() <= 4 || !u.starts_with("trov/")) return std::nullopt;
    u.remove_prefix(5);
    // "trov/1.4.2 (linux)" gives "1.4.2"; with no blank or parenthesis the whole rest is taken.
    candidate = u.substr(0, u.find_first_of(" ("));
    if (candidate.empty()) return std::nullopt;
  }
  if (!valid(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::optional<UpdateOffer> minimum(std::string_view client) {
  std::string_view ours = build::version;
  if (!version_is_newer(ours, client)) return std::nullopt;
  return UpdateOffer{std::string(ours),
                     fmt::format("this server runs trov {} (this is {}): `trov update` installs the newest release",
                                 ours, client)};
}

void add_update_headers(const std::optional<std::string>& client, http::Response& response) {
  if (!client) return;
  auto offer = minimum(*client);
  // Both values are checked before either is set, so a response carries both headers or neither.
  if (!offer || !http::visible_ascii(offer->version) || !http::visible_ascii(offer->hint)) return;
  response.headers.set("trov-update-version", offer->version);
  response.headers.set("trov-update-hint", offer->hint);
}

}  // namespace trov::client_version
