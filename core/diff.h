#pragma once

// The one sequence diff of the system: Myers' algorithm in linear space,
// always run to a shortest edit script (no deadline), followed by compaction
// and the grouping of deletions and insertions into replacements.
//
// Every caller (working a text against its graph, the three-way merge, line
// hunks, rename similarity, display diffs) goes through `diff::diff_ids`, so
// the tie-breaks between equally short scripts are fixed once, here. They
// decide change ids and hunk boundaries, and are pinned by golden tests.
//
// Tokens are compared as small integer identities: a caller maps its tokens
// (lines, marker kinds, ...) to ids with equal tokens getting equal ids;
// `diff_tokens` and `diff_lines` do that mapping.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"

namespace trov::diff {

enum class Tag : uint8_t { Equal, Delete, Insert, Replace };

// One operation over index ranges of the old and the new sequence.
// Equal: old_len == new_len; Delete: new_len == 0 (new_index is where the
// deleted tokens were in the new sequence); Insert: old_len == 0 (old_index
// is the old token before which the insertion goes).
struct DiffOp {
  Tag tag = Tag::Equal;
  size_t old_index = 0;
  size_t old_len = 0;
  size_t new_index = 0;
  size_t new_len = 0;

  size_t old_end() const { return old_index + old_len; }
  size_t new_end() const { return new_index + new_len; }
  bool operator==(const DiffOp&) const = default;
};

// Raw Myers script: Equal, Delete and Insert runs in order, as the
// divide-and-conquer emits them (neighbouring runs of one tag not joined).
std::vector<DiffOp> myers(std::span<const uint32_t> a, std::span<const uint32_t> b);

// Slides every run of deletions, then every run of insertions, up as far as
// equal tokens allow and then down, joining runs that come to touch.
void compact(std::vector<DiffOp>& ops, std::span<const uint32_t> a, std::span<const uint32_t> b);

// Joins neighbouring equal runs and reports the deletions and insertions
// between two equal runs as one Replace (a lone run stays Delete or Insert).
std::vector<DiffOp> group_replacements(const std::vector<DiffOp>& ops);

// The shortest script that inserts as early and deletes as late as any
// can (myers past 2048 edits), then compact, then group_replacements: the
// result covers both sequences from start to end, in order. The choice
// among equally short scripts depends on the neighbourhood of each edit, not
// on the rest of the input, so that an edit elsewhere leaves it alone.
std::vector<DiffOp> diff_ids(std::span<const uint32_t> a, std::span<const uint32_t> b);

// Number of tokens kept by a script (a longest common subsequence's length).
size_t equal_count(const std::vector<DiffOp>& ops);

// Assigns equal tokens equal small ids across both sequences, then diffs.
template <class T, class H = std::hash<T>, class Eq = std::equal_to<T>>
std::vector<DiffOp> diff_tokens(std::span<const T> a, std::span<const T> b) {
  std::unordered_map<T, uint32_t, H, Eq> ids;
  ids.reserve(a.size() + b.size());
  auto intern = [&](std::span<const T> in) {
    std::vector<uint32_t> out;
    out.reserve(in.size());
    for (const T& t : in) out.push_back(ids.try_emplace(t, static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  std::vector<uint32_t> ia = intern(a);
  std::vector<uint32_t> ib = intern(b);
  return diff_ids(ia, ib);
}

// Lines compared by their bytes, line break included.
std::vector<DiffOp> diff_lines(std::span<const BytesView> a, std::span<const BytesView> b);

// The ids `diff_lines` gives: equal lines equal ids, numbered as they are
// first met in `a` and then in `b` (the numbering of `diff_tokens`). The
// lines' hash can be given, so that tests can make every line collide.
struct LineIds {
  std::vector<uint32_t> a, b;
};
using LineHash = uint64_t (*)(BytesView);
LineIds line_ids(std::span<const BytesView> a, std::span<const BytesView> b, LineHash hash = nullptr);

// A text cut after every "\n", each line keeping its "\n"; the last line
// lacks it when the text does not end in one; the empty text has no lines.
std::vector<BytesView> split_lines(BytesView text);

// A unified diff of two texts with 3 lines of context: "--- {old_header}",
// "+++ {new_header}", then "@@ -{} +{} @@" hunks; a line without a final
// line break is followed by "\ No newline at end of file". For display.
std::string unified_diff(BytesView old_text, BytesView new_text, std::string_view old_header,
                         std::string_view new_header);

// The scripts of unified_diff: groups of operations, each a hunk trimmed to
// `context` equal tokens on either side; hunks whose changes are at most
// 2 * context equal tokens apart share one group.
std::vector<std::vector<DiffOp>> group_hunks(std::vector<DiffOp> ops, size_t context);

}  // namespace trov::diff
