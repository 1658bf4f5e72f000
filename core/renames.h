#pragma once

// Rename detection: a comparison of two trees sees a moved file as one path
// deleted and another added. Pairs of them are joined into renames by
// setting the added file's `renamed_from`; the deletion stays in the list.

#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/file_change.h"

namespace trov {

class Store;

namespace changeset {

// Above this many (added x deleted) candidate pairs only moves without
// edits are found.
inline constexpr size_t MAX_SIMILARITY_PAIRS = 2500;

// Sets `renamed_from` of added files that are moves of deleted ones: first
// those with the same blob, then (for text) those with at least half their
// lines in common. Reads blobs only; adds, removes and reorders nothing.
CoreResult<void> detect_renames(const Store& store, std::vector<FileChange>& changes);

// 2 * (lines in common) / (total lines), lines ending after "\n", "\r\n" or
// a lone "\r"; 1 for two empty texts.
float similarity(BytesView old_text, BytesView new_text);

}  // namespace changeset
}  // namespace trov
