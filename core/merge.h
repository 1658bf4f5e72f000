#pragma once

#include "core/utf8.h"

// Three-way merge of plain texts, and the text helpers that go with it:
// cutting lines, telling binary from text, finding conflict markers left in
// a file, and a unified diff for display.
//
// The merge never fails: the outcome is clean, or a conflict carrying a
// message and the bytes to leave in the file.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"

namespace trov {

// Lines of a base text that one side replaces: base lines [base_start,
// base_end) become `lines`; base_start == base_end inserts before base_start.
struct MergeHunk {
  size_t base_start = 0;
  size_t base_end = 0;
  std::vector<BytesView> lines;

  bool operator==(const MergeHunk&) const = default;
};

// The result of merge::merge_texts. (Some callers call the clean outcome
// "Merged".)
struct MergeOutcome {
  enum class Kind { Clean, Conflicted };
  Kind kind = Kind::Clean;
  // Clean: the merged bytes, none when the file ends deleted.
  // Conflicted: the bytes to write into the file.
  std::optional<Bytes> content;
  std::string message;  // Conflicted only

  static MergeOutcome clean(std::optional<Bytes> content) { return {Kind::Clean, std::move(content), {}}; }
  static MergeOutcome conflicted(std::string message, std::optional<Bytes> content) {
    return {Kind::Conflicted, std::move(content), std::move(message)};
  }
  bool is_clean() const { return kind == Kind::Clean; }
  bool is_conflicted() const { return kind == Kind::Conflicted; }
  bool operator==(const MergeOutcome&) const = default;
};

namespace merge {

// Base, ours and theirs; absent means the file does not exist on that side.
// Conflict markers and messages use `labels`.
MergeOutcome merge_texts(const std::optional<Bytes>& base, const std::optional<Bytes>& ours,
                         const std::optional<Bytes>& theirs, const MergeLabels& labels);

// Line-wise merge of three UTF-8 texts: the merged bytes, with
// "<<<<<<< ours" / "||||||| base" / "=======" / ">>>>>>> theirs" blocks for
// conflicting regions, and the number of such regions.
std::pair<Bytes, size_t> merge_lines(BytesView base, BytesView ours, BytesView theirs, const MergeLabels& labels);

// What one side changed against the base, in ascending base order.
std::vector<MergeHunk> side_hunks(const std::vector<BytesView>& base, const std::vector<BytesView>& side);

// The side's lines for base lines [start, end), given the side's hunks
// inside that range.
std::vector<BytesView> apply_hunks(const std::vector<BytesView>& base, std::span<const MergeHunk> hunks,
                                   size_t start, size_t end);

// The text cut after each "\n", each line keeping it; the last line may
// lack it; the empty text has none. (Also known as split_lines.)
std::vector<BytesView> lines(BytesView text);

// A 0 among the first 8000 bytes, or not valid UTF-8.
bool is_binary(BytesView bytes);

// Whether the bytes are valid UTF-8.
using ::trov::is_utf8;  // core/utf8.h

// An opening "<<<<<<< " line later followed by a closing ">>>>>>> " line.
bool has_conflict_markers(BytesView bytes);

// A unified diff of two texts with 3 lines of context (diff::unified_diff).
std::string unified_diff(BytesView old_text, BytesView new_text, std::string_view old_header,
                         std::string_view new_header);

}  // namespace merge
}  // namespace trov
