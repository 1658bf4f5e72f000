#pragma once

// The worktree scan: what the working tree holds now, as a file map. The
// walk honours ignore files; files the worktree tracks (the base file map
// and the applied changesets' new files) are kept even when ignored. The
// index works as a stat cache: a file whose size, time and link flag match
// its entry keeps its recorded blob id unread. On success the index holds
// exactly the files of the result.

#include <vector>

#include "core/tree_walk.h"
#include "lib/error.h"
#include "lib/worktree/worktree.h"
#include "platform/walker.h"

namespace trov::worktree {

// `skipped`, when given, receives every entry the walk left out (ignored,
// ".git", nested worktrees, names that are no worktree path, special files,
// files outside the view), tracked ones included.
client::Result<FileMap> scan(Worktree& wt, std::vector<platform::WalkSkip>* skipped = nullptr);

// A scan that a command holds, offered for the time this object lives to the
// undo snapshot taken meanwhile of the same worktree (by the same thread):
// `record` takes its undo point after it scanned, and the snapshot then
// holds the files the record saw, without walking the tree again. The
// command's loaded worktree may be offered with them (as it is on disk, apart
// from the stats the scan cached), so that the snapshot does not load it
// again either.
class OfferScan {
 public:
  OfferScan(const std::filesystem::path& root, const FileMap& files, Worktree* wt = nullptr);
  ~OfferScan();
  OfferScan(const OfferScan&) = delete;
  OfferScan& operator=(const OfferScan&) = delete;

 private:
  const std::filesystem::path* root_was_;
  const FileMap* files_was_;
  Worktree* wt_was_;
};
// The files offered for this root, or none.
const FileMap* offered_scan(const std::filesystem::path& root);
// The worktree offered with them, or none.
Worktree* offered_worktree(const std::filesystem::path& root);

}  // namespace trov::worktree
