/*
 * Merges two changed texts with their common base, line by line. merge_texts first settles the
 * cases where a text is absent, equal to another or binary, and leaves the rest to merge_lines.
 * That function describes each side as hunks against the base, groups hunks that meet into
 * regions, and writes each region once, or as a conflict block when the sides differ. Lines and
 * hunks hold views, so the input texts must outlive them.
 */
#include "core/merge.h"

#include <algorithm>
#include <tuple>
#include <iterator>

#include <fmt/format.h>

#include "core/diff.h"

namespace trov::merge {
namespace {

void append_lines(Bytes& out, std::span<const BytesView> ls) {
  for (BytesView l : ls) out.append(l);
}

void ensure_line_end(Bytes& out) {
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

}  // namespace

std::vector<BytesView> lines(BytesView text) { return diff::split_lines(text); }



// A zero byte is looked for in the first 8000 bytes only; one further on does not make valid UTF-8
// binary.
bool is_binary(BytesView bytes) {
  if (bytes.substr(0, 8000).find('\0') != BytesView::npos) return true;
  return !is_utf8(bytes);
}

bool has_conflict_markers(BytesView bytes) {
  // A conflict starts with a line "<<<<<<< ...": without that text anywhere
  // there is none, and most texts are told so by one search.
  if (bytes.find("<<<<<<< ") == BytesView::npos) return false;
  if (!is_utf8(bytes)) return false;
  // Set by an opening marker line. A closing marker counts only after one, and the lines between
  // are not examined.
  bool open = false;
  for (BytesView line : lines(bytes)) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 7) continue;
    if (!open) {
      open = line.starts_with("<<<<<<< ");
    } else if (line.starts_with(">>>>>>> ")) {
      return true;
    }
  }
  return false;
}

// Lists what a side changed as hunks: base lines [base_start, base_end) replaced by `lines`. For
// base a, b, c and side a, X, c the result is one hunk, [1, 2) with X. An insertion has base_start
// equal to base_end.
std::vector<MergeHunk> side_hunks(const std::vector<BytesView>& base, const std::vector<BytesView>& side) {
  std::vector<MergeHunk> out;
  for (const diff::DiffOp& op : diff::diff_lines(base, side)) {
    if (op.tag == diff::Tag::Equal) continue;
    MergeHunk h{op.old_index, op.old_end(), {}};
    h.lines.assign(side.begin() + static_cast<ptrdiff_t>(op.new_index),
                   side.begin() + static_cast<ptrdiff_t>(op.new_end()));
    // Changes that touch are joined, so a deletion of [1, 2) followed by an insertion at 2 becomes
    // one replacement. Between two hunks of one side at least one base line stays unchanged.
    if (!out.empty() && out.back().base_end == h.base_start) {
      out.back().base_end = h.base_end;
      out.back().lines.insert(out.back().lines.end(), h.lines.begin(), h.lines.end());
    } else {
      out.push_back(std::move(h));
    }
  }
  return out;
}

// Rebuilds one side's version of base lines [start, end) by copying the base between hunks and the
// hunks' lines in place of theirs. The hunks must be in base order, not overlap and lie inside the
// range. With no hunks the result is the base itself.
std::vector<BytesView> apply_hunks(const std::vector<BytesView>& base, std::span<const MergeHunk> hunks,
                                   size_t start, size_t end) {
  std::vector<BytesView> out;
  size_t cursor = start;
  for (const MergeHunk& h : hunks) {
    out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(cursor),
               base.begin() + static_cast<ptrdiff_t>(h.base_start));
    out.insert(out.end(), h.lines.begin(), h.lines.end());
    cursor = h.base_end;
  }
  if (cursor < end)
    out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(cursor), base.begin() + static_cast<ptrdiff_t>(end));
  return out;
}

std::pair<Bytes, size_t> merge_lines(BytesView base_text, BytesView ours_text, BytesView theirs_text,
                                     const MergeLabels& labels) {
  const std::vector<BytesView> base = lines(base_text);
  const std::vector<MergeHunk> ours = side_hunks(base, lines(ours_text));
  const std::vector<MergeHunk> theirs = side_hunks(base, lines(theirs_text));
  Bytes out;
  out.reserve(std::max({base_text.size(), ours_text.size(), theirs_text.size()}));
  size_t conflicts = 0;
  // The first base line not yet written out; oi and ti are the next unused hunks of each side.
  size_t pos = 0;
  size_t oi = 0, ti = 0;
  while (true) {
    if (oi == ours.size() && ti == theirs.size()) {
      append_lines(out, std::span(base).subspan(pos));
      break;
    }
    // At least one side still has a hunk here, so this start value is always replaced.
    size_t region_start = SIZE_MAX;
    if (oi < ours.size()) region_start = ours[oi].base_start;
    if (ti < theirs.size()) region_start = std::min(region_start, theirs[ti].base_start);
    size_t region_end = region_start;
    const size_t o_first = oi, t_first = ti;
    // A version of the region whose last line lacks its line break would
    // run on into whatever the other side adds after it: that belongs to
    // the region too.
    auto runs_on = [&] {
      if (region_end != base.size()) return false;
      for (auto [hunks, first, next] : {std::tuple{&ours, o_first, oi}, std::tuple{&theirs, t_first, ti}}) {
        std::span<const MergeHunk> hs(hunks->data() + first, next - first);
        const std::vector<BytesView> v = apply_hunks(base, hs, region_start, region_end);
        if (!v.empty() && !v.back().ends_with('\n')) return true;
      }
      return false;
    };
    // A hunk that starts inside the region overlaps it. One that starts just at its end is taken
    // while the region is still empty, which admits the first hunk and puts two insertions at one
    // place together. Otherwise neighbouring changes such as [1, 2) and [2, 3) stay separate.
    auto takes = [&](const MergeHunk& h) {
      return h.base_start < region_end || (h.base_start == region_end && (region_end == region_start || runs_on()));
    };
    // Each hunk taken may stretch the region to a further hunk of the other side, so this repeats
    // until neither side adds one. Ours [1, 3) and [4, 6) with theirs [2, 5) end as one region,
    // [1, 6).
    for (bool grew = true; grew;) {
      grew = false;
      if (oi < ours.size() && takes(ours[oi])) {
        region_end = std::max(region_end, ours[oi].base_end);
        ++oi;
        grew = true;
      }
      if (ti < theirs.size() && takes(theirs[ti])) {
        region_end = std::max(region_end, theirs[ti].base_end);
        ++ti;
        grew = true;
      }
    }
    append_lines(out, std::span(base).subspan(pos, region_start - pos));
    std::span<const MergeHunk> oh(ours.data() + o_first, oi - o_first);
    std::span<const MergeHunk> th(theirs.data() + t_first, ti - t_first);
    const std::vector<BytesView> ov = apply_hunks(base, oh, region_start, region_end);
    const std::vector<BytesView> tv = apply_hunks(base, th, region_start, region_end);
    // Only ours changed the region, or both sides arrived at the same lines.
    if (th.empty() || ov == tv) {
      append_lines(out, ov);
    } else if (oh.empty()) {
      append_lines(out, tv);
    } else {
      // A marker must start a line, so a version without a final line break gets one inside a
      // conflict block.
      ensure_line_end(out);
      fmt::format_to(std::back_inserter(out), "<<<<<<< {}\n", labels.ours_label);
      append_lines(out, ov);
      ensure_line_end(out);
      fmt::format_to(std::back_inserter(out), "||||||| {}\n", labels.base_label);
      append_lines(out, std::span(base).subspan(region_start, region_end - region_start));
      ensure_line_end(out);
      out.append("=======\n");
      append_lines(out, tv);
      ensure_line_end(out);
      fmt::format_to(std::back_inserter(out), ">>>>>>> {}\n", labels.theirs_label);
      ++conflicts;
    }
    pos = region_end;
  }
  return {std::move(out), conflicts};
}

// An absent value is a file that does not exist. The order of the tests matters: each relies on
// the earlier ones having returned, also for which values may be dereferenced.
MergeOutcome merge_texts(const std::optional<Bytes>& base, const std::optional<Bytes>& ours,
                         const std::optional<Bytes>& theirs, const MergeLabels& labels) {
  if (ours && theirs && *ours == *theirs) return MergeOutcome::clean(ours);
  if (ours && !base && !theirs) return MergeOutcome::clean(ours);
  // Ours is unchanged, so theirs wins, including when it is absent and the file was deleted.
  if (ours && base && *ours == *base) return MergeOutcome::clean(theirs);  // rows 4 and 5
  if (ours && !theirs)
    return MergeOutcome::conflicted(
        fmt::format("modified in {}, deleted in {}", labels.ours_label, labels.theirs_label), ours);
  if (!ours && !theirs) return MergeOutcome::clean(std::nullopt);
  if (!ours && !base) return MergeOutcome::clean(theirs);
  // Both values exist here, since the two tests above returned for an absent theirs or base.
  if (!ours && *theirs == *base) return MergeOutcome::clean(std::nullopt);
  if (!ours)
    return MergeOutcome::conflicted(
        fmt::format("deleted in {}, modified in {}", labels.ours_label, labels.theirs_label), theirs);
  if (base && *theirs == *base) return MergeOutcome::clean(ours);
  // Both sides changed; an absent base merges as the empty text.
  const BytesView b = base ? BytesView(*base) : BytesView();
  // Binary content cannot hold marker lines, so the conflict carries our version whole.
  if (is_binary(b) || is_binary(*ours) || is_binary(*theirs))
    return MergeOutcome::conflicted("binary file changed on both sides", ours);
  auto [merged, count] = merge_lines(b, *ours, *theirs, labels);
  if (count == 0) return MergeOutcome::clean(std::move(merged));
  return MergeOutcome::conflicted(fmt::format("{} conflicting edit{}", count, count == 1 ? "" : "s"),
                                  std::move(merged));
}

std::string unified_diff(BytesView old_text, BytesView new_text, std::string_view old_header,
                         std::string_view new_header) {
  return diff::unified_diff(old_text, new_text, old_header, new_header);
}

}  // namespace trov::merge
