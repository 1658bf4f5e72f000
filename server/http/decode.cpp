/*
 * Checks and decodes the parts of a request, and builds the plain-text answer when that fails. The
 * JSON and form checks look at the content type first and then share check_body, so a wrong type
 * is reported even if the body is also too long. Reading errors go through framed, which gives
 * them one message layout, and are logged at trace level. Path parameters are percent-decoded
 * before they are validated or parsed.
 */
#include "server/http/decode.h"

#include <spdlog/spdlog.h>

#include "core/utf8.h"

namespace trov::server::http {

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Folds ASCII letters only, independent of the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<DecodeRejection> check_body(const RequestView& req) {
  if (req.body_too_large) return DecodeRejection{413, "Failed to buffer the request body: length limit exceeded"};
  if (req.body_error) return DecodeRejection{400, "Failed to buffer the request body: " + *req.body_error};
  return std::nullopt;
}

// "prefix: path: message at line L column C" (no path when the failure is
// at the top level).
DecodeRejection framed(uint16_t status, std::string_view prefix, const json::Error& e) {
  std::string msg(prefix);
  msg += ": ";
  std::string path = e.path();
  // A path of "." means the error is at the top level, where naming a position would add nothing.
  if (path != ".") msg += path + ": ";
  msg += e.display();
  DecodeRejection r{status, std::move(msg)};
  return r;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as text, so "%4" and "%zz" pass through
    // unchanged. "%2F" becomes 2 * 16 + 15 = 47, a "/". A "+" is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

DecodeRejection bad_number(size_t index, std::string_view value, std::string_view type) {
  return DecodeRejection{400, "Invalid URL: Cannot parse value at index " + std::to_string(index) + " with value `" +
                                  std::string(value) + "` to a `" + std::string(type) + "`"};
}

}  // namespace

// Walks the value once: "application/problem+json; charset=utf-8" splits into the type
// "application", the subtype "problem+json" and parameters starting at ";". The parameters
// themselves are not examined.
bool is_json_content_type(std::string_view value) {
  // type "/" subtype, then optional parameters after ";".
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = value.substr(0, slash);
  std::string_view rest = value.substr(slash + 1);
  size_t end = 0;
  while (end < rest.size() && is_token_char(rest[end])) ++end;
  std::string_view subtype = rest.substr(0, end);
  std::string_view params = rest.substr(end);
  while (!params.empty() && (params.front() == ' ' || params.front() == '\t')) params.remove_prefix(1);
  // After the subtype and optional blanks only ";" may follow, so "application/json x" is refused.
  if (!params.empty() && params.front() != ';') return false;
  if (type.empty() || subtype.empty()) return false;
  for (char c : type)
    if (!is_token_char(c)) return false;
  if (lower(type) != "application") return false;
  std::string sub = lower(subtype);
  // The length test demands something before the suffix: "+json" alone is five characters and does
  // not count.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::optional<DecodeRejection> check_json_body(const RequestView& req) {
  if (!req.content_type || !is_json_content_type(*req.content_type))
    return DecodeRejection{415, "Expected request with `Content-Type: application/json`"};
  return check_body(req);
}

std::optional<DecodeRejection> check_bytes_body(const RequestView& req) { return check_body(req); }

std::optional<DecodeRejection> check_form_body(const RequestView& req) {
  bool form = false;
  if (req.content_type) {
    std::string_view v = *req.content_type;
    // Without a ";" find gives npos and substr keeps the whole value.
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    form = lower(v) == "application/x-www-form-urlencoded";
  }
  if (!form) return DecodeRejection{415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"};
  return check_body(req);
}

DecodeRejection json_rejection(const json::Error& e) {
  // Text that is not JSON answers 400, while valid JSON that does not fit the target type answers
  // 422.
  DecodeRejection r = api::is_syntax_error(e)
                          ? framed(400, "Failed to parse the request body as JSON", e)
                          : framed(422, "Failed to deserialize the JSON body into the target type", e);
  log_rejection(r, api::is_syntax_error(e) ? "json syntax" : "json data");
  return r;
}

DecodeRejection query_rejection(const json::Error& e) {
  DecodeRejection r = framed(400, "Failed to deserialize query string", e);
  log_rejection(r, "query");
  return r;
}

DecodeRejection form_rejection(const json::Error& e) {
  DecodeRejection r = framed(422, "Failed to deserialize form body", e);
  log_rejection(r, "form");
  return r;
}

void log_rejection(const DecodeRejection& r, std::string_view kind) {
  spdlog::trace("rejecting request status={} kind={} message={}", r.status, kind, r.message);
}

std::expected<std::string, DecodeRejection> path_text(const PathParam& p) {
  std::string s = percent_decode(p.raw);
  // Checked after decoding, because escapes can produce bytes that are not UTF-8: "%FF" is plain
  // ASCII until it is decoded.
  if (!is_utf8(s)) return std::unexpected(DecodeRejection{400, "Invalid URL: Invalid UTF-8 in `" + std::string(p.name) + "`"});
  return s;
}

std::expected<int64_t, DecodeRejection> path_i64(const std::vector<PathParam>& params, size_t index) {
  // An index past the list means that route and handler disagree on the parameters, which the
  // client cannot cause, hence 500 rather than 400.
  if (index >= params.size()) return std::unexpected(DecodeRejection{500, "Wrong number of path arguments"});
  std::string s = percent_decode(params[index].raw);
  auto v = json::text::parse_signed(s, INT64_MIN, INT64_MAX);
  // The message quotes the decoded text, not the raw one from the URL.
  if (!v) return std::unexpected(bad_number(index, s, "i64"));
  return *v;
}

std::expected<uint64_t, DecodeRejection> path_u64(const std::vector<PathParam>& params, size_t index) {
  if (index >= params.size()) return std::unexpected(DecodeRejection{500, "Wrong number of path arguments"});
  std::string s = percent_decode(params[index].raw);
  auto v = json::text::parse_unsigned(s, UINT64_MAX);
  if (!v) return std::unexpected(bad_number(index, s, "u64"));
  return *v;
}

}  // namespace trov::server::http
