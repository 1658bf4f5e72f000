/*
 * Joins deleted and added files into renames in two passes over the same index lists. The first
 * pairs equal blob ids without reading any content; the second reads what is left and scores it
 * line by line with similarity. The used flags are shared by both passes, so a deleted file is the
 * source of at most one rename.
 */
#include "core/renames.h"

#include "core/diff.h"
#include "core/merge.h"
#include "core/store.h"

namespace trov::changeset {

namespace {

// Lines ending after "\n", after "\r\n" or after a lone "\r", each keeping
// its ending.
std::vector<BytesView> similarity_lines(BytesView text) {
  std::vector<BytesView> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "\r" followed by "\n" does not end the line; the "\n" does, so "\r\n" counts once.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

float similarity(BytesView old_text, BytesView new_text) {
  const std::vector<BytesView> a = similarity_lines(old_text);
  const std::vector<BytesView> b = similarity_lines(new_text);
  const size_t total = a.size() + b.size();
  if (total == 0) return 1.0f;
  const size_t common = diff::equal_count(diff::diff_lines(a, b));
  return 2.0f * static_cast<float>(common) / static_cast<float>(total);
}

CoreResult<void> detect_renames(const Store& store, std::vector<FileChange>& changes) {
  std::vector<size_t> deleted, added;
  for (size_t i = 0; i < changes.size(); ++i) {
    const FileChange& c = changes[i];
    if (c.old && !c.new_) deleted.push_back(i);
    // An added file that already has renamed_from is left as it is.
    if (!c.old && c.new_ && !c.renamed_from) added.push_back(i);
  }
  if (deleted.empty() || added.empty()) return {};

  std::vector<bool> used(deleted.size(), false);
  for (size_t a : added) {
    for (size_t k = 0; k < deleted.size(); ++k) {
      if (used[k] || changes[deleted[k]].old->blob != changes[a].new_->blob) continue;
      used[k] = true;
      changes[a].renamed_from = changes[deleted[k]].path;
      break;
    }
  }

  // The product counts files the first pass has paired too. 50 added and 50 deleted files are
  // still compared, 50 and 51 are not.
  if (added.size() * deleted.size() > MAX_SIMILARITY_PAIRS) return {};
  for (size_t a : added) {
    if (changes[a].renamed_from) continue;
    const Bytes ours = TROV_TRY(store.get_blob(changes[a].new_->blob));
    if (merge::is_binary(ours)) continue;
    std::optional<size_t> best;
    float best_score = 0.0f;
    for (size_t k = 0; k < deleted.size(); ++k) {
      if (used[k]) continue;
      const Bytes theirs = TROV_TRY(store.get_blob(changes[deleted[k]].old->blob));
      if (merge::is_binary(theirs)) continue;
      const float s = similarity(theirs, ours);
      // Two files of 4 lines with 2 in common score 2 * 2 / 8 = 0.5 and just qualify. On equal
      // scores the earlier deleted file wins.
      if (s >= 0.5f && (!best || s > best_score)) {
        best = k;
        best_score = s;
      }
    }
    if (best) {
      used[*best] = true;
      changes[a].renamed_from = changes[deleted[*best]].path;
    }
  }
  return {};
}

}  // namespace trov::changeset
