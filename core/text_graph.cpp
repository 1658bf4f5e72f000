#include "core/text_graph.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/change_encoding.h"
#include "core/diff.h"
#include "core/piece_graph.h"

namespace trov::graph {
namespace {

// A part of an old line inside one piece, in change offsets.
struct Seg {
  size_t piece;
  uint64_t start, end;
};

struct OldLine {
  size_t seg_begin = 0, seg_end = 0;  // into the flat segment list
  size_t start = 0, end = 0;          // range in the old text
  bool literal = false;
};

struct Item {
  enum class Kind { Kept, Deleted, Inserted, Marker } kind;
  size_t piece = 0;
  uint64_t start = 0, end = 0;  // change offsets, or content range for Inserted
  char marker = 0;
};

// Where the next segment after an item starts.
struct Next {
  size_t piece;
  Pos start;
};

// The pieces kept so far, in text order: new text must not be ordered
// before any of them by an edge, or the graph would close a loop.
class KeptSoFar {
 public:
  explicit KeptSoFar(const PieceGraph& pg) : pg_(pg) {}

  void add(size_t piece) {
    const size_t r = rank_of(piece);
    if (pieces_.empty() || r > max_rank_) max_rank_ = r;
    pieces_.push_back(piece);
  }

  // True when `piece` leads to a piece kept so far. Along the text the
  // ranks of kept pieces grow, so this costs nothing until the text left
  // the graph's order (sides of a conflict whose markers are gone).
  bool led_to_by(size_t piece) const {
    if (pieces_.empty()) return false;
    const size_t r = rank_of(piece);
    if (r >= max_rank_) return false;
    for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it)
      if (rank_of(*it) > r && reaches_fast(pg_, piece, *it)) return true;
    return false;
  }

 private:
  size_t rank_of(size_t piece) const { return pg_.rank[pg_.component[piece]]; }

  const PieceGraph& pg_;
  std::vector<size_t> pieces_;
  size_t max_rank_ = 0;
};

constexpr uint32_t kMarkerIds = 4;  // ids 0..3: markers of kind 0, '<', '=', '>'

uint32_t marker_id(char kind) {
  switch (kind) {
    case '<': return 1;
    case '=': return 2;
    case '>': return 3;
    default: return 0;
  }
}

// The marker-like lines of one complete block of the new text: an opening
// line, then separator and closing lines up to the first closing line that
// follows a separator.
struct MarkerBlock {
  std::vector<size_t> lines;
};

// "<", one or more "=", ">": the kinds of a whole block in order.
bool is_whole_block(std::string_view kinds) {
  return kinds.size() >= 3 && kinds.front() == '<' && kinds.back() == '>' &&
         kinds.substr(1, kinds.size() - 2).find_first_not_of('=') == std::string_view::npos;
}

std::vector<MarkerBlock> marker_blocks(const std::vector<BytesView>& lines) {
  std::vector<MarkerBlock> out;
  std::optional<MarkerBlock> open;
  bool separated = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::optional<char> k = is_conflict_marker_line(lines[i]);
    if (!k) continue;
    if (*k == '<') {
      open = MarkerBlock{{i}};
      separated = false;
    } else if (open && *k == '=') {
      open->lines.push_back(i);
      separated = true;
    } else if (open && *k == '>' && separated) {
      open->lines.push_back(i);
      out.push_back(std::move(*open));
      open.reset();
    }
  }
  return out;
}

}  // namespace

std::optional<char> is_conflict_marker_line(BytesView line) {
  if (line.size() < 7) return std::nullopt;
  for (char c : {'<', '=', '>'}) {
    if (line.substr(0, 7) != std::string(7, c)) continue;
    if (line.size() == 7 || line[7] == '\n' || line[7] == ' ' || (line.size() == 9 && line.substr(7) == "\r\n"))
      return c;
  }
  return std::nullopt;
}

CoreResult<RenderedText> render_text(const Graph& g, const ChangeCache& cache, const RenderOptions& options) {
  PieceGraph pg = TROV_TRY(piece_graph(g));
  Rendering r = TROV_TRY(render(pg, cache, options));
  Bytes text = TROV_TRY(join_segments(pg, cache, r));
  return RenderedText{std::move(text), std::move(r.conflicts)};
}

namespace {

// diff_text; `markers` off takes every new line as text. `kept_markers`
// tells whether new lines were taken as the graph's own marker lines.
CoreResult<std::optional<Change>> diff_text_as(const Graph& g, const ChangeCache& cache, BytesView new_text,
                                               bool binary, bool markers, bool& kept_markers) {
  PieceGraph pg = TROV_TRY(piece_graph(g));
  RenderOptions opts{[](const Hash& h) { return hash::short_hex(h); }, !binary, binary};
  Rendering rendering = TROV_TRY(render(pg, cache, opts));

  // Step 1: the old text and its lines.
  Bytes old_buf;
  std::vector<Seg> segs;
  std::vector<OldLine> old_lines;
  std::optional<OldLine> open;
  auto close = [&] {
    if (!open) return;
    open->seg_end = segs.size();
    open->end = old_buf.size();
    old_lines.push_back(*open);
    open.reset();
  };
  for (const Segment& s : rendering.segments) {
    if (!s.is_piece) {
      close();
      OldLine l;
      l.seg_begin = l.seg_end = segs.size();
      l.start = old_buf.size();
      old_buf.append(s.text);
      l.end = old_buf.size();
      l.literal = true;
      old_lines.push_back(l);
      continue;
    }
    const Piece& piece = pg.pieces[s.piece];
    BytesView b = TROV_TRY(piece_view(cache, piece));
    size_t at = 0;
    while (at < b.size()) {
      size_t end = b.size();
      if (!binary) {
        size_t nl = b.find('\n', at);
        if (nl != BytesView::npos) end = nl + 1;
      }
      if (!open) {
        open = OldLine{};
        open->seg_begin = segs.size();
        open->start = old_buf.size();
      }
      old_buf.append(b.substr(at, end - at));
      segs.push_back({s.piece, piece.start + at, piece.start + end});
      if (!binary && b[end - 1] == '\n') close();
      at = end;
    }
  }
  close();

  std::vector<BytesView> new_lines;
  if (binary) {
    if (!new_text.empty()) new_lines.push_back(new_text);
  } else {
    new_lines = diff::split_lines(new_text);
  }

  // Tokens: marker kinds by fixed ids, texts interned after them.
  std::unordered_map<BytesView, uint32_t> ids;
  auto text_id = [&](BytesView t) {
    return ids.try_emplace(t, static_cast<uint32_t>(kMarkerIds + ids.size())).first->second;
  };
  std::vector<uint32_t> old_tok, new_tok;
  old_tok.reserve(old_lines.size());
  new_tok.reserve(new_lines.size());
  for (const OldLine& l : old_lines) {
    BytesView t = BytesView(old_buf).substr(l.start, l.end - l.start);
    if (l.literal) {
      if (t.starts_with('\n')) t.remove_prefix(1);
      old_tok.push_back(marker_id(is_conflict_marker_line(t).value_or(0)));
    } else {
      old_tok.push_back(text_id(t));
    }
  }
  // A marker-like new line is a marker only inside a complete block ("<",
  // then "=", then ">") whose marker lines all meet marker lines of the
  // graph's own rendering; any other such line is text the user wrote.
  const std::vector<MarkerBlock> blocks = binary || !markers ? std::vector<MarkerBlock>{} : marker_blocks(new_lines);
  std::vector<char> marker_of(new_lines.size(), 0);
  for (const MarkerBlock& b : blocks)
    for (size_t i : b.lines) marker_of[i] = *is_conflict_marker_line(new_lines[i]);
  auto tokenize_new = [&] {
    new_tok.clear();
    for (size_t i = 0; i < new_lines.size(); ++i)
      new_tok.push_back(marker_of[i] ? marker_id(marker_of[i]) : text_id(new_lines[i]));
  };
  tokenize_new();
  std::vector<diff::DiffOp> script = diff::diff_ids(old_tok, new_tok);
  if (!blocks.empty()) {
    std::vector<bool> met(new_lines.size(), false);
    for (const diff::DiffOp& op : script)
      if (op.tag == diff::Tag::Equal)
        for (size_t i = op.new_index; i < op.new_end(); ++i) met[i] = true;
    bool demoted = false;
    for (const MarkerBlock& b : blocks) {
      // Marker lines that met nothing are text; what is left must still be
      // a whole block, or the block is text altogether.
      std::string kinds;
      for (size_t i : b.lines) {
        if (!met[i]) {
          marker_of[i] = 0;
          demoted = true;
        } else {
          kinds += marker_of[i];
        }
      }
      if (!is_whole_block(kinds)) {
        for (size_t i : b.lines) marker_of[i] = 0;
        demoted = demoted || !kinds.empty();
      }
    }
    if (demoted) {
      tokenize_new();
      script = diff::diff_ids(old_tok, new_tok);
    }
  }
  kept_markers = std::any_of(marker_of.begin(), marker_of.end(), [](char k) { return k != 0; });

  // Steps 2 and 3: the line diff, as work items. Between two kept lines the
  // new text comes first, as one insertion, then what is deleted.
  //
  // Text kept after other kept text that the graph orders after it (the two
  // stood on unordered sides of a conflict whose markers are gone, and the
  // graph leads from the later one to the earlier, if only through deleted
  // text) cannot be ordered by an edge without closing a loop: it is typed
  // anew there, with the new text around it, and its old bytes are deleted.
  Bytes content;
  std::vector<Item> items;
  std::optional<Item> run_insert;
  std::vector<Item> run_deleted;
  KeptSoFar kept_before(pg);
  bool inside = false;  // between kept markers the sides stay as they are
  auto flush = [&] {
    if (run_insert) items.push_back(*run_insert);
    run_insert.reset();
    items.insert(items.end(), run_deleted.begin(), run_deleted.end());
    run_deleted.clear();
  };
  auto insert_bytes = [&](BytesView b) {
    const size_t before = content.size();
    content.append(b);
    if (run_insert) {
      run_insert->end = content.size();
    } else {
      run_insert = Item{Item::Kind::Inserted, 0, before, content.size()};
    }
  };
  auto delete_line = [&](size_t line) {
    const OldLine& l = old_lines[line];
    for (size_t i = l.seg_begin; i < l.seg_end; ++i)
      run_deleted.push_back({Item::Kind::Deleted, segs[i].piece, segs[i].start, segs[i].end});
  };
  auto keep_line = [&](size_t line) -> CoreResult<void> {
    const OldLine& l = old_lines[line];
    for (size_t i = l.seg_begin; i < l.seg_end; ++i) {
      const Seg& sg = segs[i];
      if (!inside && kept_before.led_to_by(sg.piece)) {
        const Piece& piece = pg.pieces[sg.piece];
        BytesView b = TROV_TRY(piece_view(cache, piece));
        insert_bytes(b.substr(sg.start - piece.start, sg.end - sg.start));
        run_deleted.push_back({Item::Kind::Deleted, sg.piece, sg.start, sg.end});
        continue;
      }
      flush();
      items.push_back({Item::Kind::Kept, sg.piece, sg.start, sg.end});
      kept_before.add(sg.piece);
    }
    return {};
  };
  for (const diff::DiffOp& op : script) {
    switch (op.tag) {
      case diff::Tag::Equal:
        for (size_t i = op.old_index; i < op.old_end(); ++i) {
          if (old_lines[i].literal) {
            static const char kinds[] = {0, '<', '=', '>'};
            flush();
            const char kind = kinds[old_tok[i]];
            items.push_back({Item::Kind::Marker, 0, 0, 0, kind});
            inside = kind == '<' || kind == '=';
          } else {
            TROV_TRY(keep_line(i));
          }
        }
        break;
      case diff::Tag::Delete:
        for (size_t i = op.old_index; i < op.old_end(); ++i) delete_line(i);
        break;
      case diff::Tag::Insert:
        for (size_t i = op.new_index; i < op.new_end(); ++i) insert_bytes(new_lines[i]);
        break;
      case diff::Tag::Replace:
        for (size_t i = op.new_index; i < op.new_end(); ++i) insert_bytes(new_lines[i]);
        for (size_t i = op.old_index; i < op.old_end(); ++i) delete_line(i);
        break;
    }
  }
  flush();

  auto pos_of = [&](size_t piece, uint64_t offset) { return Pos{pg.pieces[piece].change, offset}; };

  // Step 4: what follows each item.
  std::vector<std::optional<Next>> next_seg(items.size()), next_kept(items.size());
  {
    std::optional<Next> seg, kept;
    for (size_t i = items.size(); i-- > 0;) {
      next_seg[i] = seg;
      next_kept[i] = kept;
      const Item& it = items[i];
      if (it.kind == Item::Kind::Deleted || it.kind == Item::Kind::Kept) {
        seg = Next{it.piece, pos_of(it.piece, it.start)};
        if (it.kind == Item::Kind::Kept) kept = seg;
      }
    }
  }

  // Step 5: inserts and connects.
  std::optional<std::pair<size_t, Pos>> prev_pos;   // piece, end position
  std::optional<std::pair<size_t, Pos>> prev_kept;  // piece, end position
  bool prev_deleted = false;                         // prev_pos ends a deleted segment
  KeptSoFar kept_seen(pg);
  bool in_conflict = false, after_insert = false;
  std::unordered_set<size_t> handled;
  std::set<Hash> deps;
  std::vector<Op> inserts, connects;
  std::vector<Seg> deleted;
  // New text hung into the middle of a piece that was deleted once and is
  // alive again (brought back by a change that knew of the deletion) cuts
  // it there; the part after the cut is then kept only by this change,
  // which must know of those deletions too, or it would stand in a delete
  // conflict of its own.
  auto knows_deletions_at = [&](size_t piece, uint64_t offset) {
    const Piece& pc = pg.pieces[piece];
    if (offset <= pc.start || !pg.alive[piece] || pg.conflicts[piece]) return;
    for (auto r = g.deleted.lower_bound(DeletedRange{pc.change, 0, 0, ZERO_HASH});
         r != g.deleted.end() && r->change == pc.change && r->start <= offset; ++r)
      if (offset < r->end) deps.insert(r->by);
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    switch (it.kind) {
      case Item::Kind::Deleted:
        deleted.push_back({it.piece, it.start, it.end});
        prev_pos = {it.piece, pos_of(it.piece, it.end)};
        prev_deleted = true;
        break;
      case Item::Kind::Marker:
        if (it.marker == '<' || it.marker == '=') in_conflict = true;
        if (it.marker == '>') in_conflict = false;
        after_insert = false;
        break;
      case Item::Kind::Inserted: {
        Insert ins;
        std::vector<size_t> up_pieces{prev_pos ? prev_pos->first : 0}, down_pieces;
        ins.up.push_back(prev_pos ? prev_pos->second : ROOT);
        if (prev_pos && prev_kept && prev_pos->first != prev_kept->first && !in_conflict &&
            !reaches_fast(pg, prev_kept->first, prev_pos->first)) {
          ins.up.push_back(prev_kept->second);
          up_pieces.push_back(prev_kept->first);
        }
        if (next_seg[i]) {
          ins.down.push_back(next_seg[i]->start);
          down_pieces.push_back(next_seg[i]->piece);
        }
        if (next_kept[i] && !in_conflict) {
          const Next& k = *next_kept[i];
          const DeleteConflict* z = nullptr;
          if (pg.conflicts[k.piece] && !handled.contains(k.piece)) z = &*pg.conflicts[k.piece];
          if (z || (next_seg[i] && k.piece != next_seg[i]->piece && !reaches_fast(pg, next_seg[i]->piece, k.piece))) {
            if (std::find(ins.down.begin(), ins.down.end(), k.start) == ins.down.end()) {
              ins.down.push_back(k.start);
              down_pieces.push_back(k.piece);
            }
          }
          if (z) {
            deps.insert(z->deleted_by.begin(), z->deleted_by.end());
            handled.insert(k.piece);
          }
        }
        // Where the text came from sides that the graph does not order (or
        // orders the other way, through deleted edges), a position below
        // that already leads to one above would close a loop through the
        // new text: such a position is left out.
        // Deleted text left out that way no longer leads on to the kept
        // text after it; the kept text is then named itself.
        auto loops = [&](size_t d) {
          return kept_seen.led_to_by(d) ||
                 std::any_of(up_pieces.begin(), up_pieces.end(), [&](size_t u) { return reaches_fast(pg, d, u); });
        };
        bool dropped = false;
        for (size_t d = ins.down.size(); d-- > 0;) {
          if (!loops(down_pieces[d])) continue;
          ins.down.erase(ins.down.begin() + static_cast<ptrdiff_t>(d));
          down_pieces.erase(down_pieces.begin() + static_cast<ptrdiff_t>(d));
          dropped = true;
        }
        if (dropped && next_kept[i] && !in_conflict && !loops(next_kept[i]->piece) &&
            std::find(ins.down.begin(), ins.down.end(), next_kept[i]->start) == ins.down.end())
          ins.down.push_back(next_kept[i]->start);
        for (size_t d = 0; d < ins.down.size(); ++d) knows_deletions_at(down_pieces[d], ins.down[d].offset);
        ins.start = it.start;
        ins.end = it.end;
        inserts.push_back(std::move(ins));
        after_insert = true;
        break;
      }
      case Item::Kind::Kept: {
        const size_t p = it.piece;
        const size_t connects_before = connects.size();
        if (!after_insert && !in_conflict && (!prev_kept || p != prev_kept->first)) {
          if (pg.conflicts[p] && !handled.contains(p) && !kept_seen.led_to_by(p)) {
            connects.push_back(Connect{prev_kept ? prev_kept->second : ROOT, pos_of(p, it.start)});
            deps.insert(pg.conflicts[p]->deleted_by.begin(), pg.conflicts[p]->deleted_by.end());
            handled.insert(p);
          } else if (prev_kept && !reaches_fast(pg, prev_kept->first, p) && !kept_seen.led_to_by(p)) {
            connects.push_back(Connect{prev_kept->second, pos_of(p, it.start)});
            handled.insert(p);
          }
        }
        // A piece that is alive only through the edges into its start (its
        // bytes deleted earlier, and kept or brought back) loses whatever
        // follows a hole cut into it now: its inner edge there is deleted.
        // An edge into the kept rest keeps it alive.
        if (connects.size() == connects_before && prev_deleted && prev_pos->first == p &&
            prev_pos->second.offset == it.start) {
          const Hash& c = pg.pieces[p].change;
          std::vector<Hash> by;
          for (auto r = g.deleted.lower_bound(DeletedRange{c, 0, 0, ZERO_HASH});
               r != g.deleted.end() && r->change == c && r->start <= it.start; ++r)
            if (it.start < r->end) by.push_back(r->by);
          std::optional<Pos> from;
          if (!in_conflict) {
            from = prev_kept ? prev_kept->second : ROOT;
          } else if (prev_kept && prev_kept->first == p) {
            from = prev_kept->second;
          }
          if (!by.empty() && from && !(prev_kept && prev_kept->first != p && kept_seen.led_to_by(p))) {
            connects.push_back(Connect{*from, pos_of(p, it.start)});
            deps.insert(by.begin(), by.end());
          }
        }
        if (connects.size() > connects_before) knows_deletions_at(p, it.start);
        prev_kept = {p, pos_of(p, it.end)};
        prev_pos = prev_kept;
        prev_deleted = false;
        kept_seen.add(p);
        after_insert = false;
        break;
      }
    }
  }

  // Step 6: deletions, joined per piece.
  std::sort(deleted.begin(), deleted.end(),
            [](const Seg& a, const Seg& b) { return std::tie(a.piece, a.start, a.end) < std::tie(b.piece, b.start, b.end); });
  std::vector<Op> deletes;
  for (size_t i = 0; i < deleted.size();) {
    Seg s = deleted[i++];
    while (i < deleted.size() && deleted[i].piece == s.piece && deleted[i].start == s.end) s.end = deleted[i++].end;
    const Piece& piece = pg.pieces[s.piece];
    Delete d{piece.change, s.start, s.end, {}};
    if (s.start == piece.start)
      for (const InEdge& e : pg.in_edges[s.piece])
        if (e.edge && e.deleted_by.empty()) d.edges.push_back(*e.edge);
    deletes.push_back(std::move(d));
  }

  // Step 7: the change.
  std::vector<Op> ops = std::move(inserts);
  ops.insert(ops.end(), std::make_move_iterator(connects.begin()), std::make_move_iterator(connects.end()));
  ops.insert(ops.end(), std::make_move_iterator(deletes.begin()), std::make_move_iterator(deletes.end()));
  if (ops.empty()) return std::optional<Change>{};
  for (const Op& op : ops) {
    if (const auto* ins = std::get_if<Insert>(&op)) {
      for (const Pos& p : ins->up) deps.insert(p.change);
      for (const Pos& p : ins->down) deps.insert(p.change);
    } else if (const auto* c = std::get_if<Connect>(&op)) {
      deps.insert(c->from.change);
      deps.insert(c->to.change);
    } else if (const auto* d = std::get_if<Delete>(&op)) {
      deps.insert(d->change);
      for (const Edge& e : d->edges) {
        deps.insert(e.from.change);
        deps.insert(e.to.change);
        deps.insert(e.change);
      }
    }
  }
  deps.erase(ZERO_HASH);
  Change change;
  change.deps.assign(deps.begin(), deps.end());
  change.ops = std::move(ops);
  change.content = std::move(content);
  // Typing again what an applied change once inserted, after it was deleted,
  // can give that very change again, and applying it would do nothing. Such a
  // change also depends on the one it repeats, which makes it a new change.
  for (Hash id = encoding::change_id(change); g.changes.contains(id); id = encoding::change_id(change)) {
    deps.insert(id);
    change.deps.assign(deps.begin(), deps.end());
  }
  return std::optional<Change>(std::move(change));
}

// Two texts that are the same but for the labels of marker lines.
bool same_but_labels(BytesView a, BytesView b) {
  const std::vector<BytesView> la = diff::split_lines(a), lb = diff::split_lines(b);
  if (la.size() != lb.size()) return false;
  for (size_t i = 0; i < la.size(); ++i) {
    if (la[i] == lb[i]) continue;
    const std::optional<char> ka = is_conflict_marker_line(la[i]), kb = is_conflict_marker_line(lb[i]);
    if (!ka || ka != kb) return false;
  }
  return true;
}

}  // namespace

CoreResult<std::optional<Change>> diff_text(const Graph& g, const ChangeCache& cache, BytesView new_text,
                                            bool binary) {
  bool kept_markers = false;
  std::optional<Change> change = TROV_TRY(diff_text_as(g, cache, new_text, binary, true, kept_markers));
  if (!kept_markers) return change;
  // Lines taken for the graph's own markers must stand for conflicts that
  // the graph still has there, so that it gives back the text as written
  // (labels aside). Otherwise, as when the edit settles the conflict or
  // text that looks like markers stands among them, every line is text.
  Graph after = g;
  ChangeCache trial(cache.store());
  if (change) {
    const Hash id = encoding::change_id(*change);
    TROV_TRY(apply_change(after, id, *change));
    trial.hold(id, std::make_shared<const Change>(*change));
  }
  RenderOptions opts{[](const Hash& h) { return hash::short_hex(h); }, true, false};
  RenderedText rendered = TROV_TRY(render_text(after, trial, opts));
  if (same_but_labels(rendered.text, new_text)) return change;
  return diff_text_as(g, cache, new_text, binary, false, kept_markers);
}

}  // namespace trov::graph
