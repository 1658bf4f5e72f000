#pragma once

// The worktree scan: what the working tree holds now, as a file map. The
// walk honours ignore files; files the worktree tracks (the base file map
// and the applied changesets' new files) are kept even when ignored. The
// index works as a stat cache: a file whose size, time and link flag match
// its entry keeps its recorded blob id unread. On success the index holds
// exactly the files of the result.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree_walk.h"
#include "lib/error.h"
#include "lib/worktree/applied_cache.h"
#include "lib/worktree/walk_memo.h"
#include "lib/worktree/worktree.h"
#include "platform/walker.h"

namespace trov::worktree {

// `skipped`, when given, receives every entry the walk left out (ignored,
// ".git", nested worktrees, names that are no worktree path, special files,
// files outside the view), tracked ones included.
client::Result<FileMap> scan(Worktree& wt, std::vector<platform::WalkSkip>* skipped = nullptr);
// The same as (path, entry) pairs in path order, without a map made of
// them.
using ScannedFiles = std::vector<std::pair<std::string, FileRef>>;
client::Result<ScannedFiles> scan_sorted(Worktree& wt);

// The steps of a scan, for a caller that keeps the stat cache in another
// form: a file the walk or a tracked path gave, its stat, and its blob once
// known (`cached` when the stat cache vouched for it).
struct ScanFile {
  std::string rel;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  bool exec = false;
  bool link = false;
  bool cached = false;
  Hash blob;
  static ScanFile of(std::string rel, const platform::FileStat& st);
  static bool by_path(const ScanFile& a, const ScanFile& b) { return a.rel < b.rel; }
  FileRef ref() const { return FileRef{blob, exec && !link, link, std::nullopt}; }
  IndexEntry entry() const { return IndexEntry{blob, size, mtime_ns, exec, link}; }
};
// The walk's files inside the view, in path order (`expect`: about how many).
client::Result<std::vector<ScanFile>> walk_files(const std::filesystem::path& root,
                                                 const std::vector<std::string>& view,
                                                 std::vector<platform::WalkSkip>* skipped, size_t expect);
// The same with the last walk's memo read already (load_walk_memo).
client::Result<std::vector<ScanFile>> walk_files(const std::filesystem::path& root,
                                                 const std::vector<std::string>& view,
                                                 std::vector<platform::WalkSkip>* skipped, size_t expect,
                                                 std::optional<KeptWalkMemo> kept);

// The walk of a scan (walk_files, without skips) begun on a thread of its
// own, for the view it was begun with; taken once.
struct WalkAhead {
  std::vector<std::string> view;
  std::mutex m;
  bool taken = false;
  std::future<client::Result<std::vector<ScanFile>>> files;
};
std::shared_ptr<WalkAhead> begin_walk(const std::filesystem::path& root, const std::vector<std::string>& view);
// Adds the tracked paths (ascending, each once) that the walk did not give
// and that are files or links inside the view, keeping path order.
// Sorted paths are gone through in runs of PATH_RUN on several threads.
constexpr size_t PATH_RUN = 512;
void add_tracked(const std::filesystem::path& root, const std::vector<std::string>& view, std::vector<ScanFile>& files,
                 const std::vector<std::string_view>& tracked);
// Reads and hashes, on all cores, the files not marked cached.
client::Result<void> hash_uncached(const std::filesystem::path& root, std::vector<ScanFile>& files);

// What a command offers with its scan (below).
struct Offered {
  // The command's loaded worktree, as it is on disk apart from the stats the
  // scan cached; the snapshot does not load it again.
  Worktree* wt = nullptr;
  // Its open store, used on the same thread between the command's
  // transactions; the snapshot does not open it again.
  const local::LocalStore* store = nullptr;
  // The working files' cache as the command read it ahead (none inside when
  // there was none); the snapshot takes it.
  std::optional<WorkingCache>* last_cache = nullptr;
  // That the command found applied.json to hold the worktree's applied set,
  // which it has not changed since.
  bool applied_on_disk = false;
};

// A scan that a command holds, offered for the time this object lives to the
// undo snapshot taken meanwhile of the same worktree (by the same thread):
// `record` takes its undo point after it scanned, and the snapshot then
// holds the files the record saw, without walking the tree again; with them
// what else the command has at hand of the same worktree.
class OfferScan {
 public:
  OfferScan(const std::filesystem::path& root, const ScannedFiles& files, Offered more = {});
  ~OfferScan();
  OfferScan(const OfferScan&) = delete;
  OfferScan& operator=(const OfferScan&) = delete;

 private:
  const std::filesystem::path* root_was_;
  const ScannedFiles* files_was_;
  Offered more_was_;
};
// The files offered for this root, or none.
const ScannedFiles* offered_scan(const std::filesystem::path& root);
// What was offered with them (all empty when nothing was).
const Offered& offered_with_scan(const std::filesystem::path& root);

}  // namespace trov::worktree
