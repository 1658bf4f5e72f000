/*
 * Implements the header list, the checks on header values, and the reading of a request body
 * whether it is held or streamed. Header names are lowered when stored and compared without regard
 * to ASCII case, so callers may use either case. Headers keeps duplicates in the order they were
 * added, and lookups see the first.
 */
#include "server/http/message.h"

#include "core/http_status.h"

#include <algorithm>

namespace trov::http {

namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The pointer refers into the list, so adding or removing headers can invalidate it.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& h : items_)
    if (iequal(h.name, name)) return &h.value;
  return nullptr;
}

void Headers::add(std::string_view name, std::string_view value) { items_.push_back({lower(name), std::string(value)}); }

// The new value goes to the end of the list. Neither argument may view into a header being
// replaced, as remove runs before add copies them.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return iequal(h.name, name); });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

const std::string* visible_header(const Headers& headers, std::string_view name) {
  const std::string* v = headers.get(name);
  return v && visible_ascii(*v) ? v : nullptr;
}

std::expected<std::string, BodyError> Request::read_body(uint64_t limit) {
  // Checked first, because an oversized body was not kept and would otherwise read as empty.
  if (body_too_large) return std::unexpected(BodyError::too_large);
  if (!body_stream) {
    if (body.size() > limit) return std::unexpected(BodyError::too_large);
    return body;
  }
  std::string out;
  for (;;) {
    auto piece = body_stream->next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return out;
    // Checked before appending, so the result never exceeds the limit: with 10 allowed and 8 held,
    // a piece of 3 fails and one of 2 fits. Pieces already read are consumed, so a streamed body
    // can be read only once.
    if (out.size() + piece->size() > limit) return std::unexpected(BodyError::too_large);
    out += *piece;
  }
}

Response text_response(uint16_t status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", content_type);
  r.body = std::move(body);
  return r;
}

std::string_view reason_phrase(unsigned status) { return http_status::reason_phrase(status); }

}  // namespace trov::http
