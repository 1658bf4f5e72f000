/*
 * Turns URL text into records, and sorts JSON errors by their message. split_urlencoded cuts the
 * text into decoded name/value pairs; read_pairs then finds each name in a record's field table
 * and has that field parse its value into the record, stopping at the first failure.
 * is_syntax_error stands apart from both and looks only at how an error's message begins.
 */
#include "api/read.h"

#include <array>
#include <bitset>

#include "core/utf8.h"

namespace trov::api {

bool is_syntax_error(const json::Error& e) {
  // Matched as prefixes of the message, so these must stay in step with the reader's wording: a
  // message reworded there would no longer count as a syntax error here.
  static constexpr std::array<std::string_view, 18> kSyntax = {
      "EOF while parsing", "expected `", "expected ident", "expected value", "invalid escape",
      "invalid number", "number out of range", "invalid unicode code point", "control character",
      "key must be a string", "lone leading surrogate", "trailing comma", "trailing characters",
      "unexpected end of hex escape", "recursion limit exceeded", "expected `\"`", "expected `:`",
      "expected `,`"};
  for (std::string_view p : kSyntax)
    if (e.message().starts_with(p)) return true;
  return false;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes and "+" decoded; bytes that are not UTF-8 become U+FFFD.
std::string decode_component(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A "%" without two hex digits after it is kept as it stands, so "100%" stays "100%".
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Checked only once all bytes are decoded, since one character may span several escapes:
  // "%C3%A9" is a single letter.
  return is_utf8(bytes) ? bytes : lossy_utf8(bytes);
}

std::unexpected<json::Error> fail(std::string message) { return std::unexpected(json::Error(std::move(message))); }

}  // namespace

Pairs split_urlencoded(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // npos + 1 would wrap to 0 and cut the same last pair for ever, hence the test.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits, and before decoding: "a=b%3Dc" gives "a" and "b=c", and a bare
    // "a" gets an empty value.
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    out.emplace_back(decode_component(name), decode_component(value));
  }
  return out;
}

json::Result<void> read_pairs(const Pairs& pairs, const json::RecordDesc& d, void* record) {
  // Indexed by position in d.fields without a range check, so a table may hold at most 256 fields.
  std::bitset<256> seen;
  for (const auto& [name, value] : pairs) {
    size_t i = d.find(name);
    if (i == std::string::npos) continue;
    const json::FieldDesc& f = d.fields[i];
    if (seen[i]) return fail("duplicate field `" + std::string(f.key) + "`");
    seen[i] = true;
    // A field without a text reader cannot be given in URL text, so naming it is a type error.
    if (!f.read_text) {
      json::Error e("invalid type: string " + json::to_string(json::Value(value)) + ", expected " + d.expecting);
      e.push_key(name);
      return std::unexpected(std::move(e));
    }
    if (auto res = f.read_text(value, record); !res) {
      json::Error e = std::move(res).error();
      e.push_key(name);
      return std::unexpected(std::move(e));
    }
  }
  // Runs after the pairs, so a bad or repeated value is reported before a missing field; table
  // order decides which missing field is named.
  for (size_t i = 0; i < d.fields.size(); ++i)
    if (!seen[i] && d.fields[i].in == json::Required)
      return fail("missing field `" + std::string(d.fields[i].key) + "`");
  return {};
}

}  // namespace trov::api
