#pragma once

// The worktree walker: every entry below a root, depth first, without
// following links, honouring .gitignore and .ignorepaths files in every
// directory (an ignored directory is not entered). Each directory is listed
// and stat'ed (most ahead of the walk, on a few threads) and visited by name,
// a directory's name read with a "/" after it, so that the items come in the
// byte order of their paths.
//
// Precedence: a decision of .ignorepaths beats one of .gitignore; within one
// kind the file of the deepest directory decides, within one file the last
// matching line. No other ignore source applies.
//
// Always left out, with everything below: entries named ".git" or ".trov",
// and directories holding ".trov/worktree.json" (worktrees nested inside);
// files under the reserved temporary name of an unfinished write.
// Names that are no worktree path here (not UTF-8, or holding a backslash,
// which on this platform is part of a name and no separator) are left out
// and reported, never renamed. Sockets, FIFOs and devices are left out too.

#include <functional>
#include <string>
#include <system_error>

#include "platform/fs.h"
#include "platform/sys_result.h"

namespace trov::platform {

// A file, link or other non-directory entry kept by the walk.
struct WalkItem {
  std::string rel;  // "/"-separated, relative to the root
  FileStat stat;    // of the entry itself (a link is not followed)
};

// OutsideView is not the walker's own: the worktree scan reports with it the
// files it leaves out for lying outside the worktree's view.
// Temporary: a file under the reserved temporary name (platform/fs.h).
enum class SkipReason { Ignored, Reserved, NestedWorktree, BadName, Special, OutsideView, Temporary };

struct WalkSkip {
  std::string rel;
  SkipReason reason;
  bool dir = false;
};

struct WalkError {
  std::string path;  // the full path that failed
  std::error_code code;
  std::string display() const;
};

struct WalkCallbacks {
  std::function<void(WalkItem&&)> item;
  // Optional: every entry left out, with the reason.
  std::function<void(const WalkSkip&)> skip;
};

// Directories are listed ahead of the walk on a few threads; the items,
// skips and errors, and their order, are those of a walk on one thread.
std::expected<void, WalkError> walk(const std::string& root, const WalkCallbacks& cb);

// The number of listing threads a walk may start besides its own: -1 (the
// default) one less than the machine's cores, at most 8; 0 lists every
// directory on the walk's thread. Tests set it to compare walks.
void set_walk_threads(int n);

}  // namespace trov::platform
