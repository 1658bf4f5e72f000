/*
 * Holds the orderings used for listings: conflicts, namespaces, directory entries, step entries
 * and member names, plus the choice and comparison of latest activity. The sorts work in place and
 * are stable, so entries that compare equal keep their incoming order. Times are compared as plain
 * strings, which matches time order only while their text format sorts that way.
 */
#include "server/sql/orders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ranges>

#include "core/names.h"

namespace trov::orders {
namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto part : std::views::split(path, '/')) out.emplace_back(part.begin(), part.end());
  return out;
}

}  // namespace

// Oldest first, with ties broken by the id's bytes so the result does not depend on input order.
// Each id needs an entry in created_at: a missing one aborts the process.
void sort_conflict_ids(std::vector<Uuid>& ids, const std::map<Uuid, std::string>& created_at) {
  auto at = [&](const Uuid& id) -> const std::string& {
    auto it = created_at.find(id);
    if (it == created_at.end()) {
      std::fputs("internal error: a listed changeset is missing from the conflict listing\n", stderr);
      std::abort();
    }
    return it->second;
  };
  std::stable_sort(ids.begin(), ids.end(), [&](const Uuid& a, const Uuid& b) {
    const std::string& ta = at(a);
    const std::string& tb = at(b);
    if (ta != tb) return ta < tb;
    return a.bytes < b.bytes;
  });
}

void sort_namespaces(std::vector<std::string>& paths, std::string_view user) {
  const std::string own = "~" + std::string(user);
  std::stable_sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
    bool ma = path_is_within(a, own), mb = path_is_within(b, own);
    if (ma != mb) return ma;
    // Comparing segment by segment keeps children next to their parent: "a/b" sorts before "a-b",
    // although as whole strings "a-b" comes first because '-' is below '/'.
    return segments(a) < segments(b);
  });
}

// An empty result means that nothing has landed and nothing is in flight.
std::optional<std::string> latest_activity(const std::optional<std::string>& landed,
                                           const std::vector<std::string>& in_flight) {
  std::optional<std::string> best = landed;
  for (const auto& t : in_flight)
    if (!best || t > *best) best = t;
  return best;
}

// Newest first, with missing times last. Two missing times give false both ways, as a sort
// comparator requires.
bool activity_before(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a && b) return *a > *b;
  return a.has_value() && !b.has_value();
}

void sort_dir_entries(std::vector<DirEntry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(to_lower(entries[i].name), i);
  std::vector<size_t> order(entries.size());
  // Indices are sorted instead of entries, so each name is lowercased once and keys stays aligned
  // with entries. The comparator reads entries, so they may be moved out only after the sort.
  // Directories come first; "README" and "readme" tie and keep their order.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a].first < keys[b].first;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

void sort_step_entries(std::vector<StepEntry>& entries) {
  // Within one path and number, kind 1 comes first, then 0, then anything else.
  auto rank = [](int kind) { return kind == 1 ? 0 : kind == 0 ? 1 : 2; };
  std::stable_sort(entries.begin(), entries.end(), [&](const StepEntry& a, const StepEntry& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.number != b.number) return a.number < b.number;
    return rank(a.kind) < rank(b.kind);
  });
}

int member_rank(std::string_view name) {
  static constexpr std::string_view ranked[] = {"path", "renamed_from", "old",    "new",    "ops",   "blob",
                                                "graph", "exec",        "link",   "reason", "theirs"};
  for (size_t i = 0; i < std::size(ranked); ++i)
    if (ranked[i] == name) return static_cast<int>(i);
  // One past the last ranked index, 10 for "theirs", so unknown names go to the end in their
  // incoming order. This must grow if the table does.
  return 11;
}

void sort_members(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return member_rank(a) < member_rank(b); });
}

}  // namespace trov::orders
