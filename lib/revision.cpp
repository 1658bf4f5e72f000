/*
 * Reads revision arguments as text and sorts them into the forms of RevSpec. parse handles the
 * mainline forms after a leading "@" and otherwise splits at the first "/" into a changeset id and
 * its versions. looks_like_revision is a separate, looser test that tells a revision from a path,
 * and it alone consults the file system. Numbers in parse and parse_seq go through one bounded
 * helper, so a value that is too large is refused, not wrapped.
 */
#include "lib/revision.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "core/names.h"
#include "core/quote.h"

namespace trov::revision {

namespace {

// One or more ASCII digits after an optional single "+", within `max`.
std::optional<uint64_t> number(std::string_view s, uint64_t max) {
  auto n = parse_plus_decimal(s, max);
  if (!n) return std::nullopt;
  return *n;
}

constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

}  // namespace

client::Result<RevSpec> parse(std::string_view input) {
  std::string_view text = trim_white_space(input);
  auto fail = [&](std::string_view reason) -> client::Result<RevSpec> {
    return std::unexpected(client::Error::user(
        fmt::format("{} is not a revision: {}", quoted(text), reason),
        "write `@12` (mainline revision 12), `@` (the tip), `@10..@12`, `af13f842` (a changeset), "
        "`af13f842/2` (its version 2) or `af13f842/1..3`"));
  };
  if (!text.empty() && text.front() == '@') {
    std::string_view rest = text.substr(1);
    size_t dots = rest.find("..");
    if (dots == std::string_view::npos) {
      if (rest.empty()) return Mainline{};
      auto n = number(rest, kU64);
      if (!n) return fail("mainline revisions are numbers");
      return Mainline{*n};
    }
    auto from = number(rest.substr(0, dots), kU64);
    if (!from) return fail("the start must be a mainline revision like @10");
    std::string_view end = rest.substr(dots + 2);
    // The second "@" is optional and an empty end means the tip: "@10..12" gives 10 to 12, while
    // "@10.." and "@10..@" both run from 10 to the tip.
    if (!end.empty() && end.front() == '@') end.remove_prefix(1);
    if (end.empty()) return MainlineRange{*from, std::nullopt};
    auto to = number(end, kU64);
    if (!to) return fail("the end must be a mainline revision like @12");
    return MainlineRange{*from, *to};
  }
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (text.empty()) return fail("it is empty");
    return Changeset{std::string(text), std::nullopt};
  }
  std::string_view id = text.substr(0, slash);
  std::string_view ver = text.substr(slash + 1);
  if (id.empty() || ver.find('/') != std::string_view::npos) return fail("a changeset version is written id/N");
  size_t dots = ver.find("..");
  if (dots == std::string_view::npos) {
    auto n = number(ver, kU32);
    if (!n) return fail("versions are numbers, like af13f842/2");
    return Changeset{std::string(id), static_cast<uint32_t>(*n)};
  }
  // Both ends are required here, so "af13f842/1.." fails, unlike "@10..". The 32-bit bound keeps
  // the casts below from cutting a value short.
  auto from = number(ver.substr(0, dots), kU32);
  auto to = number(ver.substr(dots + 2), kU32);
  if (!from || !to) return fail("compare two versions with id/A..B, e.g. af13f842/1..3");
  return VersionRange{std::string(id), static_cast<uint32_t>(*from), static_cast<uint32_t>(*to)};
}

bool looks_like_revision(std::string_view text) {
  if (!text.empty() && text.front() == '@') return true;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view id = text.substr(0, slash);
  if (id.size() < 4) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!hex) return false;
  }
  std::string_view ver = text.substr(slash + 1);
  while (true) {
    size_t dots = ver.find("..");
    // Walks the parts between "..": "1..3" checks "1" then "3", and "1.." fails on its empty last
    // part. "1..2..3" passes here and is left for parse to refuse.
    std::string_view part = ver.substr(0, dots);
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    if (dots == std::string_view::npos) break;
    ver = ver.substr(dots + 2);
  }
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as a path. An error,
  // such as a directory that may not be searched, counts as a revision.
  auto st = std::filesystem::symlink_status(std::filesystem::path(std::string(text)), ec);
  if (ec) return true;
  return !std::filesystem::exists(st);
}

std::expected<uint64_t, std::string> parse_seq(std::string_view text) {
  std::string_view rest = text;
  // A lone "@" leaves no digits and is an error here, whereas parse reads it as the tip.
  if (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  auto n = number(rest, kU64);
  if (!n) return std::unexpected(quoted(text) + " is not a mainline revision (write @12 or 12)");
  return *n;
}

}  // namespace trov::revision
