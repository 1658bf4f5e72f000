/*
 * Rebuilds each changed file's graph by replaying its recorded changes on the base, then adds one
 * change for whatever still differs from the new content. record_graphs picks the base and hands
 * record_file a copy of the entry, which replaces the original only on success. When several
 * changes reproduce the content without conflicts, squash_file_changes tries a single direct
 * change instead. The blob and graph finally written to an entry describe the same text.
 */
#include "core/record_graphs.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <string>

#include "core/change_cache.h"
#include "core/graph_rebase.h"
#include "core/graph_store.h"
#include "core/live_text.h"
#include "core/merge.h"
#include "core/store.h"
#include "core/text_graph.h"
#include "core/text_map.h"

namespace trov::changeset {

namespace {

RenderOptions short_names(bool binary) {
  return RenderOptions{[](const Hash& id) { return hash::short_hex(id); }, !binary, false};
}

// True when every range of `inner` lies inside a range of the same change in
// `outer`; both are sorted by (change, start) and `outer`'s ranges do not
// overlap.
bool covered(const std::vector<Piece>& inner, const std::vector<Piece>& outer) {
  for (const Piece& r : inner) {
    // Finds the last outer range starting at or before r, the only candidate since outer ranges do
    // not overlap. With outer [0,4) and [6,9), inner [2,5) lands on [0,4) and fails because 5 is
    // past 4.
    auto it = std::upper_bound(outer.begin(), outer.end(), r, [](const Piece& a, const Piece& b) {
      return std::tie(a.change, a.start) < std::tie(b.change, b.start);
    });
    if (it == outer.begin()) return false;
    --it;
    if (it->change != r.change || it->end < r.end) return false;
  }
  return true;
}

// Records one file; the entry is changed only when everything succeeded.
CoreResult<std::vector<Conflict>> record_file(const Store& store, const ChangeCache& cache, FileChange& q,
                                              const std::optional<FileRef>& base_entry) {
  const Graph base = TROV_TRY(graph::graph_of_file(store, base_entry));
  // Replay works on a copy; the untouched base is needed again for a restart and for squashing.
  Graph g = base;
  // Taken while g still equals the base, before replay alters it.
  const GraphBase delta = graph::delta_base(base_entry, g);

  std::vector<Hash> applied;
  for (const Hash& id : q.ops) {
    // The lambda joins loading and applying into one result, so a gap in either leads to the same
    // fallback.
    auto step = [&]() -> CoreResult<void> {
      ChangePtr change = TROV_TRY(cache.get(id));
      return graph::apply_change(g, id, *change);
    }();
    if (!step) {
      if (!is_graph_gap(step.error())) return std::unexpected(std::move(step).error());
      // The earlier history cannot be replayed: record from the base at once.
      g = base;
      // The ids applied so far are no longer part of g, so they must not stay in the entry's
      // history.
      applied.clear();
      break;
    }
    applied.push_back(id);
  }

  const Bytes content = TROV_TRY(store.get_blob(q.new_->blob));
  const bool binary = q.new_->link || merge::is_binary(content);
  const RenderOptions options = short_names(binary);

  RenderedText rendered = TROV_TRY(graph::render_text(g, cache, options));
  // If the replayed history already yields the content, no further change is stored.
  if (rendered.text != content) {
    auto change = TROV_TRY(graph::diff_text(g, cache, content, binary));
    if (change) {
      const Hash id = TROV_TRY(graph::store_change(store, *change));
      TROV_TRY(graph::apply_change(g, id, *change));
      applied.push_back(id);
      rendered = TROV_TRY(graph::render_text(g, cache, options));
    }
  }

  // Squashing is considered only when there are several changes to merge and their graph gives
  // exactly the content, free of conflicts.
  if (applied.size() > 1 && rendered.text == content && rendered.conflicts.empty()) {
    auto squashed = TROV_TRY(squash_file_changes(store, cache, base, g, content, binary));
    if (squashed) {
      applied = std::move(squashed->ops);
      g = std::move(squashed->graph);
      rendered = TROV_TRY(graph::render_text(g, cache, options));
    }
  }

  Hash blob = q.new_->blob;
  // Where the graph renders something other than the given content, the rendered text becomes the
  // file's blob, so blob and graph agree.
  if (rendered.text != content) blob = TROV_TRY(store.put_blob(rendered.text));
  const Hash graph_id = TROV_TRY(graph::store_graph(store, delta, g));

  q.new_ = FileRef{blob, q.new_->exec, q.new_->link, graph_id};
  q.ops = std::move(applied);
  std::vector<Conflict> conflicts;
  for (size_t i = 0; i < rendered.conflicts.size(); ++i)
    conflicts.push_back(Conflict{q.path, "unresolved conflict", {}});
  return conflicts;
}

}  // namespace

CoreResult<std::vector<Conflict>> record_graphs(const Store& store, std::vector<FileChange>& changes) {
  std::map<std::string, std::optional<FileRef>> deleted;
  // Deletions are collected first because a rename may precede the deletion of its source in the
  // list.
  for (const FileChange& c : changes)
    if (!c.new_) deleted.try_emplace(c.path, c.old);

  std::vector<Conflict> conflicts;
  for (FileChange& q : changes) {
    if (!q.new_) {
      q.ops.clear();
      continue;
    }
    std::optional<FileRef> base_entry = q.old;
    if (q.renamed_from && !q.old) {
      auto it = deleted.find(*q.renamed_from);
      // A rename whose source is not deleted in this list starts without a base.
      base_entry = it == deleted.end() ? std::nullopt : it->second;
    }
    // Files share no changes: a cache per file keeps only one file's
    // decoded changes in memory at a time.
    ChangeCache cache(store);
    // Working on a copy lets a file with a graph gap be skipped with its entry unchanged.
    FileChange work = q;
    auto r = record_file(store, cache, work, base_entry);
    if (!r) {
      if (is_graph_gap(r.error())) continue;
      return std::unexpected(std::move(r).error());
    }
    q = std::move(work);
    conflicts.insert(conflicts.end(), r->begin(), r->end());
  }
  return conflicts;
}

CoreResult<std::optional<SquashedHistory>> squash_file_changes(const Store& store, const ChangeCache& cache,
                                                               const Graph& base, const Graph& stepwise,
                                                               BytesView content, bool binary) {
  // The changes that own base text; without any, there is nothing a direct change could preserve
  // better.
  ChangeSet own;
  for (const Vertex& v : base.vertices) own.insert(v.change);
  if (own.empty()) return std::optional<SquashedHistory>{};

  SquashedHistory out;
  out.graph = base;
  auto change = TROV_TRY(graph::diff_text(out.graph, cache, content, binary));
  if (change) {
    const Hash id = TROV_TRY(graph::store_change(store, *change));
    TROV_TRY(graph::apply_change(out.graph, id, *change));
    out.ops.push_back(id);
  }

  // Compares how much base text each route keeps. If base bytes [0,4) were deleted and later
  // retyped, the stepwise graph has none of them alive, while a direct diff can keep [0,4), so the
  // single change wins. If both keep [0,4), the history stays.
  const std::vector<Piece> before = TROV_TRY(graph::live_ranges(stepwise, own));
  const std::vector<Piece> after = TROV_TRY(graph::live_ranges(out.graph, own));
  if (after.empty()) return std::optional<SquashedHistory>{};
  if (before.empty() || !covered(after, before)) return std::optional<SquashedHistory>(std::move(out));
  return std::optional<SquashedHistory>{};
}

}  // namespace trov::changeset
