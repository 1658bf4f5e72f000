#pragma once

// How each side reads the wire records. The tables are shared; only these
// rules differ:
//   client: nesting of at most 127 levels, values skipped under unknown keys
//           walked without a limit, errors shown with their position;
//   server: request bodies and stored JSON nest at most 128 levels, counted
//           inside skipped values too; the request layer frames the error
//           with a key path after its fixed prefix (server/http/decode.h).
// Records read from URL text (query strings and forms) come as decoded
// name/value pairs and are read by the same tables (read_pairs).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.h"

namespace trov::api {

struct ReadRules {
  int depth_limit = json::Reader::kDepthLimit;  // the level that fails, as json::Reader counts
  bool limit_skipped = false;
};

inline constexpr ReadRules kClientRules{json::Reader::kDepthLimit, false};
inline constexpr ReadRules kServerRules{json::Reader::kDepthLimit + 1, true};

// One whole document read into `out` by the rules; on failure `out` is
// left as a default value.
template <class T>
json::Result<void> read_into(std::string_view input, json::Input flavour, ReadRules rules, T& out) {
  json::Reader r(input, flavour, rules.depth_limit, rules.limit_skipped);
  if (auto res = json::Codec<T>::read(r, out); !res) {
    out = T{};
    return std::unexpected(r.place(std::move(res).error()));
  }
  if (auto res = r.finish(); !res) {
    out = T{};
    return res;
  }
  return {};
}

// Stored and received JSON on the server (bytes: strings must be UTF-8).
template <class T>
json::Result<T> read_server(std::string_view bytes) {
  T v{};
  TROV_TRY(read_into(bytes, json::Input::Bytes, kServerRules, v));
  return v;
}

// Whether a reading error is about the JSON itself (syntax, end of input,
// trailing characters, nesting) rather than about the record it should be.
bool is_syntax_error(const json::Error& e);

// URL text as application/x-www-form-urlencoded pairs (WHATWG URL rules:
// "&" separates, empty pairs dropped, "+" is a space, percent escapes
// decoded, invalid UTF-8 replaced by U+FFFD).
using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs split_urlencoded(std::string_view text);

// A record from name/value pairs: unknown names skipped, a repeated name
// refused with "duplicate field `k`", values read by the fields' text rules,
// then the first absent required field named. A failing value's error
// carries its key as the path. `record` is left as read so far on failure;
// read_pairs<T> gives no record then.
json::Result<void> read_pairs(const Pairs& pairs, const json::RecordDesc& d, void* record);

template <class T>
json::Result<T> read_pairs(const Pairs& pairs) {
  T v{};
  TROV_TRY(read_pairs(pairs, json_record(std::type_identity<T>{}), &v));
  return v;
}

}  // namespace trov::api

namespace trov::api {

// Answers and local files on the client: positions after every error,
// at most 127 levels of nesting along the fields read, skipped values
// unlimited. Bytes (answers, files read as bytes) must be UTF-8; text is
// taken as UTF-8 already. A list of records is read_client<std::vector<T>>.
template <class T>
json::Result<T> read_client(std::string_view bytes) {
  T v{};
  TROV_TRY(read_into(bytes, json::Input::Bytes, kClientRules, v));
  return v;
}

template <class T>
json::Result<T> read_client_text(std::string_view text) {
  T v{};
  TROV_TRY(read_into(text, json::Input::Text, kClientRules, v));
  return v;
}

}  // namespace trov::api
