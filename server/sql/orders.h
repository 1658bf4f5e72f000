#pragma once

// The in-memory orders of several server lists, each applied with a stable
// sort so that equal elements keep the order they were gathered in. Text
// comparisons are bytewise on UTF-8.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.h"

namespace trov::orders {

// Conflict listing: by created_at ascending, equal times by the id's bytes.
// Every id must be in the map (a missing one is a programming error).
void sort_conflict_ids(std::vector<Uuid>& ids, const std::map<Uuid, std::string>& created_at);

// Namespace listing: the caller's personal namespace ("~" + name) and what
// is below it first, then the rest; within each group by the "/" segments.
void sort_namespaces(std::vector<std::string>& paths, std::string_view user);

// The latest activity time of a project: the greatest of its last landing
// time and the times of its listed changesets in flight.
std::optional<std::string> latest_activity(const std::optional<std::string>& landed,
                                           const std::vector<std::string>& in_flight);
// Projects by latest activity, newest first; those without one last.
template <class T, class F>
void sort_by_activity(std::vector<T>& items, F activity_of);
bool activity_before(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A directory listing: directories before everything else, then by name
// after Unicode lower-casing.
struct DirEntry {
  bool is_dir = false;
  std::string name;
};
void sort_dir_entries(std::vector<DirEntry>& entries);

// The step entries of the changeset inspector: by path, then number, then
// kind, the second kind (1) first, then the first (0), then the third (2).
struct StepEntry {
  std::string path;
  int kind = 0;
  uint64_t number = 0;
};
void sort_step_entries(std::vector<StepEntry>& entries);

// The inspector's JSON member names by rank (path, renamed_from, old, new,
// ops, blob, graph, exec, link, reason, theirs, then the rest).
int member_rank(std::string_view name);
void sort_members(std::vector<std::string>& names);

}  // namespace trov::orders

#include <algorithm>

template <class T, class F>
void trov::orders::sort_by_activity(std::vector<T>& items, F activity_of) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return activity_before(activity_of(a), activity_of(b)); });
}
