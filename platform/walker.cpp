#include "platform/walker.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"
#include "platform/ignore.h"
#include "platform/parallel.h"

namespace trov::platform {

std::string WalkError::display() const { return path + ": " + code.message(); }

void WalkMemo::keep_names(Dir& d, std::vector<Name> names) {
  size_t total = 0;
  for (const Name& n : names) total += n.name.size();
  auto text = std::make_shared<std::string>();
  text->reserve(total);
  for (const Name& n : names) text->append(n.name);
  size_t at = 0;
  for (Name& n : names) {
    const size_t len = n.name.size();
    n.name = std::string_view(*text).substr(at, len);
    at += len;
  }
  texts.push_back(std::move(text));
  d.names = std::move(names);
  d.plan.reset();
}

namespace {

std::atomic<int> walk_threads{-1};

// One name of a directory, stat'ed when the directory is listed (names the
// walk leaves out before looking at them are not).
struct Entry {
  std::string name;
  enum class Mark : uint8_t { Stat, Reserved, BadName, Failed } mark = Mark::Stat;
  std::error_code error;  // of a Failed stat
  FileStat stat;
  // Whether the ignore files leave the entry out (Stat entries), and whether
  // a directory holds a worktree.
  bool ignore = false;
  bool nested = false;
  // The path relative to the root, when the listing made it already.
  std::string rel;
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

// The directories from the root down to one that hold ignore files, the
// deepest last.
using Levels = std::shared_ptr<const std::vector<Level>>;

// A directory's entries in visiting order, each decided against the ignore
// files of the directory and of those above it.
struct Listing {
  std::vector<Entry> entries;
  Levels levels;  // the levels above with this directory's own
};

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
// on a path below the last of them.
bool ignored(const std::vector<Level>& stack, const std::string& rel, bool is_dir) {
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

bool holds_worktree(const Dir& parent, std::string_view name) {
  std::string p(name);
  p += "/.trov/worktree.json";
  struct stat st;
  return ::fstatat(parent.fd(), p.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

// An ignore file of the directory, when the listing holds one by that name.
std::shared_ptr<const IgnoreFile> load_ignore(const Dir& d, const std::vector<Entry>& entries, const char* name) {
  bool listed = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.mark == Entry::Mark::Stat && e.stat.kind == EntryKind::File && e.name == name;
  });
  if (!listed) return nullptr;
  auto text = d.read_file(name);
  if (!text) return nullptr;
  IgnoreFile f = IgnoreFile::parse(*text);
  if (f.empty()) return nullptr;
  return std::make_shared<const IgnoreFile>(std::move(f));
}

// Lists an open directory: its entries stat'ed (names that vanish between
// the listing and their stat are dropped) and sorted, its ignore files read,
// and each entry decided.
SysResult<Listing> make_listing(const Dir& d, const std::string& rel, const Levels& above) {
  auto names = d.list();
  if (!names) return std::unexpected(names.error());
  Listing out;
  out.entries.reserve(names->size());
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
    out.entries.push_back(std::move(e));
  }
  std::sort(out.entries.begin(), out.entries.end(), visit_before);
  auto gitignore = load_ignore(d, out.entries, ".gitignore");
  auto ignorepaths = load_ignore(d, out.entries, ".ignorepaths");
  if (gitignore || ignorepaths) {
    auto levels = std::make_shared<std::vector<Level>>(*above);
    levels->push_back(Level{rel, std::move(gitignore), std::move(ignorepaths)});
    out.levels = std::move(levels);
  } else {
    out.levels = above;
  }
  const std::vector<Level>& levels = *out.levels;
  for (Entry& e : out.entries) {
    if (e.mark != Entry::Mark::Stat) continue;
    e.ignore = !levels.empty() && ignored(levels, join(rel, e.name), e.dir());
    if (e.dir()) e.nested = holds_worktree(d, e.name);
  }
  return out;
}

// Lists directories ahead of the walk on a few threads. A thread that lists
// a directory queues those of its subdirectories the walk will enter (not
// ignored, no worktree inside), so the listings go down the whole tree in
// parallel; the queued directory first in visiting order is taken first.
// A thread opens a directory by its path and uses it only when it is the one
// its parent's listing saw under that name (same device and inode, and a
// directory has one parent): a folder swapped for a link is never followed.
// Anything else, a failure included, and the walk lists the directory itself
// from its parent, dropping what was queued below it. The walk takes the
// listings in its own order, so results and their order do not depend on
// the threads. While a thread makes the listing the walk needs next, the walk
// lists what is queued as a thread would; a directory it reaches before any
// thread started on it, it lists the same way.
//
// Bounded: each thread holds a directory or two open while it lists, and
// the threads wait while listings of more than AHEAD entries are made but
// not yet taken; the walk then lists the directories it reaches itself.
class Prefetch {
 public:
  static constexpr size_t AHEAD = 50000;

  Prefetch(std::string root, unsigned threads) : root_(std::move(root)), max_threads_(threads) {}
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

  struct Ready {
    Listing listing;
    uint64_t id;
  };

  // An id for a listing the walk made itself.
  uint64_t fresh_id() { return next_id_.fetch_add(1); }

  // Directories the walk takes from elsewhere (unchanged since the last
  // walk) are not listed ahead; set before the first queue_children.
  void set_served(std::function<bool(const std::string& rel, const Entry&)> served) { served_ = std::move(served); }

  // Drops what was queued for the directory at rel, which the walk took
  // from elsewhere, and everything below it.
  void discard(const std::string& rel) {
    if (max_threads_ == 0) return;
    std::lock_guard g(m_);
    drop(rel + "/");
  }

  // Queues the subdirectories of the directory at rel that the walk will
  // enter, from its listing with this id.
  void queue_children(const std::string& rel, const Listing& l, uint64_t id) {
    if (max_threads_ == 0) return;
    auto jobs = children(rel, l, id);
    if (jobs.empty()) return;
    std::lock_guard g(m_);
    add(std::move(jobs));
  }

  // The listing of the directory at rel made from the entry (device dev,
  // inode ino) of its parent's listing with id `parent`; none when there is
  // none to use, and then nothing is queued below rel any longer.
  std::optional<Ready> take(const std::string& rel, uint64_t parent, uint64_t dev, uint64_t ino) {
    std::string key = rel + "/";
    std::unique_lock lock(m_);
    auto it = jobs_.find(std::string_view(key));
    if (it == jobs_.end()) return std::nullopt;
    std::shared_ptr<Job> job = it->second;
    if (job->parent != parent || job->dev != dev || job->ino != ino) {
      drop(key);
      return std::nullopt;
    }
    if (job->state == Job::Queued) {
      // Not started: listed here, as a thread would.
      queued_.erase(job.get());
      job->state = Job::Running;
      lock.unlock();
      std::optional<Listing> made = run(*job);
      std::vector<std::shared_ptr<Job>> below;
      if (made) below = children(rel, *made, job->id);
      lock.lock();
      jobs_.erase(std::string_view(key));
      if (!made) return std::nullopt;
      add(std::move(below));
      return Ready{std::move(*made), job->id};
    }
    // While a thread lists it, the walk lists what is queued next itself.
    while (job->state == Job::Running && can_run()) run_next(lock);
    if (job->state == Job::Running) {
      waited_ = job.get();
      done_.wait(lock, [&] { return job->state == Job::Done; });
      waited_ = nullptr;
    }
    if (!job->made) {
      drop(key);
      return std::nullopt;
    }
    const size_t was = pending_;
    pending_ -= job->made->entries.size();
    jobs_.erase(std::string_view(key));
    if (was >= AHEAD && pending_ < AHEAD) dispatch();
    return Ready{std::move(*job->made), job->id};
  }

 private:
  struct Job {
    std::string key;  // the path relative to the root with a "/" after it
    uint64_t id = 0;
    uint64_t parent = 0;       // the listing it was queued from
    uint64_t dev = 0, ino = 0;  // of the directory that listing saw
    Levels above;
    enum State { Queued, Running, Done } state = Queued;
    bool dropped = false;
    std::optional<Listing> made;
  };
  struct ByKey {
    bool operator()(const Job* a, const Job* b) const { return a->key < b->key; }
  };

  std::vector<std::shared_ptr<Job>> children(const std::string& rel, const Listing& l, uint64_t id) {
    std::vector<std::shared_ptr<Job>> out;
    for (const Entry& e : l.entries) {
      if (!e.dir() || e.ignore || e.nested) continue;
      std::string key = join(rel, e.name);
      if (served_ && served_(key, e)) continue;
      auto job = std::make_shared<Job>();
      job->key = std::move(key);
      job->key.push_back('/');
      job->id = fresh_id();
      job->parent = id;
      job->dev = e.stat.dev;
      job->ino = e.stat.ino;
      job->above = l.levels;
      out.push_back(std::move(job));
    }
    return out;
  }

  // With the lock held.
  void add(std::vector<std::shared_ptr<Job>> jobs) {
    for (auto& job : jobs) {
      Job* j = job.get();
      auto [it, fresh] = jobs_.try_emplace(std::string_view(j->key), std::move(job));
      if (fresh) queued_.insert(j);
    }
    dispatch();
  }

  // Drops the job of the directory with this key and every one below it;
  // with the lock held.
  void drop(const std::string& key) {
    for (auto it = jobs_.lower_bound(std::string_view(key));
         it != jobs_.end() && it->first.starts_with(key);) {
      Job& job = *it->second;
      if (job.state == Job::Queued) queued_.erase(&job);
      if (job.state == Job::Running) job.dropped = true;
      if (job.state == Job::Done && job.made) pending_ -= job.made->entries.size();
      it = jobs_.erase(it);
    }
  }

  // Sets a thread to the queued work, starting one when none waits for
  // work; with the lock held.
  void dispatch() {
    if (stop_ || !can_run()) return;
    if (idle_ > 0) {
      wake_.notify_one();
    } else if (threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        max_threads_ = static_cast<unsigned>(threads_.size());  // the walk lists the rest itself
      }
    }
  }

  // The listing of the job's directory, when it is the one expected.
  std::optional<Listing> run(const Job& job) const {
    std::string rel(job.key, 0, job.key.size() - 1);
    auto d = Dir::open(root_ + "/" + rel);
    if (!d) return std::nullopt;
    struct stat st;
    if (::fstat(d->fd(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != job.dev ||
        static_cast<uint64_t>(st.st_ino) != job.ino)
      return std::nullopt;
    auto l = make_listing(*d, rel, job.above);
    if (!l) return std::nullopt;
    return std::move(*l);
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      while (!stop_ && !can_run()) {
        ++idle_;
        wake_.wait(lock);
        --idle_;
      }
      if (stop_) return;
      run_next(lock);
    }
  }

  // Whether a queued job may be started; with the lock held.
  bool can_run() const { return !queued_.empty() && pending_ < AHEAD; }

  // Lists the queued directory first in visiting order and files its
  // listing; called with the lock held, which it lets go meanwhile.
  void run_next(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<Job> job = jobs_.find(std::string_view((*queued_.begin())->key))->second;
    queued_.erase(queued_.begin());
    job->state = Job::Running;
    dispatch();
    lock.unlock();
    std::optional<Listing> made;
    std::vector<std::shared_ptr<Job>> below;
    try {
      made = run(*job);
      if (made) below = children(std::string(job->key, 0, job->key.size() - 1), *made, job->id);
    } catch (...) {
      made.reset();  // the walk lists it itself
      below.clear();
    }
    lock.lock();
    if (job->dropped) return;
    job->state = Job::Done;
    if (made) {
      const size_t n = made->entries.size();
      job->made = std::move(made);
      pending_ += n;
      try {
        add(std::move(below));
      } catch (...) {
        // Unused: the walk lists it itself and drops what was queued below.
        job->made.reset();
        pending_ -= n;
      }
    }
    if (waited_ == job.get()) done_.notify_one();
  }

  std::string root_;
  unsigned max_threads_;
  std::function<bool(const std::string&, const Entry&)> served_;
  std::atomic<uint64_t> next_id_{1};
  std::mutex m_;
  std::condition_variable wake_, done_;
  // Every job not yet taken, by key.
  std::map<std::string_view, std::shared_ptr<Job>, std::less<>> jobs_;
  std::set<Job*, ByKey> queued_;       // those not started, in visiting order
  size_t pending_ = 0;                 // entries of the listings made, not yet taken
  const Job* waited_ = nullptr;        // the job take() waits for
  unsigned idle_ = 0;                  // threads waiting for work
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

unsigned listing_threads() {
  int n = walk_threads.load();
  if (n >= 0) return static_cast<unsigned>(n);
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 1 ? std::min(hw - 1, 8u) : 0;
}

// The number of threads that stat a memo's directories again: stats are
// the whole of a walk the memo serves, so they take every core but those of
// the walk and of the work its caller does meanwhile (at most 16); as many
// as list when a test sets the listing threads.
unsigned memo_threads() {
  if (walk_threads.load() >= 0) return listing_threads() + 1;
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 4 ? std::min(hw - 2, 16u) : listing_threads() + 1;
}

struct Frame {
  std::string rel;  // "" for the root, else "a/b"
  Listing listing;
  uint64_t id = 0;  // of the listing
  size_t next = 0;
  Dir dir;  // open while the walk needs it
  // Whether the ignore files from the root down to here differ from those
  // the memo was made under: nothing below is taken from it.
  bool fresh = false;
};

bool is_ignore_name(std::string_view name) { return name == ".gitignore" || name == ".ignorepaths"; }

// The ignore files a listing holds, by their stat, in listing order.
std::vector<WalkMemo::Ignore> ignores_of(const Listing& l) {
  std::vector<WalkMemo::Ignore> out;
  for (const Entry& e : l.entries)
    if (e.mark == Entry::Mark::Stat && e.stat.kind == EntryKind::File && is_ignore_name(e.name))
      out.push_back(WalkMemo::Ignore{e.name, e.stat.size, e.stat.mtime_ns, e.stat.ctime_ns, e.stat.ino});
  return out;
}

bool holds_trov(const WalkMemo::Dir& d) {
  const auto& names = d.names_kept();
  return std::any_of(names.begin(), names.end(), [](const WalkMemo::Name& n) { return n.name == ".trov"; });
}

bool same_dir(const WalkMemo::Dir& d, const FileStat& st) {
  return st.kind == EntryKind::Dir && d.dev == st.dev && d.ino == st.ino && d.mtime_ns == st.mtime_ns &&
         d.ctime_ns == st.ctime_ns;
}

// The listings a memo serves for this walk: each settled directory opened
// and its names stat'ed again, on a few threads that start at once and go
// through the directories in the walk's order, so that the walk mostly finds
// the one it enters ready. A directory whose stat, or that of a name in it,
// is not as kept is not served (the walk lists it).
class MemoUse {
 public:
  MemoUse(const std::string& root, const WalkMemo& memo, unsigned threads)
      : root_(root), memo_(memo), state_(memo.dirs.size()), served_(memo.dirs.size()), taken_(memo.dirs.size(), 0) {
    by_rel_.reserve(memo.dirs.size());
    for (size_t i = 0; i < memo.dirs.size(); ++i) by_rel_.try_emplace(memo.dirs[i].rel, i);
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(memo.dirs.size() / 16 + 1)));
    for (unsigned t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break;  // fewer threads; with none, the walk's thread refreshes them itself
      }
    }
  }
  ~MemoUse() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  MemoUse(const MemoUse&) = delete;
  MemoUse& operator=(const MemoUse&) = delete;

  const WalkMemo::Dir* find(std::string_view rel) const {
    auto it = by_rel_.find(rel);
    return it == by_rel_.end() ? nullptr : &memo_.dirs[it->second];
  }

  // Whether the directory at rel, seen by its parent with stat st, is one
  // the memo may serve: kept settled and unchanged. Asked when its parent's
  // listing is queued, so it does not wait for the refresh; one that turns
  // out not served is listed by the walk itself.
  bool may_serve(std::string_view rel, const FileStat& st) const {
    const WalkMemo::Dir* m = find(rel);
    return m && m->settled && same_dir(*m, st);
  }

  // The listing of the directory at rel, seen by its parent with stat st,
  // under the ignore files `above`; once. On the walk's thread only.
  // `same`, when given, is set to the memo's directory when the listing's
  // names and decisions are all as kept there.
  std::optional<Listing> take(const std::string& rel, const FileStat& st, const Levels& above,
                              const WalkMemo::Dir** same = nullptr) {
    const auto served = served_index(rel, st);
    if (!served || taken_[*served]) return std::nullopt;
    const size_t i = *served;
    taken_[i] = 1;
    Served& s = *served_[i];
    if (same) *same = s.as_kept ? &memo_.dirs[i] : nullptr;
    Listing l = std::move(s.listing);
    if (s.gitignore || s.ignorepaths) {
      auto levels = std::make_shared<std::vector<Level>>(*above);
      levels->push_back(Level{rel, std::move(s.gitignore), std::move(s.ignorepaths)});
      l.levels = std::move(levels);
    } else {
      l.levels = above;
    }
    served_[i].reset();
    return l;
  }

 private:
  enum : uint8_t { PENDING, OK, NOT_SERVED };

  // The memo's index of the directory at rel when it serves it for stat st.
  std::optional<size_t> served_index(const std::string& rel, const FileStat& st) {
    auto it = by_rel_.find(rel);
    if (it == by_rel_.end() || !same_dir(memo_.dirs[it->second], st) || wait_for(it->second) != OK)
      return std::nullopt;
    return it->second;
  }
  struct Served {
    Listing listing;  // without levels
    std::shared_ptr<const IgnoreFile> gitignore, ignorepaths;
    bool as_kept = true;  // no worktree made or removed inside since
  };

  void work() {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= memo_.dirs.size() || stop_.load()) return;
      finish(i);
    }
  }

  // Refreshes directory i and says so to whoever waits for it.
  void finish(size_t i) {
    bool ok = false;
    try {
      ok = refresh(i);
    } catch (...) {
      served_[i].reset();  // listed by the walk instead
    }
    state_[i].store(ok ? OK : NOT_SERVED, std::memory_order_release);
    state_[i].notify_all();
  }

  uint8_t wait_for(size_t i) {
    for (;;) {
      uint8_t v = state_[i].load(std::memory_order_acquire);
      if (v != PENDING) return v;
      if (threads_.empty()) {
        // No thread could be started: refreshed here, in the walk's order.
        for (size_t k = next_.fetch_add(1); k < memo_.dirs.size(); k = next_.fetch_add(1)) {
          finish(k);
          if (k >= i) break;
        }
        continue;
      }
      state_[i].wait(PENDING, std::memory_order_acquire);
    }
  }

  bool refresh(size_t i) {
    const WalkMemo::Dir& m = memo_.dirs[i];
    if (!m.settled) return false;
    auto d = Dir::open(m.rel.empty() ? root_ : root_ + "/" + m.rel);
    if (!d) return false;
    auto self = d->stat(".");
    if (!self || !same_dir(m, *self)) return false;
    Served out;
    out.listing.entries.reserve(m.names_kept().size());
    for (const WalkMemo::Name& n : m.names_kept()) {
      Entry e;
      e.name = n.name;
      e.rel = join(m.rel, n.name);
      if (n.mark == WalkMemo::Name::Mark::Reserved) {
        e.mark = Entry::Mark::Reserved;
      } else if (n.mark == WalkMemo::Name::Mark::BadName) {
        e.mark = Entry::Mark::BadName;
      } else {
        auto st = d->stat(n.name);
        if (!st || st->kind != n.kind) return false;
        e.stat = *st;
        e.ignore = n.ignore;
        e.nested = n.nested;
        if (st->kind == EntryKind::Dir) {
          // A worktree made inside since changed that directory's times,
          // unless its .trov was there already: then it is looked for.
          const WalkMemo::Dir* below = find(e.rel);
          if (!below || !below->settled || !same_dir(*below, *st) || holds_trov(*below)) {
            e.nested = holds_worktree(*d, n.name);
            if (e.nested != n.nested) out.as_kept = false;
          }
        }
      }
      out.listing.entries.push_back(std::move(e));
    }
    if (ignores_of(out.listing) != m.ignores) return false;
    for (const WalkMemo::Ignore& ig : m.ignores) {
      auto text = d->read_file(ig.name);
      if (!text) return false;
      IgnoreFile f = IgnoreFile::parse(*text);
      if (f.empty()) continue;
      auto parsed = std::make_shared<const IgnoreFile>(std::move(f));
      (ig.name == ".gitignore" ? out.gitignore : out.ignorepaths) = std::move(parsed);
    }
    served_[i] = std::move(out);
    return true;
  }

  const std::string root_;
  const WalkMemo& memo_;
  std::unordered_map<std::string_view, size_t> by_rel_;
  std::vector<std::atomic<uint8_t>> state_;
  std::vector<std::optional<Served>> served_;  // written before state_ says OK
  std::vector<uint8_t> taken_;                 // on the walk's thread
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Whether a kept name gives the walk an item of its own (a file or a link
// that is not ignored), rather than a directory to enter or nothing.
bool gives_item(const WalkMemo::Name& n) {
  return n.mark == WalkMemo::Name::Mark::Stat && n.kind != EntryKind::Dir && !n.ignore && n.kind != EntryKind::Other &&
         !is_temp_name(n.name);
}

}  // namespace

WalkMemo::Dir::NamesPlan plan_names(const WalkMemo::Dir& d) {
  WalkMemo::Dir::NamesPlan p;
  uint32_t items = 0;
  size_t ignores = 0;
  bool ignores_match = true;
  const auto& names = d.names_kept();
  for (uint32_t k = 0; k < names.size(); ++k) {
    const WalkMemo::Name& n = names[k];
    if (n.mark != WalkMemo::Name::Mark::Stat) continue;
    if (n.kind == EntryKind::File && is_ignore_name(n.name)) {
      // The ignore files a directory's names hold are those kept with it.
      if (ignores >= d.ignores.size() || d.ignores[ignores].name != n.name) ignores_match = false;
      ++ignores;
    }
    if (n.kind != EntryKind::Dir) {
      items += gives_item(n);
      continue;
    }
    if (n.nested || n.ignore) continue;
    p.entered.push_back({k, items});
    items = 0;
  }
  p.items_last = items;
  p.ignores_match = ignores_match && ignores == d.ignores.size();
  p.names = static_cast<uint32_t>(names.size());
  return p;
}

namespace {

// A walk its memo serves whole: when every directory and every name in it
// is as kept, the walk's results follow from the memo and the names' stats
// alone, and no directory needs to be visited in turn. The memo's names are
// planned into parts in the walk's order (a directory's names up to each
// one entered, then what is below it), and threads stat the parts and give
// their items at once. Anything not as kept (a directory's stat, a name's
// kind, an ignore file, a worktree made or removed inside, a stat that
// fails) and the attempt is given up: the ordinary walk then decides, and
// reports any error, as it would have.
class WholeMemo {
 public:
  WholeMemo(const std::string& root, const WalkMemo& memo) : root_(root), memo_(memo) {}

  // Whether the memo's directories form a whole walk, every one settled;
  // if so, its parts are planned for this many threads.
  bool plan(unsigned threads) {
    const auto& dirs = memo_.dirs;
    if (dirs.empty() || dirs.size() >= UINT32_MAX || !dirs[0].rel.empty()) return false;
    struct Open {
      uint32_t dir;
      const WalkMemo::Dir::NamesPlan* plan = nullptr;
      uint32_t next = 0;     // the first name not yet planned
      uint32_t entered = 0;  // of the plan's
    };
    std::vector<Open> stack{{0}};
    // The plans of directories read without one.
    std::deque<WalkMemo::Dir::NamesPlan> made;
    uint32_t next_dir = 1;
    size_t weight = 0, items = 0;
    segs_.reserve(dirs.size() * 2);
    while (!stack.empty()) {
      Open& top = stack.back();
      const WalkMemo::Dir& d = dirs[top.dir];
      if (!d.settled) return false;
      const auto& names = d.names_kept();
      if (!top.plan) {
        const bool planned = d.plan && !d.names_of && d.plan->names == names.size();
        top.plan = planned ? &*d.plan : &made.emplace_back(plan_names(d));
        if (!top.plan->ignores_match) return false;
      }
      const WalkMemo::Dir::NamesPlan& np = *top.plan;
      if (top.entered < np.entered.size()) {
        const auto [k, before] = np.entered[top.entered++];
        if (k < top.next || k >= names.size()) return false;
        items += before;
        if (next_dir >= dirs.size() || !is_child(d.rel, names[k].name, dirs[next_dir].rel)) return false;
        segs_.push_back(Seg{top.dir, top.next, k + 1, next_dir, items});
        items = 0;
        weight += k + 1 - top.next + 1;
        top.next = k + 1;
        stack.push_back(Open{next_dir++});
        continue;
      }
      items += np.items_last;
      // The last run of names (every directory has one, empty or not, so
      // that each is opened and checked).
      segs_.push_back(Seg{top.dir, top.next, static_cast<uint32_t>(names.size()), NONE, items});
      items = 0;
      weight += names.size() - top.next + 1;
      stack.pop_back();
    }
    if (next_dir != dirs.size()) return false;
    // Parts of about equal work, several for each thread so that none waits
    // long for the slowest; a long run of names is cut (its items counted
    // again).
    const size_t target = std::max<size_t>(64, weight / (std::max(1u, threads) * 8) + 1);
    std::vector<Seg> cut;
    cut.reserve(segs_.size() + weight / target + 1);
    for (const Seg& s : segs_) {
      uint32_t lo = s.lo;
      if (s.hi - lo > target) {
        const auto& names = dirs[s.dir].names_kept();
        while (s.hi - lo > target) {
          const uint32_t hi = static_cast<uint32_t>(lo + target);
          uint32_t n = 0;
          for (uint32_t k = lo; k < hi; ++k)
            n += gives_item(names[k]);
          cut.push_back(Seg{s.dir, lo, hi, NONE, n});
          lo = hi;
          items += n;
        }
      }
      cut.push_back(Seg{s.dir, lo, s.hi, s.child, s.items - items});
      items = 0;
    }
    segs_ = std::move(cut);
    // (The last of a folder's runs of names to be stat'ed checks it.)
    segs_left_ = std::vector<std::atomic<uint32_t>>(dirs.size());
    for (const Seg& sg : segs_) segs_left_[sg.dir].fetch_add(1, std::memory_order_relaxed);
    size_t at = 0, load = 0, given = 0;
    for (size_t i = 0; i < segs_.size(); ++i) {
      load += segs_[i].hi - segs_[i].lo + 1;
      given += segs_[i].items;
      if (load >= target || i + 1 == segs_.size()) {
        parts_.push_back(Part{at, i + 1});
        sizes_.push_back(given);
        at = i + 1;
        load = given = 0;
      }
    }
    return true;
  }

  // The number of items of each part.
  const std::vector<size_t>& sizes() const { return sizes_; }

  // Stats every part on `threads` threads besides the caller's, giving
  // items through `item` once `ready` (called on this thread while the
  // others start) returns; whether everything was as kept. Then the skips,
  // in order, and `seen`, are those of the ordinary walk.
  bool run(unsigned threads, const std::function<void()>& ready,
           const std::function<void(size_t, WalkItem&&)>& item, WalkMemo* seen) {
    if (seen) seen->dirs.resize(memo_.dirs.size());
    seen_ = seen;
    item_ = &item;
    const auto caller = std::this_thread::get_id();
    run_on_pool(static_cast<unsigned>(std::min<size_t>(threads, parts_.size() - 1)), [&] {
      if (std::this_thread::get_id() == caller) {
        try {
          ready();
        } catch (...) {
          failed_.store(true);
        }
        ready_.store(true);
        ready_.notify_all();
      }
      work();
    });
    if (failed_.load()) return false;
    if (seen) seen->served = memo_.dirs.size();
    return true;
  }

  // The skips of the parts, in the walk's order.
  template <class F>
  void each_skip(F&& f) const {
    for (const Part& p : parts_)
      for (const WalkSkip& s : p.skips) f(s);
  }

 private:
  static constexpr uint32_t NONE = UINT32_MAX;
  // Names [lo, hi) of memo directory `dir`; `child`, the directory entered
  // at its last name.
  struct Seg {
    uint32_t dir, lo, hi, child;
    size_t items;  // the items its names give
  };
  struct Part {
    size_t seg_lo, seg_hi;
    std::vector<WalkSkip> skips;
  };

  static bool is_child(std::string_view parent, std::string_view name, std::string_view rel) {
    if (parent.empty()) return rel == name;
    return rel.size() == parent.size() + 1 + name.size() && rel.starts_with(parent) && rel[parent.size()] == '/' &&
           rel.ends_with(name);
  }

  void work() {
    // The root, opened by each thread for itself: a file that many threads
    // use at once is slow to share.
    auto root = Dir::open(root_);
    if (!root) {
      failed_.store(true);
      return;
    }
    // The parts' items wait here until the caller is ready for them, while
    // the thread goes on to the next part.
    std::vector<std::pair<size_t, std::vector<WalkItem>>> waiting;
    auto give = [&] {
      for (auto& [p, items] : waiting)
        for (WalkItem& i : items) (*item_)(p, std::move(i));
      waiting.clear();
    };
    try {
      for (;;) {
        const size_t p = next_.fetch_add(1);
        if (p >= parts_.size() || failed_.load(std::memory_order_relaxed)) break;
        std::vector<WalkItem> items;
        if (!run_part(p, *root, items)) {
          failed_.store(true);
          return;
        }
        waiting.emplace_back(p, std::move(items));
        if (ready_.load() && !failed_.load()) give();
      }
      if (waiting.empty()) return;
      ready_.wait(false);
      if (!failed_.load()) give();
    } catch (...) {
      failed_.store(true);
    }
  }

  // Each folder's names are stat'ed by their paths from the root: no folder
  // is opened (threads opening files at once wait on each other in the
  // kernel). The folder is checked once all are: still the one kept, so
  // that their paths led into it, and not, say, through a folder swapped
  // for a link meanwhile (either way, swapped or swapped back, its stat is
  // no longer the one kept).
  bool run_part(size_t p, const Dir& root, std::vector<WalkItem>& items) {
    Part& part = parts_[p];
    items.reserve(sizes_[p]);
    for (size_t s = part.seg_lo; s < part.seg_hi; ++s) {
      if (failed_.load(std::memory_order_relaxed)) return false;
      const Seg& seg = segs_[s];
      const WalkMemo::Dir& m = memo_.dirs[seg.dir];
      const size_t prefix = m.rel.empty() ? 0 : m.rel.size() + 1;  // "" or "a/b/"
      std::string path = m.rel.empty() ? std::string() : m.rel + "/";  // of the name stat'ed last
      auto path_of = [&](std::string_view name) -> const std::string& {
        path.resize(prefix);
        path.append(name);
        return path;
      };
      if (seg.lo == 0 && seen_) {
        WalkMemo::Dir& out = seen_->dirs[seg.dir];
        out.rel = m.rel;
        out.dev = m.dev;
        out.ino = m.ino;
        out.mtime_ns = m.mtime_ns;
        out.ctime_ns = m.ctime_ns;
        out.settled = true;
        out.ignores = m.ignores;
        out.names_of = m.names_of ? m.names_of : &m;
      }
      const auto& names = m.names_kept();
      for (uint32_t k = seg.lo; k < seg.hi; ++k) {
        const WalkMemo::Name& n = names[k];
        if (n.mark == WalkMemo::Name::Mark::Reserved) {
          part.skips.push_back(WalkSkip{join(m.rel, n.name), SkipReason::Reserved, false});
          continue;
        }
        if (n.mark == WalkMemo::Name::Mark::BadName) {
          part.skips.push_back(WalkSkip{join(m.rel, n.name), SkipReason::BadName, false});
          continue;
        }
        auto st = root.stat(path_of(n.name).c_str());
        if (!st || st->kind != n.kind) return false;
        if (st->kind == EntryKind::Dir) {
          if (k + 1 == seg.hi && seg.child != NONE) {
            // Entered: the directory kept below, and still no worktree.
            const WalkMemo::Dir& below = memo_.dirs[seg.child];
            if (!same_dir(below, *st) || (holds_trov(below) && holds_worktree(root, path))) return false;
            continue;
          }
          if (holds_worktree(root, path) != n.nested) return false;
          part.skips.push_back(WalkSkip{path, n.nested ? SkipReason::NestedWorktree : SkipReason::Ignored, true});
          continue;
        }
        if (st->kind == EntryKind::File && is_ignore_name(n.name)) {
          const auto ig = std::find_if(m.ignores.begin(), m.ignores.end(),
                                       [&](const WalkMemo::Ignore& i) { return i.name == n.name; });
          if (ig == m.ignores.end() || ig->size != st->size || ig->mtime_ns != st->mtime_ns ||
              ig->ctime_ns != st->ctime_ns || ig->ino != st->ino)
            return false;
        }
        if (is_temp_name(n.name)) {
          part.skips.push_back(WalkSkip{path, SkipReason::Temporary, false});
        } else if (n.ignore) {
          part.skips.push_back(WalkSkip{path, SkipReason::Ignored, false});
        } else if (st->kind == EntryKind::Other) {
          part.skips.push_back(WalkSkip{path, SkipReason::Special, false});
        } else {
          if (items.size() == sizes_[p]) return false;  // more than planned: never given
          items.push_back(WalkItem{path, *st});
        }
      }
      if (segs_left_[seg.dir].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto after = root.stat(m.rel.empty() ? "." : m.rel.c_str());
        if (!after || !same_dir(m, *after)) return false;
      }
    }
    return items.size() == sizes_[p];
  }

  const std::string& root_;
  const WalkMemo& memo_;
  std::vector<Seg> segs_;
  std::vector<Part> parts_;
  std::vector<size_t> sizes_;
  std::vector<std::atomic<uint32_t>> segs_left_;  // of each folder, not yet stat'ed
  WalkMemo* seen_ = nullptr;
  const std::function<void(size_t, WalkItem&&)>* item_ = nullptr;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ready_{false};
};

// Notes each directory the walk enters, as the next walk's memo.
void note_dir(WalkMemo* seen, const std::string& rel, const FileStat& st, const Listing& l, uint64_t cutoff_ns,
              const WalkMemo::Dir* same = nullptr) {
  if (!seen) return;
  WalkMemo::Dir d;
  d.rel = rel;
  d.dev = st.dev;
  d.ino = st.ino;
  d.mtime_ns = st.mtime_ns;
  d.ctime_ns = st.ctime_ns;
  d.ignores = ignores_of(l);
  d.settled = st.mtime_ns < cutoff_ns && st.ctime_ns < cutoff_ns;
  for (const WalkMemo::Ignore& ig : d.ignores)
    if (ig.mtime_ns >= cutoff_ns || ig.ctime_ns >= cutoff_ns) d.settled = false;
  for (const Entry& e : l.entries)
    if (e.mark == Entry::Mark::Failed) d.settled = false;
  if (d.settled && same) {
    d.names_of = same;
  } else if (d.settled) {
    std::vector<WalkMemo::Name> names;
    names.reserve(l.entries.size());
    for (const Entry& e : l.entries) {
      WalkMemo::Name n;
      n.name = e.name;
      n.mark = e.mark == Entry::Mark::Reserved  ? WalkMemo::Name::Mark::Reserved
               : e.mark == Entry::Mark::BadName ? WalkMemo::Name::Mark::BadName
                                                : WalkMemo::Name::Mark::Stat;
      n.kind = e.stat.kind;
      n.ignore = e.ignore;
      n.nested = e.nested;
      names.push_back(n);
    }
    seen->keep_names(d, std::move(names));
  }
  seen->dirs.push_back(std::move(d));
}

}  // namespace

void set_walk_threads(int n) { walk_threads.store(n); }

void start_walk_threads() { warm_pool(memo_threads()); }

void grow_heaps_in_large_steps() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_TOP_PAD, 4 << 20); });
#endif
}

std::expected<void, WalkError> walk(const std::string& root, const WalkCallbacks& cb, const WalkMemo* memo,
                                    WalkMemo* seen) {
  auto fail = [&](const std::string& rel, std::error_code code) {
    return std::unexpected(WalkError{rel.empty() ? root : root + "/" + rel, code});
  };
  auto skip = [&](std::string rel, SkipReason why, bool dir) {
    if (cb.skip) cb.skip(WalkSkip{std::move(rel), why, dir});
  };
  // File times are wall-clock times.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const uint64_t cutoff_ns = now_ns > 2'000'000'000 ? static_cast<uint64_t>(now_ns - 2'000'000'000) : 0;
  if (seen) *seen = WalkMemo{};
  if (memo && cb.parts && cb.part_item) {
    WholeMemo whole(root, *memo);
    const unsigned threads = memo_threads();
    if (whole.plan(threads)) {
      if (whole.run(threads - 1, [&] { cb.parts(whole.sizes()); }, cb.part_item, seen)) {
        if (cb.skip) whole.each_skip(cb.skip);
        return {};
      }
      cb.parts({});
      if (seen) *seen = WalkMemo{};
    }
  }
  std::optional<MemoUse> use;
  if (memo && !memo->dirs.empty()) use.emplace(root, *memo, memo_threads());
  // Whether a listing's ignore files are those the memo saw there.
  auto same_ignores = [&](const std::string& rel, const Listing& l) {
    if (!use) return false;
    const WalkMemo::Dir* m = use->find(rel);
    auto now = ignores_of(l);
    return m ? m->ignores == now : now.empty();
  };
  Prefetch prefetch(root, listing_threads());
  if (use) prefetch.set_served([&](const std::string& rel, const Entry& e) { return use->may_serve(rel, e.stat); });
  std::vector<Frame> stack;
  {
    auto d = Dir::open(root);
    if (!d) return fail("", d.error());
    auto self = d->stat(".");
    if (!self) return fail("", self.error());
    auto top = std::make_shared<const std::vector<Level>>();
    Frame f;
    const WalkMemo::Dir* same = nullptr;
    if (auto served = use ? use->take("", *self, top, &same) : std::nullopt) {
      f.listing = std::move(*served);
      if (seen) ++seen->served;
    } else {
      auto listing = make_listing(*d, "", top);
      if (!listing) return fail("", listing.error());
      f.listing = std::move(*listing);
      f.fresh = !same_ignores("", f.listing);
    }
    note_dir(seen, "", *self, f.listing, cutoff_ns, same);
    f.dir = std::move(*d);
    f.id = prefetch.fresh_id();
    prefetch.queue_children("", f.listing, f.id);
    stack.push_back(std::move(f));
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.listing.entries.size()) {
      stack.pop_back();
      continue;
    }
    Entry& entry = f.listing.entries[f.next++];
    const std::string& name = entry.name;
    std::string rel = entry.rel.empty() ? join(f.rel, name) : std::move(entry.rel);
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
      if (entry.nested) {
        skip(std::move(rel), SkipReason::NestedWorktree, true);
        continue;
      }
      if (entry.ignore) {
        skip(std::move(rel), SkipReason::Ignored, true);
        continue;
      }
      Frame child;
      std::optional<Listing> served;
      const WalkMemo::Dir* same = nullptr;
      if (use && !f.fresh) served = use->take(rel, *st, f.listing.levels, &same);
      if (served) {
        if (seen) ++seen->served;
        prefetch.discard(rel);
        child.listing = std::move(*served);
        child.id = prefetch.fresh_id();
        prefetch.queue_children(rel, child.listing, child.id);
      } else if (auto ready = prefetch.take(rel, f.id, st->dev, st->ino)) {
        child.listing = std::move(ready->listing);
        child.id = ready->id;
        child.fresh = f.fresh || !same_ignores(rel, child.listing);
      } else {
        // Listed here, from the parent opened without following links.
        if (!f.dir.is_open()) {
          std::vector<std::string_view> names;
          for (size_t k = 1; k < stack.size(); ++k) {
            std::string_view up = stack[k].rel;
            size_t slash = up.rfind('/');
            names.push_back(slash == std::string_view::npos ? up : up.substr(slash + 1));
          }
          auto d = stack[0].dir.descend(names, false);
          if (!d) return fail(f.rel, d.error());
          f.dir = std::move(*d);
        }
        auto sub = f.dir.sub(name, false);
        if (!sub) {
          if (sub.error() == std::errc::no_such_file_or_directory) continue;
          return fail(rel, sub.error());
        }
        auto listing = make_listing(*sub, rel, f.listing.levels);
        if (!listing) return fail(rel, listing.error());
        child.dir = std::move(*sub);
        child.listing = std::move(*listing);
        child.id = prefetch.fresh_id();
        child.fresh = f.fresh || !same_ignores(rel, child.listing);
        prefetch.queue_children(rel, child.listing, child.id);
      }
      note_dir(seen, rel, *st, child.listing, cutoff_ns, same);
      child.rel = std::move(rel);
      stack.push_back(std::move(child));  // f is not used after this
      // The root stays open: the others are opened again from it.
      if (stack.size() > WALK_OPEN_DIRS + 1) stack[stack.size() - 1 - WALK_OPEN_DIRS].dir = Dir();
      continue;
    }
    if (entry.ignore) {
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
