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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
  // Optional, for a caller that takes items on several threads at once. A
  // walk that finds every directory as its memo holds it stats them in
  // parts, on several threads, and gives each part's items in order through
  // `part_item` (one part on one thread at a time); `parts` comes first, on
  // the walk's thread, with the number of items each part gives. The parts
  // joined in order hold the walk's items in its order. Should a directory
  // turn out changed, `parts` with no parts says that what the parts gave is
  // void, and the walk gives its items through `item` instead. Skips come
  // through `skip`, on the walk's thread, in the walk's order, either way
  // (after the items when in parts).
  std::function<void(const std::vector<size_t>& items)> parts;
  std::function<void(size_t part, WalkItem&&)> part_item;
};

// What a walk saw of each directory it entered, kept for the next walk. A
// directory's names change only with its own write time (a name added,
// removed or renamed sets it), so a directory whose device, inode, write and
// change times are as kept holds the same names: the next walk takes them,
// with the decisions made on them, from here and only stats them again (on
// several threads) instead of listing the directory and deciding each name
// against the ignore files.
//
// Kept unsettled (its names not kept, never taken again) is a directory
// whose times, or those of an ignore file it holds, are less than two
// seconds older than the walk: a change in the same tick of the file
// system's clock could leave them as they are. An ignore file whose stat
// changed has its directory listed afresh, and so does one that appeared or
// went (its directory's write time changed); then every directory below is
// listed afresh too, since the decisions there may differ.
struct WalkMemo {
  struct Name {
    std::string_view name;  // into `texts`, or text that outlives the memo
    enum class Mark : uint8_t { Stat, Reserved, BadName } mark = Mark::Stat;
    EntryKind kind = EntryKind::Other;  // Stat names
    bool ignore = false;
    bool nested = false;
  };
  // An ignore file the directory holds, by its stat.
  struct Ignore {
    std::string name;
    uint64_t size = 0, mtime_ns = 0, ctime_ns = 0, ino = 0;
    bool operator==(const Ignore&) const = default;
  };
  struct Dir {
    std::string rel;  // "" for the root
    uint64_t dev = 0, ino = 0, mtime_ns = 0, ctime_ns = 0;
    bool settled = false;
    std::vector<Ignore> ignores;
    std::vector<Name> names;  // in visiting order; settled directories only
    // In a walk's `seen`: the directory of its memo whose names this one
    // has, in place of `names` (valid while that memo is).
    const Dir* names_of = nullptr;
    const std::vector<Name>& names_kept() const { return names_of ? names_of->names : names; }
    // What a walk the memo serves whole plans with: plan_names, set by a
    // reader, say, on the thread that read the names; a walk works it out
    // itself for a directory without it.
    struct Entered {
      uint32_t at;     // the name of a directory the walk enters
      uint32_t items;  // the items given by the names since the one entered before
    };
    struct NamesPlan {
      std::vector<Entered> entered;
      uint32_t items_last = 0;     // the items given by the names after the last one entered
      bool ignores_match = false;  // the ignore files among the names are those of `ignores`
      uint32_t names = 0;          // how many it was made of
    };
    std::optional<NamesPlan> plan;
  };
  std::vector<Dir> dirs;  // in the walk's order
  size_t served = 0;      // of a walk's `seen`: the directories taken from its memo
  // What the names are views into (a text, a mapped file), shared by the
  // memo's copies.
  std::vector<std::shared_ptr<const void>> texts;

  // Sets the names of a directory of this memo, their text copied into
  // `texts`.
  void keep_names(Dir& d, std::vector<Name> names);
  // Copies the names each directory has of another memo, so that this one
  // outlives it.
  void own_names() {
    for (Dir& d : dirs)
      if (d.names_of) {
        keep_names(d, d.names_of->names);
        d.names_of = nullptr;
      }
  }
};

// The plan of a directory's names (for its `plan`).
WalkMemo::Dir::NamesPlan plan_names(const WalkMemo::Dir& d);

// Directories are listed ahead of the walk on a few threads; the items,
// skips and errors, and their order, are those of a walk on one thread.
// With `memo`, the directories it holds unchanged are not listed; with
// `seen`, what this walk saw is put there.
std::expected<void, WalkError> walk(const std::string& root, const WalkCallbacks& cb, const WalkMemo* memo = nullptr,
                                    WalkMemo* seen = nullptr);

// A thread's heap grows a page at a time, and each growth is a call that
// holds up the page faults of every other thread: a walk's threads, which
// allocate as they go, would make thousands. Heaps made from the first call
// on start a few megabytes large (and keep as much when they shrink).
// For the rest of the process it also fixes where glibc starts to map large
// blocks of their own, so that a process that then reads, compresses and
// diffs many large files maps and unmaps each buffer (a first record of a
// large tree took twice as long): only a command whose work is the walk
// itself (the quick status and diff) calls it.
void grow_heaps_in_large_steps();

// The number of listing threads a walk may start besides its own: -1 (the
// default) one less than the machine's cores, at most 8; 0 lists every
// directory on the walk's thread. Tests set it to compare walks.
void set_walk_threads(int n);

// Starts ahead the threads a walk with a memo stats on, while the memo is
// read: a walk that then finds them waiting starts at once.
void start_walk_threads();

}  // namespace trov::platform
