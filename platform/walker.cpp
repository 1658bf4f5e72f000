#include "platform/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/utf8.h"
#include "platform/ignore.h"

namespace trov::platform {

std::string WalkError::display() const { return path + ": " + code.message(); }

namespace {

// One name of a directory, stat'ed when the directory is entered (names the
// walk leaves out before looking at them are not).
struct Entry {
  std::string name;
  enum class Mark : uint8_t { Stat, Reserved, BadName, Failed } mark = Mark::Stat;
  std::error_code error;  // of a Failed stat
  FileStat stat;
  // Whether the ignore files leave the entry out, and whether a directory
  // holds a worktree, when a listing thread found out already (-1: not yet).
  int8_t ignore = -1;
  int8_t nested = -1;
  bool dir() const { return mark == Mark::Stat && stat.kind == EntryKind::Dir; }
};

// The order in which a directory's entries are visited: by name, a
// directory's name read with a '/' after it. Visited depth first in this
// order, a tree gives its paths in byte order, the order of the file maps.
bool visit_before(const Entry& a, const Entry& b) {
  const size_t la = a.name.size(), lb = b.name.size();
  int r = std::memcmp(a.name.data(), b.name.data(), std::min(la, lb));
  if (r != 0) return r < 0;
  if (la == lb) return !a.dir() && b.dir();
  if (la < lb) return !a.dir() || '/' < static_cast<unsigned char>(b.name[la]);
  return b.dir() && static_cast<unsigned char>(a.name[lb]) < '/';
}

// The ignore files of one directory on the way down.
struct Level {
  std::string rel;  // "" for the root, else "a/b"
  std::shared_ptr<const IgnoreFile> gitignore;
  std::shared_ptr<const IgnoreFile> ignorepaths;
};

struct Frame {
  Dir dir;
  std::string rel;  // "" for the root, else "a/b"
  std::shared_ptr<const IgnoreFile> gitignore;
  std::shared_ptr<const IgnoreFile> ignorepaths;
  std::vector<Entry> entries;
  size_t next = 0;
  uint64_t dev = 0;  // the directory's identity
  uint64_t ino = 0;
};

std::shared_ptr<const IgnoreFile> load_ignore(const Dir& d, const char* name) {
  auto text = d.read_file(name);
  if (!text) return nullptr;
  IgnoreFile f = IgnoreFile::parse(*text);
  if (f.empty()) return nullptr;
  return std::make_shared<const IgnoreFile>(std::move(f));
}

std::string join(const std::string& dir_rel, std::string_view name) {
  if (dir_rel.empty()) return std::string(name);
  std::string out;
  out.reserve(dir_rel.size() + 1 + name.size());
  out.append(dir_rel).push_back('/');
  out.append(name);
  return out;
}

// The path relative to a directory's.
std::string_view rel_to(const std::string& path, const std::string& dir_rel) {
  if (dir_rel.empty()) return path;
  return std::string_view(path).substr(dir_rel.size() + 1);
}

// The decision of the ignore files of the directories from the root down
// (Frames or Levels) on a path below the last of them.
template <class Dirs>
bool ignored(const Dirs& stack, const std::string& rel, bool is_dir) {
  for (size_t i = stack.size(); i-- > 0;) {
    if (!stack[i].ignorepaths) continue;
    if (auto d = stack[i].ignorepaths->decide(rel_to(rel, stack[i].rel), is_dir)) return *d;
  }
  for (size_t i = stack.size(); i-- > 0;) {
    if (!stack[i].gitignore) continue;
    if (auto d = stack[i].gitignore->decide(rel_to(rel, stack[i].rel), is_dir)) return *d;
  }
  return false;
}

bool holds_worktree(const Dir& parent, const std::string& name) {
  std::string p = name + "/.trov/worktree.json";
  struct stat st;
  return ::fstatat(parent.fd(), p.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

// The entries of an open directory, in visiting order. Names that vanish
// between the listing and their stat are dropped.
SysResult<std::vector<Entry>> list_entries(const Dir& d) {
  auto names = d.list();
  if (!names) return std::unexpected(names.error());
  std::vector<Entry> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    Entry e;
    e.name = std::move(name);
    if (e.name == ".git" || e.name == ".trov") {
      e.mark = Entry::Mark::Reserved;
    } else if (e.name.find('\\') != std::string::npos || !is_utf8(e.name)) {
      e.mark = Entry::Mark::BadName;
    } else if (auto st = d.stat(e.name)) {
      e.stat = *st;
    } else if (st.error() == std::errc::no_such_file_or_directory) {
      continue;  // gone since the listing
    } else {
      e.mark = Entry::Mark::Failed;
      e.error = st.error();
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), visit_before);
  return out;
}

// Lists directories ahead of the walk on a few threads: when the walk enters
// a directory, its subdirectories that are not ignored are queued, the first
// one on top, so that the listing (the stat of every entry, most of a walk's
// time) is mostly ready when the walk gets there. A listing is used only for
// the directory it was made of (same device and inode as the one the walk
// opened itself); anything else, a failure included, and the walk lists the
// directory itself as it always did. So results and their order do not
// depend on the threads.
//
// The thread also reads the directory's ignore files and decides for each
// entry whether they, with those of the directories above it (the walk's
// stack when it queued the directory, the same stack the walk has when it
// gets there), leave it out: the matching, the other half of a walk's work,
// is then spread over the threads too. The walk takes those ignore files
// with the listing, so that each decision is the one it would make itself.
class Prefetch {
 public:
  explicit Prefetch(std::string root) : root_(std::move(root)) {
    unsigned n = std::thread::hardware_concurrency();
    n = n > 1 ? std::min(n - 1, 8u) : 0;
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Prefetch() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  struct Listing {
    std::vector<Entry> entries;
    std::shared_ptr<const IgnoreFile> gitignore, ignorepaths;
  };

  // Queues the directories (paths relative to the root; each a child of the
  // last of `above`), the first taken first.
  void ahead(std::vector<std::string> rels, std::shared_ptr<const std::vector<Level>> above) {
    if (threads_.empty() || rels.empty()) return;
    bool wake = false;
    {
      std::lock_guard g(m_);
      size_t added = 0;
      for (auto it = rels.rbegin(); it != rels.rend(); ++it) {
        auto [job, fresh] = jobs_.try_emplace(*it);
        if (!fresh) continue;
        job->second.above = above;
        todo_.push_back(job->first);
        ++added;
      }
      wake = added > 0 && idle_ > 0;
    }
    // One idle thread is woken, and it wakes the next while work is left:
    // the walk itself spends no more than one wake-up on a directory.
    if (wake) wake_.notify_one();
  }

  // The listing made ahead of the directory at rel, when it is the one with
  // this identity; none when it was not made (the job is then dropped).
  std::optional<Listing> take(const std::string& rel, uint64_t dev, uint64_t ino) {
    std::unique_lock lock(m_);
    auto it = jobs_.find(rel);
    if (it == jobs_.end()) return std::nullopt;
    if (it->second.state == Job::Queued) {
      jobs_.erase(it);  // its entry in todo_ is skipped when popped
      return std::nullopt;
    }
    waited_ = &it->first;
    done_.wait(lock, [&] { return it->second.state == Job::Done; });
    waited_ = nullptr;
    Job job = std::move(it->second);
    jobs_.erase(it);
    if (!job.entries || job.dev != dev || job.ino != ino) return std::nullopt;
    return Listing{std::move(*job.entries), std::move(job.gitignore), std::move(job.ignorepaths)};
  }

 private:
  struct Job {
    enum State { Queued, Running, Done } state = Queued;
    std::optional<std::vector<Entry>> entries;
    uint64_t dev = 0, ino = 0;
    std::shared_ptr<const std::vector<Level>> above;
    std::shared_ptr<const IgnoreFile> gitignore, ignorepaths;
  };

  // Reads the directory's ignore files and decides its entries, and which
  // of its directories hold a worktree.
  static void decide(const Dir& d, const std::string& rel, Job& job) {
    job.gitignore = load_ignore(d, ".gitignore");
    job.ignorepaths = load_ignore(d, ".ignorepaths");
    if (!job.above) return;
    std::vector<Level> levels = *job.above;
    levels.push_back(Level{rel, job.gitignore, job.ignorepaths});
    bool any = false;
    for (const Level& l : levels) any = any || l.gitignore || l.ignorepaths;
    for (Entry& e : *job.entries) {
      if (e.mark != Entry::Mark::Stat) continue;
      e.ignore = any && ignored(levels, join(rel, e.name), e.dir()) ? 1 : 0;
      if (e.dir()) e.nested = holds_worktree(d, e.name) ? 1 : 0;
    }
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      if (!stop_ && todo_.empty()) {
        ++idle_;
        wake_.wait(lock, [&] { return stop_ || !todo_.empty(); });
        --idle_;
      }
      if (stop_) return;
      std::string rel = std::move(todo_.back());
      todo_.pop_back();
      if (!todo_.empty() && idle_ > 0) wake_.notify_one();
      auto it = jobs_.find(rel);
      if (it == jobs_.end() || it->second.state != Job::Queued) continue;
      it->second.state = Job::Running;
      std::shared_ptr<const std::vector<Level>> above = it->second.above;
      lock.unlock();
      Job made;
      made.state = Job::Done;
      made.above = std::move(above);
      if (auto d = Dir::open(root_ + "/" + rel)) {
        struct stat st;
        if (::fstat(d->fd(), &st) == 0) {
          made.dev = static_cast<uint64_t>(st.st_dev);
          made.ino = static_cast<uint64_t>(st.st_ino);
          if (auto entries = list_entries(*d)) {
            made.entries = std::move(*entries);
            decide(*d, rel, made);
          }
        }
      }
      lock.lock();
      it = jobs_.find(rel);  // only take() erases a running job's entry, and it waits
      if (it != jobs_.end()) {
        it->second = std::move(made);
        if (waited_ == &it->first) done_.notify_one();  // the walk waits for this one
      }
    }
  }

  std::string root_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  std::map<std::string, Job, std::less<>> jobs_;
  std::vector<std::string> todo_;
  const std::string* waited_ = nullptr;  // the job take() waits for
  unsigned idle_ = 0;                     // threads waiting for work
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

std::expected<void, WalkError> walk(const std::string& root, const WalkCallbacks& cb) {
  auto fail = [&](const std::string& rel, std::error_code code) {
    return std::unexpected(WalkError{rel.empty() ? root : root + "/" + rel, code});
  };
  auto skip = [&](std::string rel, SkipReason why, bool dir) {
    if (cb.skip) cb.skip(WalkSkip{std::move(rel), why, dir});
  };
  std::vector<Frame> stack;
  {
    auto d = Dir::open(root);
    if (!d) return fail("", d.error());
    Frame f;
    f.dir = std::move(*d);
    auto entries = list_entries(f.dir);
    if (!entries) return fail("", entries.error());
    f.entries = std::move(*entries);
    f.gitignore = load_ignore(f.dir, ".gitignore");
    f.ignorepaths = load_ignore(f.dir, ".ignorepaths");
    stack.push_back(std::move(f));
  }
  Prefetch prefetch(root);
  // Whether the ignore files leave out an entry of the newest frame.
  auto leaves_out = [&](const Entry& e, const std::string& rel) {
    if (e.ignore >= 0) return e.ignore == 1;
    return ignored(stack, rel, e.dir());
  };
  // The subdirectories of the newest frame that the walk will enter.
  auto list_ahead = [&] {
    const Frame& top = stack.back();
    std::vector<std::string> rels;
    for (const Entry& e : top.entries) {
      if (!e.dir()) continue;
      std::string rel = join(top.rel, e.name);
      if (!leaves_out(e, rel)) rels.push_back(std::move(rel));
    }
    if (rels.empty()) return;
    auto above = std::make_shared<std::vector<Level>>();
    above->reserve(stack.size());
    for (const Frame& f : stack) above->push_back(Level{f.rel, f.gitignore, f.ignorepaths});
    prefetch.ahead(std::move(rels), std::move(above));
  };
  list_ahead();
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      Frame done = std::move(f);
      stack.pop_back();
      if (!stack.empty() && !stack.back().dir.is_open()) {
        // The way back up is the parent of the finished directory, when it
        // is still the directory the walk came down through.
        if (auto up = done.dir.sub("..", false)) {
          struct stat ps;
          if (::fstat(up->fd(), &ps) == 0 && static_cast<uint64_t>(ps.st_dev) == stack.back().dev &&
              static_cast<uint64_t>(ps.st_ino) == stack.back().ino) {
            stack.back().dir = std::move(*up);
          }
        }
      }
      continue;
    }
    if (!f.dir.is_open()) {
      // Closed while the walk was deeper: opened again from the root.
      std::vector<std::string_view> names;
      for (size_t k = 1; k < stack.size(); ++k) {
        std::string_view rel = stack[k].rel;
        size_t slash = rel.rfind('/');
        names.push_back(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
      }
      auto d = stack[0].dir.descend(names, false);
      if (!d) return fail(f.rel, d.error());
      f.dir = std::move(*d);
    }
    const Entry& entry = f.entries[f.next++];
    const std::string& name = entry.name;
    std::string rel = join(f.rel, name);
    switch (entry.mark) {
      case Entry::Mark::Reserved:
        skip(std::move(rel), SkipReason::Reserved, false);
        continue;
      case Entry::Mark::BadName:
        skip(std::move(rel), SkipReason::BadName, false);
        continue;
      case Entry::Mark::Failed:
        return fail(rel, entry.error);
      case Entry::Mark::Stat:
        break;
    }
    const FileStat* st = &entry.stat;
    if (st->kind != EntryKind::Dir && is_temp_name(name)) {
      skip(std::move(rel), SkipReason::Temporary, false);
      continue;
    }
    if (st->kind == EntryKind::Dir) {
      if (entry.nested >= 0 ? entry.nested == 1 : holds_worktree(f.dir, name)) {
        skip(std::move(rel), SkipReason::NestedWorktree, true);
        continue;
      }
      if (leaves_out(entry, rel)) {
        skip(std::move(rel), SkipReason::Ignored, true);
        continue;
      }
      auto sub = f.dir.sub(name, false);
      if (!sub) {
        if (sub.error() == std::errc::no_such_file_or_directory) continue;
        return fail(rel, sub.error());
      }
      Frame child;
      child.dir = std::move(*sub);
      struct stat opened;
      std::optional<Prefetch::Listing> ready;
      if (::fstat(child.dir.fd(), &opened) == 0)
        ready = prefetch.take(rel, static_cast<uint64_t>(opened.st_dev), static_cast<uint64_t>(opened.st_ino));
      if (ready) {
        child.entries = std::move(ready->entries);
        child.gitignore = std::move(ready->gitignore);
        child.ignorepaths = std::move(ready->ignorepaths);
      } else {
        auto entries = list_entries(child.dir);
        if (!entries) return fail(rel, entries.error());
        child.entries = std::move(*entries);
        child.gitignore = load_ignore(child.dir, ".gitignore");
        child.ignorepaths = load_ignore(child.dir, ".ignorepaths");
      }
      child.rel = std::move(rel);
      child.dev = st->dev;
      child.ino = st->ino;
      stack.push_back(std::move(child));  // f is not used after this
      list_ahead();
      // The root stays open: the others are opened again from it.
      if (stack.size() > WALK_OPEN_DIRS + 1) stack[stack.size() - 1 - WALK_OPEN_DIRS].dir = Dir();
      continue;
    }
    if (leaves_out(entry, rel)) {
      skip(std::move(rel), SkipReason::Ignored, false);
      continue;
    }
    if (st->kind == EntryKind::Other) {
      skip(std::move(rel), SkipReason::Special, false);
      continue;
    }
    cb.item(WalkItem{std::move(rel), *st});
  }
  return {};
}

}  // namespace trov::platform
