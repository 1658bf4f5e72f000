#pragma once

// Digests of file changes in a fixed binary form (lengths, flags and raw
// ids, no JSON): what tells whether the applied set, or one change and the
// entry it lands on, is still the one seen before.

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/tree_walk.h"
#include "core/uuid.h"
#include "lib/worktree/state.h"

namespace trov::worktree {

void append_text(Bytes& out, std::string_view text);
// A flag byte (present, exec, link, graph), the blob and the graph id.
void append_ref(Bytes& out, const std::optional<FileRef>& ref);
void append_change(Bytes& out, const FileChange& change);

// The applied set: each changeset id with its changes, in id order.
Hash applied_digest(const AppliedChanges& applied);

// Everything composing the applied changesets starts from: the base file
// map, the applied ids in order and the changes of each.
Hash composition_key(const FileMap& base, const std::vector<Uuid>& order, const AppliedChanges& applied);

}  // namespace trov::worktree
