#pragma once

// Lists of the changeset pages and the inspector: the files of a version
// with their line-count pairs, the history of one path, the files of a
// revision, the landed changesets a conflict is with, the rows a viewer may
// see, the users named by grants, and the inspector's small lists.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/file_change.h"
#include "core/graph.h"
#include "core/hash.h"
#include "server/db/changesets.h"
#include "server/db/namespaces.h"

namespace trov::pages {

// The `renamed_from` of every FileChange that has one, in order.
std::vector<std::string_view> rename_sources(std::span<const FileChange> changes);

// The blobs whose lines a file's count compares: (old, new).
struct LineCountPair {
  std::optional<Hash> old_blob;
  std::optional<Hash> new_blob;
  bool operator==(const LineCountPair&) const = default;
};
// One pair per FileChange, except the deletion half of a rename; a rename's
// old side is its source's old blob.
std::vector<LineCountPair> line_count_pairs(std::span<const FileChange> changes,
                                            const std::set<std::string, std::less<>>& sources);
// The FileChanges of `path` and of the path it was renamed from, in order.
std::vector<FileChange> changes_on_path(std::span<const FileChange> changes, std::string_view path);

// One path a revision changed.
struct RevisionChange {
  std::string path;
  std::optional<FileRef> old;
  std::optional<FileRef> new_;
};
// A FileChange per entry (of `path` only, when given).
std::vector<FileChange> revision_changes(std::vector<RevisionChange> entries,
                                         std::optional<std::string_view> path);

// The number of changed files a version shows: a rename counts once.
size_t changed_file_count(std::span<const FileChange> changes);

// The versions a changeset page lists, each with its changed-file count: an
// empty first version is left out when later versions follow.
template <class Version, class ChangesOf>
std::vector<std::pair<std::reference_wrapper<const Version>, size_t>> version_rows(std::span<const Version> versions,
                                                                                  ChangesOf changes_of) {
  std::vector<std::pair<std::reference_wrapper<const Version>, size_t>> out;
  size_t first = versions.size() > 1 && std::span<const FileChange>(changes_of(versions[0])).empty() ? 1 : 0;
  for (size_t i = first; i < versions.size(); ++i)
    out.emplace_back(versions[i], changed_file_count(changes_of(versions[i])));
  return out;
}

// Per name, the last summary with that name; names without one are left out.
template <class Summary, class NameOf>
std::vector<std::reference_wrapper<const Summary>> topic_dependency_rows(std::span<const std::string> names,
                                                                         std::span<const Summary> summaries,
                                                                         NameOf name_of) {
  std::vector<std::reference_wrapper<const Summary>> out;
  for (const auto& name : names)
    for (auto it = summaries.rbegin(); it != summaries.rend(); ++it)
      if (name_of(*it) == name) {
        out.emplace_back(*it);
        break;
      }
  return out;
}

// The text after "user:" of every principal that begins with it.
std::vector<std::string_view> granted_user_names(std::span<const std::string> principals);
// The names that are not personal ("~...") namespaces.
template <class Set>
std::vector<std::string> shared_namespace_names(Set names) {
  std::vector<std::string> out;
  for (auto& n : names)
    if (n.empty() || n[0] != '~') out.push_back(std::move(n));
  return out;
}
// The project name as one file name: every "/" becomes "_".
std::string export_file_stem(std::string_view project);

}  // namespace trov::pages

namespace trov::ops {

using RowRef = std::reference_wrapper<const db::ChangesetRow>;

// The landed rows whose change of the conflict's path carries one of the
// conflict's `theirs` ids, each once, in row order.
std::vector<RowRef> conflict_partners_by_change(std::span<const db::ChangesetRow> landed, const Conflict& conflict);
// The landed rows landed after the shown changeset's base.
std::vector<RowRef> landed_since(std::span<const db::ChangesetRow> landed, const db::ChangesetRow& shown);
// The rows the viewer owns or whose namespace the viewer can reach.
std::vector<db::ChangesetRow> visible_rows(std::span<const RowRef> rows, const std::optional<std::string>& viewer,
                                           const db::NamespaceAccess& access);

}  // namespace trov::ops

namespace trov::inspect {

// "v{n}'s record, as submitted" for the version whose record is `id`.
std::vector<std::string> record_labels(const std::map<Hash, uint32_t>& labels, const Hash& id);
// The byte range of every insert, in order.
std::vector<std::pair<uint64_t, uint64_t>> insert_ranges(std::span<const Op> ops);
// The positions of the newline bytes, ascending.
std::vector<size_t> newline_positions(std::string_view bytes);
// The short id of every dependency that belongs to the shown changes.
std::vector<std::string> shown_dependency_ids(std::span<const Hash> deps, const std::set<Hash>& shown);
// (old, new) of one path in a change list.
using RefPair = std::pair<std::optional<FileRef>, std::optional<FileRef>>;
// The paths of `paths` whose change differs between the two maps (blob and
// graph compared).
std::vector<std::string> changed_paths(std::span<const std::string> paths, const std::map<std::string, RefPair>& a,
                                       const std::map<std::string, RefPair>& b);

}  // namespace trov::inspect
