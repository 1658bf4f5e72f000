#include "core/graph_rebase.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>

#include "core/change_cache.h"
#include "core/graph.h"
#include "core/graph_store.h"
#include "core/hash.h"
#include "core/live_text.h"
#include "core/merge.h"
#include "core/piece_graph.h"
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

// Applies the changes `ids` to `g` in order.
CoreResult<void> apply_all(Graph& g, const ChangeCache& cache, const std::vector<Hash>& ids) {
  for (const Hash& id : ids) {
    ChangePtr change = TROV_TRY(cache.get(id));
    TROV_TRY(graph::apply_change(g, id, *change));
  }
  return {};
}

// Whether one of the changes deletes bytes that another of them inserted:
// text typed and removed again inside the changeset.
CoreResult<bool> cancels_itself(const ChangeCache& cache, const std::vector<Hash>& ids) {
  const std::set<Hash> own(ids.begin(), ids.end());
  for (const Hash& id : ids) {
    ChangePtr change = TROV_TRY(cache.get(id));
    for (const Op& op : change->ops)
      if (const auto* d = std::get_if<Delete>(&op); d && own.contains(d->change)) return true;
  }
  return false;
}

// The changeset's net effect on the file, as at most one change from the
// graph it was recorded against (`recorded_on`) to the text it reached: what
// its changes inserted and deleted again cancels out. None when the net
// route does not serve (the graphs lack something, or the changeset's own
// text holds conflicts); an empty list when nothing is left.
CoreResult<std::optional<std::vector<Hash>>> net_changes(const Store& store, const ChangeCache& cache,
                                                         const Graph& recorded_on, const std::vector<Hash>& ops) {
  using Out = std::optional<std::vector<Hash>>;
  Graph reached = recorded_on;
  if (auto r = apply_all(reached, cache, ops); !r)
    return is_graph_gap(r.error()) ? CoreResult<Out>(Out{}) : std::unexpected(std::move(r).error());
  RenderOptions options{[](const Hash& h) { return hash::short_hex(h); }, true, false};
  RenderedText text = TROV_TRY(graph::render_text(reached, cache, options));
  if (!text.conflicts.empty()) return Out{};
  std::optional<Change> net = TROV_TRY(graph::diff_text(recorded_on, cache, text.text, false));
  if (!net) return Out(std::vector<Hash>{});
  const Hash id = TROV_TRY(graph::store_change(store, *net));
  return Out(std::vector<Hash>{id});
}

// Whether the replayed graph joins the two sides where the line merge would
// not: two neighbours of the live text, one from each side, that no edge
// joins directly, where the first ends without a line break (its text would
// run on into the other's line) or its change deleted text past the second
// (replacements of overlapping text, ordered only through what they
// deleted). `side` gives 1 for the changeset's changes, 2 for the tip's
// changes it did not build on, 0 for the rest.
CoreResult<bool> joins_sides(const PieceGraph& pg, const ChangeCache& cache,
                             const std::function<int(const Hash&)>& side) {
  // Whether a's change deleted a piece that follows b through deleted text
  // (or through more of b's change); a look at the neighbourhood only.
  auto deleted_past = [&](size_t a, size_t b) {
    constexpr size_t kLimit = 64;
    const Hash& by = pg.pieces[a].change;
    const Hash& own = pg.pieces[b].change;
    std::vector<size_t> queue{b};
    std::unordered_set<size_t> seen{b};
    for (size_t head = 0; head < queue.size() && queue.size() < kLimit; ++head) {
      for (size_t y : pg.next[queue[head]]) {
        if (seen.contains(y)) continue;
        if (pg.alive[y]) {
          if (pg.pieces[y].change != own) continue;
        } else {
          for (const InEdge& e : pg.in_edges[y])
            if (std::find(e.deleted_by.begin(), e.deleted_by.end(), by) != e.deleted_by.end()) return true;
        }
        seen.insert(y);
        queue.push_back(y);
      }
    }
    return false;
  };
  const std::vector<size_t> o = pg.order();
  for (size_t k = 0; k + 1 < o.size(); ++k) {
    const size_t a = o[k], b = o[k + 1];
    const int sa = side(pg.pieces[a].change), sb = side(pg.pieces[b].change);
    if (sa == 0 || sb == 0 || sa == sb) continue;
    const std::vector<size_t>& next = pg.next[a];
    if (std::find(next.begin(), next.end(), b) != next.end()) continue;
    if (!graph::reaches_fast(pg, a, b)) continue;  // a conflict of the graph already
    BytesView bytes = TROV_TRY(graph::piece_view(cache, pg.pieces[a]));
    if ((!bytes.empty() && bytes.back() != '\n') || deleted_past(a, b)) return true;
  }
  return false;
}

// Loads the bytes of an entry, or none for no entry.
CoreResult<std::optional<Bytes>> content_of(const Store& store, const std::optional<FileRef>& f) {
  if (!f) return std::optional<Bytes>{};
  Bytes b = TROV_TRY(store.get_blob(f->blob));
  return std::optional<Bytes>(std::move(b));
}

// None: the graph route does not apply.
CoreResult<std::optional<RebasedFile>> replay(const Store& store, const FileChange& c,
                                              const std::optional<FileRef>& tip, const MergeLabels& labels) {
  using Out = std::optional<RebasedFile>;
  Graph g = TROV_TRY(graph::graph_of_file(store, tip));
  const bool all_there = std::all_of(c.ops.begin(), c.ops.end(),
                                     [&](const Hash& id) { return g.changes.contains(id); });
  if (all_there) return Out(RebasedFile{});

  // Binary contents against text are merged whole, where a binary file
  // changed on both sides is a conflict: the graph would join them as text.
  if (!c.new_->link) {
    std::set<bool> kinds;
    for (const std::optional<FileRef>& f : {c.old, std::optional<FileRef>(c.new_), tip}) {
      std::optional<Bytes> bytes = TROV_TRY(content_of(store, f));
      if (bytes) kinds.insert(merge::is_binary(*bytes));
    }
    if (kinds.size() > 1) return Out{};
  }

  const GraphBase base = graph::delta_base(tip, g);
  ChangeCache cache(store);
  // The graph the changeset was recorded against; none when it cannot be
  // had, or for a file it moved here (recorded against the source's graph):
  // the changes then go as recorded.
  std::optional<Graph> recorded_on;
  if (!c.old && !c.renamed_from) {
    recorded_on = Graph{};  // a file the changeset added
  } else if (c.old) {
    if (auto b = graph::graph_of_file(store, c.old)) {
      recorded_on = std::move(*b);
    } else if (!is_graph_gap(b.error())) {
      return std::unexpected(std::move(b).error());
    }
  }

  std::set<Hash> ours(c.ops.begin(), c.ops.end());
  // A changeset that removed text it had typed itself is replayed by its net
  // effect: its removal must not reach text that the tip made the same way
  // (same change), and the removed text must not keep alive what the tip
  // deleted next to it.
  bool replayed = false;
  if (recorded_on && TROV_TRY(cancels_itself(cache, c.ops))) {
    std::optional<std::vector<Hash>> net = TROV_TRY(net_changes(store, cache, *recorded_on, c.ops));
    if (net) {
      if (net->empty()) return Out(RebasedFile{});
      Graph with_net = g;
      auto r = apply_all(with_net, cache, *net);
      if (!r && !is_graph_gap(r.error())) return std::unexpected(std::move(r).error());
      if (r) {
        // The net changes are the changeset's part of the graph now; the
        // tip may hold some of its recorded changes as its own.
        g = std::move(with_net);
        ours = std::set<Hash>(net->begin(), net->end());
        replayed = true;
      }
    }
  }
  if (!replayed) TROV_TRY(apply_all(g, cache, c.ops));

  // Where the graph would join the two sides' edits into text that neither
  // wrote, the contents are merged instead (which shows the conflict).
  const PieceGraph pg = TROV_TRY(graph::piece_graph(g));
  auto side = [&](const Hash& id) {
    if (ours.contains(id)) return 1;
    return recorded_on && recorded_on->changes.contains(id) ? 0 : 2;
  };
  if (TROV_TRY(joins_sides(pg, cache, side))) return Out{};

  const bool link = c.new_->link;
  RenderOptions options{
      [&](const Hash& id) { return ours.contains(id) ? labels.ours_label : labels.theirs_label; },
      !link, false};
  Rendering rendering = TROV_TRY(graph::render(pg, cache, options));
  Bytes text = TROV_TRY(graph::join_segments(pg, cache, rendering));
  if (!link && merge::is_binary(text)) {
    options.markers = false;
    rendering = TROV_TRY(graph::render(pg, cache, options));
    text = TROV_TRY(graph::join_segments(pg, cache, rendering));
  }

  RebasedFile out;
  for (const GraphConflict& gc : rendering.conflicts) out.conflicts.push_back(conflict_of(gc, c.path, ours, labels));

  const Hash blob = TROV_TRY(store.put_blob(text));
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
  return Out(std::move(out));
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
  return std::move(*r);
}

}  // namespace trov::changeset
