/*
 * Wraps the Linux file calls so that failures come back as errno codes in a SysResult, with
 * helpers shared between functions that take a path and Dir members that work relative to an open
 * directory. New content goes to a temporary sibling first and reaches its name by a rename, with
 * a write_step() before each of the two stages. The process id in a temporary name lets
 * remove_stale_temps() later tell leftovers from files still being written. remove_tree() walks
 * with Dir handles, so that no link inside the tree is followed.
 */
#include "platform/fs.h"

#include "platform/discard.h"
#include "platform/fail_point.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace trov::platform {

namespace {

FileStat from_stat(const struct stat& st) {
  FileStat out;
  if (S_ISREG(st.st_mode)) out.kind = EntryKind::File;
  else if (S_ISDIR(st.st_mode)) out.kind = EntryKind::Dir;
  else if (S_ISLNK(st.st_mode)) out.kind = EntryKind::Link;
  else out.kind = EntryKind::Other;
  out.size = static_cast<uint64_t>(st.st_size);
  // A time before 1970 is negative and would wrap to a huge unsigned number, so the field keeps
  // its 0. Otherwise 5 s and 7 ns become 5000000007.
  if (st.st_mtim.tv_sec >= 0) {
    out.mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  }
  if (st.st_ctim.tv_sec >= 0) {
    out.ctime_ns = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_ctim.tv_nsec);
  }
  out.exec = out.kind == EntryKind::File && (st.st_mode & S_IXUSR) != 0;
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  return out;
}

std::unexpected<std::error_code> last_error() { return std::unexpected(errno_code(errno)); }

// Makes the pages of a large buffer about to be written at once, in one
// call: written by a read, each would be a fault of its own, and faults are
// slow while other threads fault too.
void populate(char* at, size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t LARGE = 1 << 20;
  if (n < LARGE) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so only pages wholly inside the buffer are touched.
  // With 4096-byte pages, 0x100000 bytes at 0x1064 give the range 0x2000 to 0x101000. A failure is
  // ignored, since the pages are then made on first write.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + n) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)n;
#endif
}

// Reads from the descriptor's current position to its end and leaves the descriptor open for the
// caller to close. The first size is one byte more than fstat reports, so that the read that finds
// the end needs no growth: for 100 bytes the buffer has 101, the first read can fill 100 and the
// next returns 0. A size of 0 may mean that the file system reports none, so 64 KiB is tried then.
SysResult<std::string> read_fd(int fd) {
  std::string out;
  struct stat st;
  size_t have = 0;
  // Read straight into the string, grown as needed (the size is known for a
  // file, but it may grow while read).
  size_t want = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  for (;;) {
    if (have == out.size()) {
      // The lambda keeps the new bytes uninitialised instead of zeroing them; only the first
      // `have` bytes hold data until the final resize cuts off the rest. A file that grew past its
      // size doubles the buffer, from 101 to 202 bytes for example.
      out.resize_and_overwrite(std::max(want, have * 2), [](char*, size_t n) { return n; });
      populate(out.data() + have, out.size() - have);
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

// Opens a regular file for reading, never blocking: a FIFO, socket or device
// in a worktree would otherwise stall the reader (EINVAL); a directory is
// EISDIR.
SysResult<int> open_regular(int dirfd, const char* name, int flags) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting. The type is checked on the
  // open descriptor rather than by name, so the entry cannot be swapped between check and use.
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return last_error();
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  if (err != 0) {
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  return fd;
}

SysResult<void> write_fd(int fd, std::string_view bytes) {
  size_t done = 0;
  // One write may take only part of the bytes, so the loop goes on from where the last one
  // stopped. Empty input makes no call at all.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

SysResult<std::string> readlink_at(int dirfd, const char* name) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return last_error();
    // readlinkat cuts a long target without an error, so a result that fills the whole buffer may
    // be incomplete. Exactly 256 bytes in the first buffer therefore lead to another try with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

SysResult<FileStat> lstat_path(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return from_stat(st);
}

SysResult<FileStat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  return from_stat(st);
}

SysResult<FileStat> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return from_stat(st);
}

SysResult<std::string> read_link(const std::string& path) { return readlink_at(AT_FDCWD, path.c_str()); }

SysResult<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  auto r = read_fd(fd);
  ::close(fd);
  return r;
}

SysResult<std::string> read_file_head(const std::string& path, size_t n) {
  auto opened = open_regular(AT_FDCWD, path.c_str(), 0);
  if (!opened) return std::unexpected(opened.error());
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::read(*opened, out.data() + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  ::close(*opened);
  out.resize(have);
  return out;
}

SysResult<void> read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                                 bool nofollow) {
  auto opened = open_regular(AT_FDCWD, path.c_str(), nofollow ? O_NOFOLLOW : 0);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  // One uninitialised buffer per thread: scans read many small files.
  constexpr size_t CHUNK = 1 << 17;
  thread_local std::unique_ptr<char[]> buf(new char[CHUNK]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is kept before the close, which may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_code(e));
    }
    if (n == 0) break;
    // The view points into the thread's shared buffer and holds only until the next read. A sink
    // must copy what it wants to keep, and must not call read_file_chunks() on the same thread
    // while it still uses the view.
    sink(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return {};
}

SysResult<void> create_dirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errno_code(ENOTDIR));
  }
  // Make each missing prefix in turn.
  size_t pos = 0;
  // Each round ends the prefix at the next slash: "a/b/c" gives "a", "a/b" and, when no slash is
  // left, the whole path. The search starts one past the last slash, so a leading "/" is not taken
  // as a prefix of its own. EEXIST is accepted because most parents exist already or another
  // process may have just made one.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
  }
  // mkdir also reports EEXIST for a file at the name, so the accepted error above does not prove
  // that a directory is there.
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_code(ENOTDIR));
  return {};
}

// "notes.txt" with process 42 and attempt 0 gives ".notes.txt.trov-42-0". The cut at 200 bytes
// leaves room for the added parts within the usual limit of 255 bytes for a name. temp_pid()
// parses this form, so the two must change together.
std::string temp_name(std::string_view name, long pid, unsigned attempt) {
  return "." + std::string(name.substr(0, 200)) + ".trov-" + std::to_string(pid) + "-" + std::to_string(attempt);
}

namespace {

// The process id of a temporary name, or -1.
long temp_pid(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return -1;
  // The last mark counts, as the original name may contain one itself. In ".notes.txt.trov-42-0"
  // it is at 10, the rest is "42-0" and the result is 42. A mark at 0 means that no name comes
  // before it, and such an entry is not taken for a temporary.
  size_t mark = name.rfind(".trov-");
  if (mark == std::string_view::npos || mark == 0) return -1;
  std::string_view rest = name.substr(mark + 6);
  size_t dash = rest.find('-');
  // Both numbers must be there, and the first has at most ten digits, which keeps std::stol from
  // overflowing a 64-bit long.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size() || dash > 10) return -1;
  auto digits = [](std::string_view d) {
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return -1;
  return std::stol(std::string(rest.substr(0, dash)));
}

SysResult<void> sync_dir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // Some file systems cannot sync a directory and answer EINVAL; that is not counted as a failure.
  if (rc != 0 && e != EINVAL) return std::unexpected(errno_code(e));
  return {};
}

}  // namespace

bool is_temp_name(std::string_view name) { return temp_pid(name) >= 0; }

bool is_stale_temp(std::string_view name) {
  long pid = temp_pid(name);
  if (pid < 0 || pid == static_cast<long>(::getpid())) return false;
  // Decided before the call below, because kill() with process id 0 addresses the caller's own
  // process group.
  if (pid == 0) return true;
  // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH means that it is
  // gone; EPERM comes from a live process of another user, whose file must stay.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

size_t remove_stale_temps(const std::string& dir) {
  auto d = Dir::open(dir);
  if (!d) return 0;
  auto names = d->list();
  if (!names) return 0;
  size_t removed = 0;
  for (const auto& n : *names) {
    if (!is_stale_temp(n)) continue;
    auto st = d->stat(n);
    // The name alone is no proof of a temporary file: a directory that happens to match the
    // pattern is left alone.
    if (!st || st->kind == EntryKind::Dir) continue;
    if (d->unlink(n)) ++removed;
  }
  return removed;
}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

// A moved-from string need not be empty, so the exchange clears the source's tmp_ explicitly.
// Otherwise its destructor could delete the file that now belongs to this value.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::exchange(o.tmp_, {})), durable_(o.durable_) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    path_ = std::move(o.path_);
    tmp_ = std::exchange(o.tmp_, {});
    durable_ = o.durable_;
  }
  return *this;
}

SysResult<StagedFile> StagedFile::write(const std::string& path, std::string_view bytes, bool durable, unsigned mode) {
  const std::string_view pieces[] = {bytes};
  return write(path, pieces, durable, mode);
}

SysResult<StagedFile> StagedFile::write(const std::string& path, std::span<const std::string_view> pieces,
                                        bool durable, unsigned mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto f = write_step()) return std::unexpected(f);
  std::string tmp;
  int fd = -1;
  // O_EXCL never opens an existing file, so a name already in use leads to the next number.
  // Attempts 0 to 101 are tried before EEXIST is returned; other errors end the loop at once.
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    tmp = dir + temp_name(name, static_cast<long>(::getpid()), attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return last_error();
  }
  SysResult<void> w;
  size_t size = 0;
  for (std::string_view piece : pieces) {
    if (!w) break;
    w = write_fd(fd, piece);
    size += piece.size();
  }
  // The bytes are synced before put_in_place() can rename the file, so that after a crash the
  // final name does not point to content that never reached the disk.
  if (w && durable && ::fsync(fd) != 0) w = last_error();
  // A large file's write-back is started at once: renaming a file over an
  // older one starts it anyway (ext4 does, so that a crash does not leave
  // the name with no bytes), and there it holds up the rename while it does.
  if (w && !durable && size >= (1u << 20)) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // A close can report a write error that was delayed until then, so it counts too, unless an
  // earlier error is already held.
  if (::close(fd) != 0 && w) w = last_error();
  if (!w) {
    ::unlink(tmp.c_str());
    return std::unexpected(w.error());
  }
  StagedFile out;
  out.path_ = path;
  out.tmp_ = std::move(tmp);
  out.durable_ = durable;
  return out;
}

namespace {

// A large file about to be replaced, held mapped in a process that ends
// with its command: its last reference then goes with the process's memory
// (given back after the process has ended, platform/exit_aside.h), and with
// it the freeing of its cached pages and of its blocks, which the rename
// over it would otherwise do while the command waits.
void hold_replaced(const std::string& path) {
  constexpr off_t LARGE = 1 << 20;
  if (!process_ends_with_command()) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < LARGE) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  // Checked again on the descriptor, since another file may have taken the name after the lstat.
  // The mapping keeps the file referenced after the close below, and one byte is enough for that.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= LARGE)
    (void)::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0);  // never unmapped
  ::close(fd);
}

}  // namespace

// Can succeed once only: tmp_ is cleared on success and on failure, so a second call returns
// EINVAL and the destructor has nothing to remove. On failure before or in the rename, the
// temporary file is deleted and the old file keeps its name. An error from sync_dir() comes after
// the rename, when the new file is already in place.
SysResult<void> StagedFile::put_in_place() {
  if (tmp_.empty()) return std::unexpected(errno_code(EINVAL));
  SysResult<void> w;
  if (auto f = write_step()) w = std::unexpected(f);
  // Must come before the rename, while the path still names the old file.
  if (w) hold_replaced(path_);
  if (w && ::rename(tmp_.c_str(), path_.c_str()) != 0) w = last_error();
  if (!w) {
    ::unlink(tmp_.c_str());
    tmp_.clear();
    return w;
  }
  tmp_.clear();
  if (durable_) {
    size_t slash = path_.rfind('/');
    return sync_dir(slash == std::string::npos ? std::string() : path_.substr(0, slash + 1));
  }
  return {};
}

SysResult<void> write_file_atomic(const std::string& path, std::string_view bytes, bool durable, unsigned mode) {
  auto staged = StagedFile::write(path, bytes, durable, mode);
  if (!staged) return std::unexpected(staged.error());
  return staged->put_in_place();
}

SysResult<void> remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  // A link given as the path itself is removed as a link, and its target is untouched.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
  // Depth first with an explicit stack. Each frame lists its directory's
  // names up front; only the deepest frames keep their directory open, the
  // others are opened again from the top when the walk returns to them, so
  // a tree of any depth is removed within a few descriptors.
  struct Frame {
    Dir dir;
    std::string name;  // in the parent
    std::vector<std::string> names;
    size_t next = 0;
    // Taken from the entry's stat on the way down, and compared on the way up before ".." is
    // accepted as this directory.
    dev_t dev = 0;  // the directory's identity
    ino_t ino = 0;
  };
  std::vector<Frame> stack;
  {
    int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) return last_error();
    Frame f;
    f.dir = Dir(top);
    auto names = f.dir.list();
    if (!names) return std::unexpected(names.error());
    f.names = std::move(*names);
    stack.push_back(std::move(f));
  }
  // Opens the directory of frame i again by the names of frames 1 to i, starting at frame 0, which
  // is not closed while the walk runs. Each component goes through sub(), so a link put in place
  // of a directory meanwhile is refused.
  auto reopen = [&](size_t i) -> SysResult<void> {
    if (stack[i].dir.is_open()) return {};
    std::vector<std::string_view> names;
    for (size_t k = 1; k <= i; ++k) names.push_back(stack[k].name);
    auto d = stack[0].dir.descend(names, false);
    if (!d) return std::unexpected(d.error());
    stack[i].dir = std::move(*d);
    return {};
  };
  std::error_code failure;
  // Keeps the first error only. The walk goes on after it, so as much of the tree as possible is
  // removed before the error is returned.
  auto note = [&](std::error_code e) {
    if (!failure) failure = e;
  };
  while (!stack.empty()) {
    if (auto r = reopen(stack.size() - 1); !r) {
      note(r.error());
      stack.pop_back();
      continue;
    }
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      // The frame is moved out before the pop, which would destroy it: its name is needed to
      // remove the directory from the parent, and its handle to find the way up.
      Frame done = std::move(f);
      stack.pop_back();
      if (stack.empty()) break;
      Frame& up = stack.back();
      if (!up.dir.is_open()) {
        // The way back up is the parent of the finished directory, when it
        // is still the directory the walk came down through.
        if (auto p = done.dir.sub("..", false)) {
          // The finished directory may have been moved elsewhere during the walk, and its ".."
          // would then lead out of the tree. On a mismatch the parent stays closed and reopen()
          // looks for it by name.
          struct stat ps;
          if (::fstat(p->fd(), &ps) == 0 && ps.st_dev == up.dev && ps.st_ino == up.ino) up.dir = std::move(*p);
        }
      }
      if (auto r = reopen(stack.size() - 1); !r) note(r.error());
      else if (auto u = up.dir.rmdir(done.name); !u) note(u.error());
      continue;
    }
    const std::string& n = f.names[f.next++];
    struct stat cs;
    if (::fstatat(f.dir.fd(), n.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already what the walk wants, so it is no
      // error.
      if (errno != ENOENT) note(errno_code(errno));
      continue;
    }
    if (!S_ISDIR(cs.st_mode)) {
      if (auto u = f.dir.unlink(n); !u && u.error() != std::errc::no_such_file_or_directory) note(u.error());
      continue;
    }
    auto sub = f.dir.sub(n, false);
    if (!sub) {
      note(sub.error());
      continue;
    }
    auto names = sub->list();
    if (!names) {
      note(names.error());
      continue;
    }
    Frame child;
    child.dir = std::move(*sub);
    child.name = n;
    child.names = std::move(*names);
    child.dev = cs.st_dev;
    child.ino = cs.st_ino;
    stack.push_back(std::move(child));  // f is not used after this
    // The top stays open: the others are opened again from it.
    if (stack.size() > WALK_OPEN_DIRS + 1) stack[stack.size() - 1 - WALK_OPEN_DIRS].dir = Dir();
  }
  // After a failure something may still be inside, so the top directory is not tried and the first
  // error is returned.
  if (failure) return std::unexpected(failure);
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

SysResult<std::string> canonical(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence the release through
  // std::free.
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  if (!p) return last_error();
  return std::string(p.get());
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

SysResult<Dir> Dir::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return Dir(fd);
}

SysResult<Dir> Dir::sub(std::string_view name, bool create) const {
  std::string n(name);
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means that someone else made the entry after the first open. The second open then
    // decides, and still refuses a link or a file.
    if (::mkdirat(fd_, n.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return last_error();
  return Dir(fd);
}

SysResult<Dir> Dir::descend(std::span<const std::string_view> names, bool create) const {
  // The walk starts from a duplicate, so the result owns a descriptor of its own even when there
  // are no names, and this handle stays open. Each assignment to `cur` closes the directory before
  // it.
  int start = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (start < 0) return last_error();
  Dir cur(start);
  for (std::string_view n : names) {
    auto next = cur.sub(n, create);
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
  }
  return cur;
}

SysResult<FileStat> Dir::stat(std::string_view name) const { return stat(std::string(name).c_str()); }

SysResult<FileStat> Dir::stat(const char* name) const {
  struct stat st;
  if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return from_stat(st);
}

SysResult<std::string> Dir::read_file(std::string_view name) const {
  std::string n(name);
  auto opened = open_regular(fd_, n.c_str(), O_NOFOLLOW);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  auto r = read_fd(fd);
  ::close(fd);
  return r;
}

SysResult<std::string> Dir::read_link(std::string_view name) const {
  std::string n(name);
  return readlink_at(fd_, n.c_str());
}

SysResult<void> Dir::write_file(std::string_view name, std::string_view bytes, bool exec) const {
  std::string n(name);
  // The new bytes go to a fresh file beside the target, renamed over it once
  // complete: a failure or a crash midway leaves the old file whole. The
  // file keeps the permission bits of the one it replaces.
  struct stat old;
  bool replacing = false;
  if (::fstatat(fd_, n.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return std::unexpected(errno_code(EISDIR));
    // Only a regular file passes on its permission bits. A link or another special entry at the
    // name is replaced by a file with fresh ones.
    replacing = S_ISREG(old.st_mode);
  }
  if (auto f = write_step()) return std::unexpected(f);
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    tmp = temp_name(n, static_cast<long>(::getpid()), attempt);
    fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return last_error();
  }
  auto w = write_fd(fd, bytes);
  if (w) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      w = last_error();
    } else {
      // The bits the file really got, which are 0666 less the umask, so fchmod is called only when
      // something differs.
      mode_t now = st.st_mode & 07777;
      mode_t mode = replacing ? (old.st_mode & 07777) : now;
      // Each read bit shifted by two is the execute bit of the same class: 0644 becomes 0755 and
      // 0600 becomes 0700. Without `exec` all three execute bits go, so 0755 becomes 0644.
      mode = exec ? (mode | ((mode & 0444) >> 2)) : (mode & ~static_cast<mode_t>(0111));
      if (mode != now && ::fchmod(fd, mode) != 0) w = last_error();
    }
  }
  if (::close(fd) != 0 && w) w = last_error();
  if (w) {
    // A second step, apart from the one before the temporary file, lets a crash test stop between
    // the complete write and the rename.
    if (auto f = write_step()) w = std::unexpected(f);
  }
  if (w && ::renameat(fd_, tmp.c_str(), fd_, n.c_str()) != 0) w = last_error();
  if (!w) ::unlinkat(fd_, tmp.c_str(), 0);
  return w;
}

SysResult<void> Dir::symlink(std::string_view name, const std::string& target) const {
  if (auto f = write_step()) return std::unexpected(f);
  std::string n(name);
  // Unlike write_file() this replaces nothing: an entry already at the name gives EEXIST.
  if (::symlinkat(target.c_str(), fd_, n.c_str()) != 0) return last_error();
  return {};
}

SysResult<void> Dir::unlink(std::string_view name) const {
  if (auto f = write_step()) return std::unexpected(f);
  std::string n(name);
  // Without AT_REMOVEDIR a directory is refused, and a link is removed itself rather than its
  // target.
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return last_error();
  return {};
}

SysResult<std::vector<std::string>> Dir::list() const {
  // fdopendir takes over the descriptor and closedir closes it, so a new one is opened for "." and
  // fd_ stays usable. It also has its own read position, so each call lists from the start.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_code(e));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return std::unexpected(errno_code(e));
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

SysResult<void> Dir::rmdir(std::string_view name) const {
  std::string n(name);
  // Removes an empty directory only, so callers must have removed its entries first.
  if (::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

}  // namespace trov::platform
