/*
 * Turns the Authorization header into a caller. authenticate_request asks bearer_token for a
 * token; with none it stops at the anonymous caller, otherwise token, persona and gone flag go to
 * the backend, whose refusal comes back unchanged.
 */
#include "server/http/auth.h"

#include "core/base64.h"
#include "core/utf8.h"
#include "server/http/hosting.h"

namespace trov::api {

namespace {

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> bearer_token(const http::Headers& headers) {
  const std::string* v = http::visible_header(headers, "authorization");
  if (!v) return std::nullopt;
  std::string_view value = *v;
  if (value.size() >= 7 && value.starts_with("Bearer ")) return std::string(trim_ws(value.substr(7)));
  if (value.starts_with("Basic ")) {
    auto decoded = base64_decode(trim_ws(value.substr(6)));
    if (!decoded || !is_utf8(*decoded)) return std::nullopt;
    // Splits at the first colon and ignores the user name: "x:a:b" gives the token "a:b". An empty
    // password counts as no token, so that request becomes anonymous.
    auto colon = decoded->find(':');
    if (colon == std::string::npos || colon + 1 == decoded->size()) return std::nullopt;
    return decoded->substr(colon + 1);
  }
  return std::nullopt;
}

std::expected<db::Caller, ApiError> authenticate_request(const http::Request& request, server::Backend& backend) {
  auto token = bearer_token(request.headers);
  if (!token) return db::anonymous_caller();
  std::optional<std::string> persona;
  if (const std::string* p = http::visible_header(request.headers, "trov-persona")) persona = *p;
  auto caller = backend.authenticate_token(*token, persona, request.gone);
  // Reached only when this header held a token and the backend accepted it.
  if (caller) hosting::note_authenticated(*request.headers.get("authorization"));
  return caller;
}

}  // namespace trov::api
