#pragma once

// Files on Linux: stat without following links, whole-file reads, atomic
// replacement, and directory handles that reach files below a root without
// ever passing through a symbolic link.

#include <cstdint>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_result.h"

namespace trov::platform {

enum class EntryKind { File, Dir, Link, Other };

struct FileStat {
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;
  // Last write, nanoseconds since 1970-01-01 UTC; 0 for a time before it.
  uint64_t mtime_ns = 0;
  // Last change of the entry or its content, as the system set it (no
  // program can set it back).
  uint64_t ctime_ns = 0;
  // A regular file with the owner's execute bit.
  bool exec = false;
  // Device and inode, to tell directories apart.
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// What tells one file's content from another's without reading it, for a
// file only ever replaced by a rename: a new file has another inode or
// change time.
struct FileIdentity {
  uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
  static FileIdentity of(const FileStat& st) { return {st.dev, st.ino, st.size, st.mtime_ns, st.ctime_ns}; }
};

// lstat: the entry itself, links not followed.
SysResult<FileStat> lstat_path(const std::string& path);
// fstat: of a file open as `fd`.
SysResult<FileStat> stat_fd(int fd);
// stat: links followed.
SysResult<FileStat> stat_path(const std::string& path);
// The target text of a symbolic link.
SysResult<std::string> read_link(const std::string& path);
// All bytes of a file (links followed).
SysResult<std::string> read_file(const std::string& path);
// At most the first `n` bytes of a file.
SysResult<std::string> read_file_head(const std::string& path, size_t n);
// Streams a regular file's bytes to the sink in chunks; with `nofollow` a
// link at the path itself is refused (ELOOP). Anything else than a regular
// file is refused without blocking (EISDIR for a directory, else EINVAL).
SysResult<void> read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                                 bool nofollow);
// Creates the directory and its missing parents.
SysResult<void> create_dirs(const std::string& path);

// Temporary files. A file that replaces another is first written under the
// reserved name ".<name>.trov-<pid>-<n>" beside it (the name cut to 200
// bytes), then renamed over it. The scan of a worktree never reports such a
// name; one whose process is gone is left over from an interrupted write.
std::string temp_name(std::string_view name, long pid, unsigned attempt);
bool is_temp_name(std::string_view name);
// A temporary name whose process no longer runs.
bool is_stale_temp(std::string_view name);
// Removes the stale temporary files directly in the directory; errors are
// ignored (another command tries again). The number removed.
size_t remove_stale_temps(const std::string& dir);

// Writes the bytes to a temporary sibling, then renames it over the path.
// With `durable` the file and its directory are synced before it returns.
// `mode` is the new file's permission bits (less the umask).
SysResult<void> write_file_atomic(const std::string& path, std::string_view bytes, bool durable = false,
                                  unsigned mode = 0666);

// write_file_atomic in two steps, for a caller that writes a file while it
// works on and puts it in place later, in an order of its own: `write`
// leaves the bytes in a temporary sibling, `put_in_place` renames it over
// the path. A file never put in place is removed with the value.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;

  static SysResult<StagedFile> write(const std::string& path, std::string_view bytes, bool durable = false,
                                     unsigned mode = 0666);
  // The file's bytes are the pieces one after another.
  static SysResult<StagedFile> write(const std::string& path, std::span<const std::string_view> pieces,
                                     bool durable = false, unsigned mode = 0666);
  SysResult<void> put_in_place();
  bool staged() const { return !tmp_.empty(); }

 private:
  std::string path_, tmp_;
  bool durable_ = false;
};

// Deletes a directory tree without following links inside it.
SysResult<void> remove_tree(const std::string& path);

// The directories a walk down a tree keeps open besides its top; shallower
// ones are opened again from the top when the walk returns to them, so that
// a tree of any depth needs only a few descriptors.
inline constexpr size_t WALK_OPEN_DIRS = 32;

// The canonical absolute form of an existing path.
SysResult<std::string> canonical(const std::string& path);

// An open directory. Names passed to its members are single components;
// none of them follows a symbolic link at the name itself.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens a directory by path (links in the path itself are followed).
  static SysResult<Dir> open(const std::string& path);
  // The directory `name` inside this one. A link at the name is refused
  // (ELOOP or ENOTDIR); with `create` a missing directory is made.
  SysResult<Dir> sub(std::string_view name, bool create) const;
  // The directory reached by the components from this one, each through sub().
  SysResult<Dir> descend(std::span<const std::string_view> names, bool create) const;

  SysResult<FileStat> stat(std::string_view name) const;
  SysResult<FileStat> stat(const char* name) const;  // the same, without a copy of the name
  // A regular file's bytes, the name not followed when a link; anything else
  // is refused without blocking (EISDIR for a directory, else EINVAL).
  SysResult<std::string> read_file(std::string_view name) const;
  SysResult<std::string> read_link(std::string_view name) const;
  // Writes a regular file (never through a link at the name) to a fresh
  // file beside it that is renamed over the name once complete, so the old
  // file stays whole on failure. The permission bits of a file replaced are
  // kept; the execute bits follow `exec` (set where reading is allowed).
  SysResult<void> write_file(std::string_view name, std::string_view bytes, bool exec) const;
  SysResult<void> symlink(std::string_view name, const std::string& target) const;
  SysResult<void> unlink(std::string_view name) const;
  SysResult<void> rmdir(std::string_view name) const;
  // The names of the entries, "." and ".." left out, in the order read.
  SysResult<std::vector<std::string>> list() const;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  friend SysResult<void> remove_tree(const std::string& path);
  explicit Dir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace trov::platform
