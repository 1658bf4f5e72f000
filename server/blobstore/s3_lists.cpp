/*
 * Pulls keys out of a listing answer by plain text search and builds percent-encoded query texts
 * in two steps. encode_query_pairs must run first, because query_pair_texts joins what it is given
 * without encoding it. The last two functions only word errors.
 */
#include "server/blobstore/s3_lists.h"

#include <fmt/format.h>

namespace trov::blobstore {

std::vector<std::string> listed_keys(std::string_view body, size_t strip) {
  constexpr std::string_view open = "<Key>", close = "</Key>";
  std::vector<std::string> out;
  size_t at = body.find(open);
  while (at != std::string_view::npos) {
    const size_t start = at + open.size();
    const size_t next = body.find(open, start);
    // A piece ends where the next opening tag starts, so an element that lacks its closing tag
    // gives the text up to there and cannot run into the following key.
    std::string_view piece = body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (size_t end = piece.find(close); end != std::string_view::npos) piece = piece.substr(0, end);
    out.emplace_back(piece.size() > strip ? piece.substr(strip) : std::string_view{});
    at = next;
  }
  return out;
}

namespace {

std::string encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Reading each byte as unsigned keeps values above 127 positive, so both HEX indexes stay within
  // 0 to 15: "/" is 0x2F and becomes "%2F".
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::vector<QueryPair> encode_query_pairs(const std::vector<QueryPair>& pairs) {
  std::vector<QueryPair> out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) out.emplace_back(encode(name), encode(value));
  return out;
}

std::vector<std::string> query_pair_texts(const std::vector<QueryPair>& encoded) {
  std::vector<std::string> out;
  out.reserve(encoded.size());
  for (const auto& [name, value] : encoded) out.push_back(name + "=" + value);
  return out;
}

std::string dynamodb_not_found(std::string_view key) { return fmt::format("DynamoDB GET {}: not found", key); }

std::string create_session_missing(std::string_view element) {
  return fmt::format("CreateSession answer has no {}", element);
}

}  // namespace trov::blobstore
