#pragma once

// Rules for the texts users choose and the system keeps: names, changeset
// namespaces, task tags, attestation titles, release versions, and the small
// path and identity helpers that go with them. Unicode classes, case and
// white space follow ICU.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace trov {

// --- Unicode helpers --------------------------------------------------------

// Strips characters with the Unicode White_Space property from both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// One or more ASCII digits after an optional single "+", at most `max`.
enum class NumberError { Empty, InvalidDigit, TooLarge };
std::expected<uint64_t, NumberError> parse_plus_decimal(std::string_view text,
                                                        uint64_t max = UINT64_MAX);
// "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
std::string_view number_error_text(NumberError e);
// The pieces between runs of White_Space characters, joined by one space each.
std::string collapse_white_space(std::string_view text);
// The number of Unicode characters (each byte of an invalid sequence counts
// as one).
size_t char_count(std::string_view text);

// --- Names and namespaces ---------------------------------------------------

inline constexpr size_t NAME_MAX_LEN = 64;
inline constexpr size_t NAMESPACE_MAX_PARTS = 4;

// 1-64 ASCII letters, digits, '-', '_' or '.', starting with a letter or
// digit. `kind` names what is being named in the message ("project", ...).
CoreResult<void> check_name(std::string_view kind, std::string_view name);
// One to four "/"-separated names; the first may carry one leading "~".
CoreResult<void> check_namespace(std::string_view ns);
// "~" + user.
std::string personal_namespace(std::string_view user);
// The owner of a personal namespace ("~alice/x" gives "alice"), else absent.
std::optional<std::string> personal_namespace_owner(std::string_view ns);

// --- Paths ------------------------------------------------------------------

// The text before the first "/", or all of it.
std::string_view first_path_segment(std::string_view path);
// The text before the last "/", or absent without one.
std::optional<std::string_view> parent_path(std::string_view path);
// path == dir, or path starts with dir + "/" (byte-exact).
bool path_is_within(std::string_view path, std::string_view dir);

// Full Unicode lower-casing in the root locale.
std::string to_lower(std::string_view s);

// --- Tags -------------------------------------------------------------------

inline constexpr size_t TAG_MAX_CHARS = 32;

// Normalises a task tag (trimmed, leading '#' dropped, lower-cased, inner
// white space runs turned into '-') and checks it. Gives the normalised tag
// or the message.
std::expected<std::string, std::string> check_tag(std::string_view text);
// Tags separated by ',' or line feeds; sorted by bytes, duplicates removed.
std::expected<std::vector<std::string>, std::string> parse_tag_list(std::string_view text);

// --- Attestation titles -----------------------------------------------------

inline constexpr size_t TITLE_MAX_CHARS = 100;
inline constexpr size_t DETAILS_MAX_BYTES = 1048576;

std::expected<void, std::string> check_attestation_title(std::string_view title,
                                                         size_t details_len);
// Turns one free text into (title, details).
std::pair<std::string, std::string> split_title_details(std::string_view message);

// --- Versions and releases --------------------------------------------------

struct ParsedVersion {
  std::vector<uint64_t> numbers;
  std::optional<std::string> pre_release;
  bool operator==(const ParsedVersion&) const = default;
};

ParsedVersion parse_version(std::string_view text);
// True when a is newer than b (a release is newer than its own pre-releases).
bool version_is_newer(std::string_view a, std::string_view b);

struct ReleaseAsset {
  std::string target;
  std::string file;
  std::string sha256;
  uint64_t size = 0;
  bool operator==(const ReleaseAsset&) const = default;
};

struct Release {
  std::string version;
  std::string published_at;
  std::vector<ReleaseAsset> assets;
  bool operator==(const Release&) const = default;
};

// The first asset built for `target` (usually trov::build::target).
const ReleaseAsset* find_release_asset(const Release& release, std::string_view target);

// One entry of the project rules' ref_rules list.
struct RefRule {
  std::string name;
  std::vector<std::string> require;
  bool advance = false;
};

// The first rule of `rules.ref_rules` named `name`, or nullptr.
template <class Rules>
auto find_ref_rule(const Rules& rules, std::string_view name) -> decltype(&*rules.ref_rules.begin()) {
  for (const auto& r : rules.ref_rules)
    if (r.name == name) return &r;
  return nullptr;
}

// --- Git identities ---------------------------------------------------------

struct GitSignature {
  std::string identity;
  int64_t seconds = 0;
};

// Splits "Name <mail> 1700000000 +0000" into the identity and the seconds;
// the zone is dropped and unreadable seconds give 0.
GitSignature git_split_signature(std::string_view line);

}  // namespace trov
