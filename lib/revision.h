#pragma once

// The revision syntax of command arguments: a mainline revision (@12), the
// tip (@), a range of mainline revisions (@10..@12, @10..), a changeset by id
// or id prefix (af13f842), one of its versions (af13f842/2) or a range of its
// versions (af13f842/1..3). Parsing only reads text: nothing is looked up.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/error.h"

namespace trov::revision {

struct Mainline {
  std::optional<uint64_t> seq;  // none: the tip
  bool operator==(const Mainline&) const = default;
};

struct MainlineRange {
  uint64_t from = 0;
  std::optional<uint64_t> to;  // none: up to the tip
  bool operator==(const MainlineRange&) const = default;
};

struct Changeset {
  std::string id;  // as typed (trimmed), not validated
  std::optional<uint32_t> version;
  bool operator==(const Changeset&) const = default;
};

struct VersionRange {
  std::string id;
  uint32_t from = 0;
  uint32_t to = 0;
  bool operator==(const VersionRange&) const = default;
};

using RevSpec = std::variant<Mainline, MainlineRange, Changeset, VersionRange>;

// Parses an argument (trimmed of Unicode white space). Failure: the user
// error "{} is not a revision: {}" (quoted text, reason) with the hint that
// lists the forms.
client::Result<RevSpec> parse(std::string_view text);

// Whether a free argument is meant as a revision rather than a path: "@..."
// always; "<4+ hex or '-'>/<digits>[..<digits>]..." when nothing exists at
// that path (relative to the process's working directory).
bool looks_like_revision(std::string_view text);

// A mainline revision number: an optional "@", an optional "+", then
// decimal digits fitting 64 bits ("@12", "12", "@+12", "@007"). The error is
// the message to show: "\"x\" is not a mainline revision (write @12 or 12)".
std::expected<uint64_t, std::string> parse_seq(std::string_view text);

}  // namespace trov::revision
