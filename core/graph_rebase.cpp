#include "core/graph_rebase.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "core/change_cache.h"
#include "core/graph.h"
#include "core/graph_store.h"
#include "core/live_text.h"
#include "core/merge.h"
#include "core/store.h"
#include "core/text_graph.h"

namespace trov::changeset {

bool is_graph_gap(const CoreError& e) {
  if (e.kind() == CoreError::Kind::MissingDeps) return true;
  return e.kind() == CoreError::Kind::Missing && std::strcmp(e.what(), "graph object") == 0;
}

namespace {

// The names of one side: a label per change, a repeat of the name just
// before dropped, joined with ", ".
std::string side_names(const std::vector<Hash>& side, const std::set<Hash>& ours, const MergeLabels& labels) {
  std::string out;
  const std::string* last = nullptr;
  for (const Hash& id : side) {
    const std::string& name = ours.contains(id) ? labels.ours_label : labels.theirs_label;
    if (last && *last == name) continue;
    if (last) out += ", ";
    out += name;
    last = &name;
  }
  return out;
}

Conflict conflict_of(const GraphConflict& gc, const std::string& path, const std::set<Hash>& ours,
                     const MergeLabels& labels) {
  Conflict c;
  c.path = path;
  if (gc.deletion) {
    std::string first = gc.sides.empty() ? std::string() : side_names(gc.sides[0], ours, labels);
    std::string second = gc.sides.size() < 2 ? std::string() : side_names(gc.sides[1], ours, labels);
    c.reason = first + " deleted lines that " + second + " still builds on";
  } else {
    std::string names;
    for (size_t i = 0; i < gc.sides.size(); ++i) {
      if (i) names += " and ";
      names += side_names(gc.sides[i], ours, labels);
    }
    c.reason = names + " edited the same place";
  }
  std::set<Hash> theirs;
  for (const auto& side : gc.sides) {
    bool has_ours = std::any_of(side.begin(), side.end(), [&](const Hash& id) { return ours.contains(id); });
    if (!has_ours) theirs.insert(side.begin(), side.end());
  }
  c.theirs.assign(theirs.begin(), theirs.end());
  return c;
}

CoreResult<RebasedFile> replay(const Store& store, const FileChange& c, const std::optional<FileRef>& tip,
                               const MergeLabels& labels) {
  Graph g = TROV_TRY(graph::graph_of_file(store, tip));
  const bool all_there = std::all_of(c.ops.begin(), c.ops.end(),
                                     [&](const Hash& id) { return g.changes.contains(id); });
  if (all_there) return RebasedFile{};

  const GraphBase base = graph::delta_base(tip, g);
  ChangeCache cache(store);
  for (const Hash& id : c.ops) {
    ChangePtr change = TROV_TRY(cache.get(id));
    TROV_TRY(graph::apply_change(g, id, *change));
  }

  const std::set<Hash> ours(c.ops.begin(), c.ops.end());
  const bool link = c.new_->link;
  RenderOptions options{
      [&](const Hash& id) { return ours.contains(id) ? labels.ours_label : labels.theirs_label; },
      !link, false};
  RenderedText rendered = TROV_TRY(graph::render_text(g, cache, options));
  if (!link && merge::is_binary(rendered.text)) {
    options.markers = false;
    rendered = TROV_TRY(graph::render_text(g, cache, options));
  }

  RebasedFile out;
  for (const GraphConflict& gc : rendered.conflicts) out.conflicts.push_back(conflict_of(gc, c.path, ours, labels));

  const Hash blob = TROV_TRY(store.put_blob(rendered.text));
  const Hash graph_id = TROV_TRY(graph::store_graph(store, base, g));

  FileRef entry;
  entry.blob = blob;
  entry.link = link;
  entry.graph = graph_id;
  if (link) {
    entry.exec = false;
  } else if (!c.old || c.old->exec == c.new_->exec) {
    entry.exec = tip ? tip->exec : c.new_->exec;
  } else {
    entry.exec = c.new_->exec;
  }
  out.entry = entry;
  return out;
}

}  // namespace

CoreResult<std::optional<RebasedFile>> rebase_graph(const Store& store, const FileChange& c,
                                                    const std::optional<FileRef>& tip, const MergeLabels& labels) {
  if (!c.new_ || c.ops.empty()) return std::optional<RebasedFile>{};
  auto r = replay(store, c, tip, labels);
  if (!r) {
    if (is_graph_gap(r.error())) return std::optional<RebasedFile>{};
    return std::unexpected(std::move(r).error());
  }
  return std::optional<RebasedFile>(std::move(*r));
}

}  // namespace trov::changeset
