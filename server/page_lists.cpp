/*
 * Picks, pairs and filters the rows that the changeset pages and the inspector show, working only
 * on data passed in. Renames set the shape of the first group: one appears as two entries, the old
 * path's deletion and the new path's entry naming its source, and the functions here join or count
 * the two as one. Lists of views or row references borrow from the input, which must outlive them.
 */
#include "server/page_lists.h"

#include <algorithm>

#include <fmt/format.h>

namespace trov::pages {

std::vector<std::string_view> rename_sources(std::span<const FileChange> changes) {
  std::vector<std::string_view> out;
  for (const auto& fc : changes)
    if (fc.renamed_from) out.push_back(*fc.renamed_from);
  return out;
}

namespace {

std::optional<Hash> blob_of(const std::optional<FileRef>& r) {
  if (!r) return std::nullopt;
  return r->blob;
}

}  // namespace

// Deleting a and adding b renamed from a gives one pair, (a's old blob, b's new blob). `sources`
// must hold the paths that rename_sources finds; otherwise the deletion of a gets a pair of its
// own as well.
std::vector<LineCountPair> line_count_pairs(std::span<const FileChange> changes,
                                            const std::set<std::string, std::less<>>& sources) {
  std::vector<LineCountPair> out;
  for (const auto& fc : changes) {
    if (!fc.new_ && sources.contains(fc.path)) continue;
    std::optional<Hash> old_blob = blob_of(fc.old);
    // An entry with its own old side keeps it. A source missing from the list leaves the old side
    // empty.
    if (!fc.old && fc.renamed_from) {
      auto src = std::find_if(changes.begin(), changes.end(), [&](const FileChange& c) { return c.path == *fc.renamed_from; });
      old_blob = src == changes.end() ? std::nullopt : blob_of(src->old);
    }
    out.push_back({old_blob, blob_of(fc.new_)});
  }
  return out;
}

// The first entry for the path decides the source. Asking for a rename's new name also returns the
// old path's entry; asking for the old name returns only its own.
std::vector<FileChange> changes_on_path(std::span<const FileChange> changes, std::string_view path) {
  std::optional<std::string_view> source;
  for (const auto& fc : changes)
    if (fc.path == path) {
      if (fc.renamed_from) source = *fc.renamed_from;
      break;
    }
  std::vector<FileChange> out;
  for (const auto& fc : changes)
    if (fc.path == path || (source && fc.path == *source)) out.push_back(fc);
  return out;
}

std::vector<FileChange> revision_changes(std::vector<RevisionChange> entries, std::optional<std::string_view> path) {
  std::vector<FileChange> out;
  for (auto& e : entries)
    if (!path || e.path == *path) out.push_back(FileChange{std::move(e.path), e.old, e.new_, std::nullopt, {}});
  return out;
}

// With a deleted, b renamed from a and c edited, three entries count as 2. A source path that has
// new content again still counts.
size_t changed_file_count(std::span<const FileChange> changes) {
  auto sources = rename_sources(changes);
  size_t n = 0;
  for (const auto& fc : changes)
    if (fc.new_ || std::find(sources.begin(), sources.end(), fc.path) == sources.end()) ++n;
  return n;
}

std::vector<std::string_view> granted_user_names(std::span<const std::string> principals) {
  std::vector<std::string_view> out;
  for (const auto& p : principals)
    if (std::string_view(p).starts_with("user:")) out.push_back(std::string_view(p).substr(5));
  return out;
}

// For example "team/app" becomes "team_app".
std::string export_file_stem(std::string_view project) {
  std::string out(project);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace trov::pages

namespace trov::ops {

std::vector<RowRef> conflict_partners_by_change(std::span<const db::ChangesetRow> landed, const Conflict& conflict) {
  std::vector<RowRef> out;
  for (const auto& row : landed) {
    bool match = false;
    for (const auto& fc : row.changes) {
      // A row may hold several entries for the path, so the search goes on until one of them
      // matches.
      if (fc.path != conflict.path) continue;
      for (const auto& op : fc.ops)
        if (std::find(conflict.theirs.begin(), conflict.theirs.end(), op) != conflict.theirs.end()) match = true;
      if (match) break;
    }
    if (match) out.emplace_back(row);
  }
  return out;
}

// The comparison is strict: with base_seq 5, a row landed at 5 is left out and one at 6 is kept.
// Rows without a landed_seq are skipped.
std::vector<RowRef> landed_since(std::span<const db::ChangesetRow> landed, const db::ChangesetRow& shown) {
  std::vector<RowRef> out;
  for (const auto& row : landed)
    if (row.landed_seq && *row.landed_seq > shown.base_seq) out.emplace_back(row);
  return out;
}

std::vector<db::ChangesetRow> visible_rows(std::span<const RowRef> rows, const std::optional<std::string>& viewer,
                                           const db::NamespaceAccess& access) {
  std::vector<db::ChangesetRow> out;
  for (const auto& r : rows) {
    const auto& row = r.get();
    // Owners see their rows even without access to the namespace. Without a viewer, namespace
    // access alone decides.
    if ((viewer && row.owner == *viewer) || db::namespace_access_level(access, row.namespace_) != db::NsAccess::None)
      out.push_back(row);
  }
  return out;
}

}  // namespace trov::ops

namespace trov::inspect {

std::vector<std::string> record_labels(const std::map<Hash, uint32_t>& labels, const Hash& id) {
  std::vector<std::string> out;
  if (auto it = labels.find(id); it != labels.end()) out.push_back(fmt::format("v{}'s record, as submitted", it->second));
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> insert_ranges(std::span<const Op> ops) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& op : ops)
    if (const auto* ins = std::get_if<Insert>(&op)) out.emplace_back(ins->start, ins->end);
  return out;
}

// Positions count from zero: "a\nb\n" gives 1 and 3.
std::vector<size_t> newline_positions(std::string_view bytes) {
  std::vector<size_t> out;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\n') out.push_back(i);
  return out;
}

std::vector<std::string> shown_dependency_ids(std::span<const Hash> deps, const std::set<Hash>& shown) {
  std::vector<std::string> out;
  for (const auto& d : deps)
    if (shown.contains(d)) out.push_back(hash::short_hex(d));
  return out;
}

std::vector<std::string> changed_paths(std::span<const std::string> paths, const std::map<std::string, RefPair>& a,
                                       const std::map<std::string, RefPair>& b) {
  // Two absent sides are equal; an absent and a present one differ.
  auto same = [](const std::optional<FileRef>& x, const std::optional<FileRef>& y) {
    if (!x || !y) return !x && !y;
    return x->blob == y->blob && x->graph == y->graph;
  };
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto ia = a.find(p), ib = b.find(p);
    if (ia == a.end() && ib == b.end()) continue;
    // A path found in only one map counts as changed, whatever its entry holds.
    if (ia == a.end() || ib == b.end() || !same(ia->second.first, ib->second.first) ||
        !same(ia->second.second, ib->second.second))
      out.push_back(p);
  }
  return out;
}

}  // namespace trov::inspect
