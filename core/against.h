#pragma once

// How in-flight changesets fit on top of a chosen set of other changesets:
// one of them, clean, conflicting with some of them, or not to be judged
// before a rebase onto the tip. Computed from each changeset's
// `conflicts_with` list, its `after` link and its state; no content is read.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/states.h"
#include "core/uuid.h"

namespace trov {

// What the fit of one changeset is computed from.
struct FitSummary {
  Uuid id{};
  std::vector<Uuid> conflicts_with;
  std::optional<Uuid> after;
  bool conflicted = false;  // its state is conflicted
};

// The fit of one changeset against a set.
struct Fit {
  enum class Kind : uint8_t { InSet, Clean, Conflicts, Tip };
  Kind kind = Kind::Clean;
  std::vector<Uuid> with;     // Conflicts: the set members it meets, never empty
  std::optional<Uuid> by;     // Tip: the conflicted member of its stack, none for itself

  static Fit in_set() { return {Kind::InSet, {}, {}}; }
  static Fit clean() { return {Kind::Clean, {}, {}}; }
  static Fit conflicts(std::vector<Uuid> with) { return {Kind::Conflicts, std::move(with), {}}; }
  static Fit tip(std::optional<Uuid> by) { return {Kind::Tip, {}, by}; }
  bool operator==(const Fit&) const = default;
};

using FitMap = std::unordered_map<Uuid, Fit, UuidHasher>;

struct FitCounts {
  size_t in_set = 0;
  size_t clean = 0;
  size_t conflicts = 0;
  size_t tip = 0;
  bool operator==(const FitCounts&) const = default;
};

// An in-flight changeset as the set selector sees it.
struct InFlightRef {
  Uuid id{};
  std::optional<std::string> topic;
  std::optional<Uuid> topic_id;
};

// The ids a selector named (first-named order, no repeats) and the items
// that matched nothing.
struct SetSelection {
  std::vector<Uuid> ids;
  std::vector<std::string> unmatched;
  bool operator==(const SetSelection&) const = default;
};

namespace against {

// The changeset followed by the changesets it builds on, nearest first, as
// far as `by_id` knows them; a loop of `after` links ends at the first
// repeated id.
std::vector<const FitSummary*> stack_of(const std::unordered_map<Uuid, const FitSummary*, UuidHasher>& by_id,
                                        const Uuid& id);

// The fit of every summary against the set (a later duplicate id wins).
FitMap fit_worker(std::span<const FitSummary> summaries, std::span<const Uuid> set);

// Over changeset records (ChangesetInfo): any type with `id`,
// `conflicts_with`, `after` (optional) and `state`.
template <class Info>
FitMap check_against(std::span<const Info> list, std::span<const Uuid> set) {
  std::vector<FitSummary> summaries;
  summaries.reserve(list.size());
  for (const Info& info : list) {
    FitSummary s;
    s.id = info.id;
    s.conflicts_with.assign(info.conflicts_with.begin(), info.conflicts_with.end());
    if (info.after) s.after = *info.after;
    s.conflicted = info.state == ChangesetState::Conflicted;
    summaries.push_back(std::move(s));
  }
  return fit_worker(summaries, set);
}

std::optional<Fit> fit_of(const FitMap& map, const Uuid& id);

FitCounts count_fits(const FitMap& map);

// "topic:<name>" or a comma-separated list of id prefixes; the error is the
// message to show.
std::expected<SetSelection, std::string> select_in_flight(std::span<const InFlightRef> changesets,
                                                          std::string_view selector);

// Compact JSON of a fit: "in_set", "clean", {"conflicts":{"with":[...]}},
// {"tip":{"by":... or null}}.
std::string fit_json(const Fit& fit);

// Reads the same form back; the error is the reason.
std::expected<Fit, std::string> parse_fit_json(std::string_view text);

}  // namespace against
}  // namespace trov
