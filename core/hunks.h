#pragma once

// Hunks of a changed file: selectable pieces of a change, named by short
// stable ids ("h" and seven lowercase hex digits) that depend only on the
// path, on what each hunk removes and adds and on how many identical hunks
// come before it; unified diffs of hunks; and a file rebuilt with only the
// chosen hunks applied.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace trov {

// One line hunk: old lines [old_start, old_start + old_lines) become new
// lines [new_start, new_start + new_lines).
struct Hunk {
  std::string id;
  uint64_t old_start = 0;
  uint64_t old_lines = 0;
  uint64_t new_start = 0;
  uint64_t new_lines = 0;

  bool operator==(const Hunk&) const = default;
};

// "h" followed by seven of 0-9 and a-f.
bool is_hunk_id(std::string_view text);

namespace hunks {

// SHA-256 over each part as its length (8 bytes, little-endian) then its
// bytes; "h" and the first seven hex digits.
std::string stable_id(const std::vector<BytesView>& parts);

// The id of a change taken as a whole (binary files, mode changes); an
// absent side is empty.
std::string whole_file_hunk(std::string_view path, BytesView old_content, BytesView new_content);

// The maximal runs of changed lines between two texts, in file order.
std::vector<Hunk> line_hunks(std::string_view path, BytesView old_text, BytesView new_text);

// The hunks as a unified diff with up to three lines of context each,
// stopping at the neighbouring hunks of the list; empty for no hunks. The
// new side is the old text with the listed hunks applied, so the diff of a
// chosen subset is a patch of that; hunks whose context would overlap share
// one block, whose header names each of them.
std::string unified_diff(std::string_view path, const std::optional<BytesView>& old_text,
                         const std::optional<BytesView>& new_text, const std::vector<Hunk>& hunks);

// The old text with the chosen hunks applied. Hunks outside the texts are
// left out.
Bytes apply_selected(BytesView old_text, BytesView new_text, const std::vector<Hunk>& hunks,
                     const std::set<std::string>& chosen);

}  // namespace hunks
}  // namespace trov
