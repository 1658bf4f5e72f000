/*
 * Normalises and checks short user texts, and reads versions, signature lines and numbers out of
 * text. Text that may hold more than ASCII is walked with decode_at and decode_before, which step
 * over whole characters and give bad bytes a negative code, so these count as neither white space
 * nor letters. ICU's tables are asked only for characters beyond ASCII. Normalising comes before
 * checking: check_tag trims, lower-cases and joins words before it measures, and parse_tag_list
 * passes its non-blank pieces through check_tag. Versions are compared by parsing both sides
 * first, and unreadable numbers there count as 0.
 */
#include "core/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/icu.h"
#include "core/quote.h"

namespace trov {

namespace {

// One decoded character: `c` is negative for a byte of an invalid sequence.
struct Decoded {
  UChar32 c;
  // The character's bytes are [start, end), so `end` is also where the next decode begins.
  size_t start;
  size_t end;
};

// Needs i < s.size(). U8_NEXT moves `pos` past at least one byte even for bad input, which is what
// makes the loops built on this end. Offsets go through int32_t, so the text must be shorter than
// 2^31 bytes.
Decoded decode_at(std::string_view s, size_t i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  return {c, i, static_cast<size_t>(pos)};
}

// The start of the character that ends at `end` (exclusive).
// U8_PREV, with ICU's function for a sequence of more than one byte.
Decoded decode_before(std::string_view s, size_t end) {
  // Needs end > 0, since the last byte is read at once. A byte below 0x80 is a whole character;
  // for others the ICU function moves `pos` back to the character's start, and the -1 asks for a
  // negative code on a bad sequence.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t pos = static_cast<int32_t>(end) - 1;
  UChar32 c = bytes[pos];
  if (!U8_IS_SINGLE(c)) c = icu::lib().utf8_prevCharSafeBody(bytes, 0, &pos, c, -1);
  return {c, static_cast<size_t>(pos), end};
}

// ASCII needs no tables: its white space is tab to carriage return and the
// space, its letters and digits are [A-Za-z0-9], as ICU has them.
bool is_white_space(UChar32 c) {
  // A bad byte stops trimming here and so stays in the text.
  if (c < 0) return false;
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return icu::lib().u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool is_letter_or_digit(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Alphabetic covers letters of all scripts but not digits, so the number categories are tested
  // as well; a character such as one half passes as U_OTHER_NUMBER.
  const icu::LibIcu& icu = icu::lib();
  if (icu.u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (icu.u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}


// The first `n` characters of s.
std::string_view first_chars(std::string_view s, size_t n) {
  // `i` moves by whole characters, so the cut never splits a multi-byte one; a text shorter than n
  // comes back whole.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i = decode_at(s, i).end;
  return s.substr(0, i);
}

std::string_view trim_end_white_space(std::string_view s) {
  size_t e = s.size();
  // decode_before may not be called at 0, hence the test on `e`; a text of white space alone ends
  // up empty.
  while (e > 0) {
    Decoded d = decode_before(s, e);
    if (!is_white_space(d.c)) break;
    e = d.start;
  }
  return s.substr(0, e);
}

// std::from_chars with an optional leading '+' (and '-' for signed types).
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // std::from_chars refuses a '+', so it is removed here. The second sign is refused by hand, or
  // "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: `ec` catches empty input and overflow, while the pointer catches
  // trailing text, as in "12a".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Falls back to the unchanged text whenever ICU reports a failure, so callers get no error to
// handle.
std::string to_lower(std::string_view s) {
  if (s.empty()) return {};
  // ASCII lowers to ASCII, A-Z alone changing.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const icu::LibIcu& icu = icu::lib();
  UErrorCode status = U_ZERO_ERROR;
  // The unique_ptr closes the case map on each of the returns below.
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(icu.ucasemap_open("", 0, &status), icu.ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  // A first guess that usually fits, as lower-casing can lengthen UTF-8: 2 bytes of input get a
  // buffer of 10.
  std::string out(s.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = icu.ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has room for it and a
      // closing zero byte.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    // The buffer is larger than the result; without this cut the spare zero bytes would stay in
    // the string.
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(s);
}

std::string_view trim_white_space(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    Decoded d = decode_at(text, b);
    if (!is_white_space(d.c)) break;
    b = d.end;
  }
  // The result is a view into `text`, so it must not outlive the bytes behind it.
  return trim_end_white_space(text.substr(b));
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (is_white_space(d.c)) {
      // A space is only noted here and written when the next visible character comes. Leading
      // white space is dropped because `out` is still empty, trailing because nothing follows: "
      // a \t b " gives "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.end - i));
    }
    i = d.end;
  }
  return out;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i = decode_at(text, i).end) ++n;
  return n;
}

// --- Names and namespaces ---------------------------------------------------

CoreResult<void> check_name(std::string_view kind, std::string_view name) {
  // The empty test must come before name.front(). Counting bytes is enough for the length, since
  // an accepted name is pure ASCII.
  bool ok = !name.empty() && name.size() <= NAME_MAX_LEN && is_ascii_alnum(name.front()) &&
            std::all_of(name.begin(), name.end(),
                        [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
  if (ok) return {};
  return std::unexpected(CoreError::invalid(
      fmt::format("invalid {} name {}: use 1-64 letters, digits, '-', '_' or '.', starting with a letter or digit",
                  kind, quoted(name))));
}

CoreResult<void> check_namespace(std::string_view ns) {
  std::vector<std::string_view> parts;
  // Empty parts are kept, so "", "a//b" and "a/" each hand an empty name to check_name and are
  // refused.
  size_t start = 0;
  while (true) {
    size_t slash = ns.find('/', start);
    parts.push_back(ns.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() > NAMESPACE_MAX_PARTS)
    return std::unexpected(CoreError::invalid(fmt::format(
        "namespace {} is nested too deep: at most {} parts, like team/backend", quoted(ns), NAMESPACE_MAX_PARTS)));
  std::string_view first = parts.front();
  // One '~' is removed from the first part only; check_name then refuses "~~a" and "a/~b", as '~'
  // is not a name character. The length limit applies to what follows the '~'.
  if (!first.empty() && first.front() == '~') first.remove_prefix(1);
  TROV_TRY(check_name("namespace", first));
  for (size_t i = 1; i < parts.size(); ++i) TROV_TRY(check_name("namespace", parts[i]));
  return {};
}

std::string personal_namespace(std::string_view user) { return fmt::format("~{}", user); }

std::optional<std::string> personal_namespace_owner(std::string_view ns) {
  // The namespace is not validated here: "~" alone gives an empty owner, not an absent one.
  std::string_view top = first_path_segment(ns);
  if (top.empty() || top.front() != '~') return std::nullopt;
  return std::string(top.substr(1));
}

// --- Paths ------------------------------------------------------------------

std::string_view first_path_segment(std::string_view path) { return path.substr(0, path.find('/')); }

std::optional<std::string_view> parent_path(std::string_view path) {
  // "a/b/c" gives "a/b", and "/a" gives an empty path, which differs from the absent result for
  // "a".
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash);
}

bool path_is_within(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  // The size test guards the index. Asking for '/' right after the prefix keeps "src2/x" out of
  // "src".
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// --- Tags -------------------------------------------------------------------

std::expected<std::string, std::string> check_tag(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  // Trimmed again because white space may follow the '#': " ##  Big  Fix " is "Big  Fix" here and
  // "big-fix" after the loop below.
  t = trim_white_space(t);
  std::string lower = to_lower(t);

  // Runs of white space become one '-'.
  std::string tag;
  tag.reserve(lower.size());
  bool in_space = false;
  for (size_t i = 0; i < lower.size();) {
    Decoded d = decode_at(lower, i);
    if (is_white_space(d.c)) {
      in_space = true;
    } else {
      if (in_space && !tag.empty()) tag += '-';
      in_space = false;
      tag.append(lower, d.start, d.end - d.start);
    }
    i = d.end;
  }

  // Reached by blank text and also by "#" alone, which is why the test follows the normalising.
  if (tag.empty()) return std::unexpected(std::string("a tag can't be empty"));
  if (char_count(tag) > TAG_MAX_CHARS)
    return std::unexpected(
        fmt::format("the tag {} is too long (at most {} characters)", quoted(tag), TAG_MAX_CHARS));

  bool ok = true;
  // `first` and `last` decide whether the tag begins and ends with a letter or digit, so "a-b"
  // passes while "-a" and "a/" do not. A negative code from a bad byte fails both tests.
  UChar32 first = -1, last = -1;
  for (size_t i = 0; i < tag.size();) {
    Decoded d = decode_at(tag, i);
    if (i == 0) first = d.c;
    last = d.c;
    bool allowed = is_letter_or_digit(d.c) || d.c == '-' || d.c == '.' || d.c == '/' || d.c == '_';
    if (!allowed) ok = false;
    i = d.end;
  }
  if (!ok || !is_letter_or_digit(first) || !is_letter_or_digit(last))
    return std::unexpected(
        fmt::format("{} is not a tag: use letters and digits, with - _ . or / between them", quoted(tag)));
  return tag;
}

std::expected<std::vector<std::string>, std::string> parse_tag_list(std::string_view text) {
  std::vector<std::string> tags;
  size_t start = 0;
  // With `<=` the piece after the last separator is visited too; `start` then becomes size + 1 and
  // the loop ends.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // Blank pieces are skipped, so "a,,b" and a closing comma are fine, but a piece of "#" is an
    // error and fails the whole list.
    if (!trim_white_space(piece).empty()) {
      auto tag = check_tag(piece);
      if (!tag) return std::unexpected(std::move(tag).error());
      tags.push_back(std::move(*tag));
    }
    start = end + 1;
  }
  // std::unique removes equal neighbours only, so the sort must come first.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

// --- Attestation titles -----------------------------------------------------

std::expected<void, std::string> check_attestation_title(std::string_view title, size_t details_len) {
  if (title.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string(
        "an attestation's title is one line: put the rest in its details (`--details`, `--details-file`)"));
  // The title is measured in characters, the details below in bytes. An empty title passes.
  size_t n = char_count(title);
  if (n > TITLE_MAX_CHARS)
    return std::unexpected(fmt::format(
        "an attestation's title is {} characters, more than {}: keep it to a short summary (40 to 80 characters) "
        "and put the rest in its details (`--details`, `--details-file`)",
        n, TITLE_MAX_CHARS));
  if (details_len > DETAILS_MAX_BYTES)
    return std::unexpected(
        fmt::format("an attestation's details are {} bytes, more than {}", details_len, DETAILS_MAX_BYTES));
  return {};
}

std::pair<std::string, std::string> split_title_details(std::string_view message) {
  std::string_view trimmed = trim_white_space(message);
  std::string text;
  text.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    // Only a '\r' directly before '\n' is dropped; a lone one stays.
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    text += trimmed[i];
  }
  // A single line of up to 100 characters is the title, with no details. In the other cases the
  // details keep the whole text, title line included, so shortening the title loses nothing.
  if (text.find('\n') == std::string::npos && char_count(text) <= TITLE_MAX_CHARS) return {std::move(text), {}};

  std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  first_line = trim_white_space(first_line);
  std::string title;
  if (char_count(first_line) <= 80) {
    title = std::string(first_line);
  } else {
    // 79 characters and the ellipsis make at most 80. A single line of 90 never gets here, but a
    // 90-character first line with more text below it is cut.
    title = std::string(trim_end_white_space(first_chars(first_line, 79)));
    title += "\u2026";
  }
  return {std::move(title), std::move(text)};
}

// --- Versions and releases --------------------------------------------------

ParsedVersion parse_version(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  ParsedVersion v;
  // Split at the first '-', before the dots are read, so "1.2.0-rc-1.5" has numbers 1, 2, 0 and
  // pre-release "rc-1.5".
  size_t dash = t.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(t.substr(dash + 1));
    t = t.substr(0, dash);
  }
  size_t start = 0;
  while (true) {
    size_t dot = t.find('.', start);
    std::string_view piece = t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A piece that is no number counts as 0 and keeps its place: "1.x.3" gives 1, 0, 3. Empty text
    // gives a single 0, so `numbers` is never empty.
    v.numbers.push_back(parse_decimal<uint64_t>(piece).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

bool version_is_newer(std::string_view a, std::string_view b) {
  ParsedVersion va = parse_version(a), vb = parse_version(b);
  size_t n = std::max(va.numbers.size(), vb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // Absent numbers count as 0, so "1.2" and "1.2.0" are equal and neither is newer.
    uint64_t x = i < va.numbers.size() ? va.numbers[i] : 0;
    uint64_t y = i < vb.numbers.size() ? vb.numbers[i] : 0;
    if (x != y) return x > y;
  }
  // With equal numbers, a pre-release `a` can only beat another pre-release, compared as plain
  // text: "rc2" beats "rc1". A release `a` wins only if `b` is a pre-release, so equal versions
  // give false.
  if (va.pre_release) return vb.pre_release && *va.pre_release > *vb.pre_release;
  return vb.pre_release.has_value();
}

const ReleaseAsset* find_release_asset(const Release& release, std::string_view target) {
  for (const auto& a : release.assets)
    if (a.target == target) return &a;
  return nullptr;
}

// --- Git identities ---------------------------------------------------------

GitSignature git_split_signature(std::string_view line) {
  // Cut from the right, because the name itself may contain blanks.
  size_t zone_blank = line.rfind(' ');
  if (zone_blank == std::string_view::npos) return {std::string(line), 0};
  std::string_view before_zone = line.substr(0, zone_blank);
  size_t secs_blank = before_zone.rfind(' ');
  std::string_view secs_text =
      secs_blank == std::string_view::npos ? before_zone : before_zone.substr(secs_blank + 1);
  int64_t seconds = parse_decimal<int64_t>(secs_text).value_or(0);
  // With a single blank there is no identity to separate: "1700000000 +0000" gives the whole line
  // as identity, with its seconds still read.
  if (secs_blank == std::string_view::npos) return {std::string(line), seconds};
  return {std::string(before_zone.substr(0, secs_blank)), seconds};
}

std::expected<uint64_t, NumberError> parse_plus_decimal(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(NumberError::Empty);
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(NumberError::InvalidDigit);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying. With max 255 and value 25, digit 5 passes since 250 / 10 is 25,
    // and digit 6 fails since 249 / 10 is 24. The first failing character decides the error, so
    // "999x" is TooLarge.
    if (value > (max - digit) / 10) return std::unexpected(NumberError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::string_view number_error_text(NumberError e) {
  switch (e) {
    case NumberError::Empty: return "cannot parse integer from empty string";
    case NumberError::InvalidDigit: return "invalid digit found in string";
    case NumberError::TooLarge: return "number too large to fit in target type";
  }
  return "invalid number";
}

}  // namespace trov
