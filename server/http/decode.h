#pragma once

// Request decoding: a JSON body, the URL query, a URL-encoded form or the
// route's path parameters turned into one record, or the plain-text answer
// the client gets when that fails. Plain functions over a small view of the
// request, so that handlers and tests need no HTTP library.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/read.h"

namespace trov::server::http {

// What decoding looks at in a request.
struct RequestView {
  std::optional<std::string_view> content_type;  // none: no usable header
  std::string_view body;
  bool body_too_large = false;            // longer than the route's limit
  std::optional<std::string> body_error;  // the body could not be read: why
  std::string_view query;                 // after "?", without it
};

// The answer to a failed decode: the status and the whole body, sent as
// "text/plain; charset=utf-8".
struct DecodeRejection {
  uint16_t status = 400;
  std::string message;
  bool operator==(const DecodeRejection&) const = default;
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Whether a Content-Type value is JSON: application/json or
// application/<anything>+json, with any parameters.
bool is_json_content_type(std::string_view value);

// The checks before a JSON body or a form is read: its content type, then
// whether the body arrived whole.
std::optional<DecodeRejection> check_json_body(const RequestView& req);
std::optional<DecodeRejection> check_form_body(const RequestView& req);
// The same for a body taken as raw bytes: only whether it arrived whole.
std::optional<DecodeRejection> check_bytes_body(const RequestView& req);

// The rejection for a reading error of each input.
DecodeRejection json_rejection(const json::Error& e);
DecodeRejection query_rejection(const json::Error& e);
DecodeRejection form_rejection(const json::Error& e);

// The rejection is also logged at trace level as "rejecting request".
void log_rejection(const DecodeRejection& r, std::string_view kind);

template <class T>
std::expected<T, DecodeRejection> json_body(const RequestView& req) {
  if (auto rej = check_json_body(req)) return std::unexpected(std::move(*rej));
  T v{};
  if (auto res = api::read_into(req.body, json::Input::Bytes, api::kServerRules, v); !res)
    return std::unexpected(json_rejection(res.error()));
  return v;
}

template <class T>
std::expected<T, DecodeRejection> query_params(const RequestView& req) {
  auto v = api::read_pairs<T>(api::split_urlencoded(req.query));
  if (!v) return std::unexpected(query_rejection(v.error()));
  return std::move(*v);
}

template <class T>
std::expected<T, DecodeRejection> form_body(const RequestView& req) {
  if (auto rej = check_form_body(req)) return std::unexpected(std::move(*rej));
  auto v = api::read_pairs<T>(api::split_urlencoded(req.body));
  if (!v) return std::unexpected(form_rejection(v.error()));
  return std::move(*v);
}

// ---- path parameters: raw (still percent-encoded) values in route order,
// each with the route's name for it.
struct PathParam {
  std::string_view name;
  std::string_view raw;
};

// One text parameter, percent-decoded; not UTF-8 answers 400
// "Invalid URL: Invalid UTF-8 in `{name}`".
std::expected<std::string, DecodeRejection> path_text(const PathParam& p);
// A numeric parameter at `index`: stored row ids are signed, web numbers
// unsigned; a bad value answers 400 "Invalid URL: Cannot parse value at
// index {} with value `{}` to a `{i64|u64}`".
std::expected<int64_t, DecodeRejection> path_i64(const std::vector<PathParam>& params, size_t index);
std::expected<uint64_t, DecodeRejection> path_u64(const std::vector<PathParam>& params, size_t index);

}  // namespace trov::server::http
