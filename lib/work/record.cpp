#include "lib/work/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/compress.h"
#include "core/expected.h"
#include "core/hash.h"
#include "core/hunks.h"
#include "core/file_change_json.h"
#include "core/json_record.h"
#include "core/merge.h"
#include "core/names.h"
#include "core/path.h"
#include "core/record_graphs.h"
#include "core/renames.h"
#include "core/sqlite.h"
#include "lib/local/changesets.h"
#include "lib/local/checkpoint.h"
#include "lib/local/staged_store.h"
#include "lib/local/text_parts.h"
#include "lib/transport.h"
#include "lib/work/fetch.h"
#include "lib/work/goto.h"
#include "lib/work/sync.h"
#include "lib/worktree/expected.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/journal.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/sorted_paths.h"
#include "lib/worktree/worktree.h"
#include "platform/discard.h"
#include "platform/parallel.h"

namespace trov::record {

namespace {

namespace fs = std::filesystem;

// Same presence, and when present the same blob, executable and link flags.
bool same_entry(const std::optional<FileRef>& a, const std::optional<FileRef>& b) {
  if (!a || !b) return !a && !b;
  return a->same_content(*b);
}

// The first entry not before `from`, of a sorted file map or of sorted
// (path, entry) pairs.
FileMap::const_iterator first_not_before(const FileMap& m, std::string_view from) {
  return m.lower_bound(std::string(from));
}
worktree::ScannedFiles::const_iterator first_not_before(const worktree::ScannedFiles& m, std::string_view from) {
  return m.begin() + static_cast<std::ptrdiff_t>(worktree::lower_bound_path(
                         m.size(), [&](size_t i) { return std::string_view(m[i].first); }, from));
}

// Walks sorted files alongside ascending paths, from the first not before
// `from`.
template <class Files>
class Cursor {
 public:
  Cursor(const Files& m, std::string_view from) : it_(first_not_before(m, from)), end_(m.end()) {}
  const FileRef* at(std::string_view path) {
    while (it_ != end_ && std::string_view(it_->first) < path) ++it_;
    return it_ != end_ && it_->first == path ? &it_->second : nullptr;
  }

 private:
  typename Files::const_iterator it_, end_;
};

// A list's changes by path (the first of each path), found fastest when
// asked for in ascending order, as the walks over candidates ask.
class ChangesByPath {
 public:
  explicit ChangesByPath(const std::vector<FileChange>& list) {
    at_.reserve(list.size());
    for (const FileChange& c : list) at_.emplace_back(c.path, &c);
    auto by_path = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    if (!std::is_sorted(at_.begin(), at_.end(), by_path)) std::stable_sort(at_.begin(), at_.end(), by_path);
    at_.erase(std::unique(at_.begin(), at_.end(), [](const Entry& a, const Entry& b) { return a.first == b.first; }),
              at_.end());
  }
  const FileChange* find(std::string_view path) { return find(path, next_); }
  // The same with a cursor of the caller's (one for each thread).
  const FileChange* find(std::string_view path, size_t& next) const {
    auto less = [](const Entry& e, std::string_view p) { return e.first < p; };
    auto it = at_.begin() + static_cast<std::ptrdiff_t>(next);
    // Back before the last answer: search from the start.
    if (it != at_.begin() && !(std::prev(it)->first < path)) it = at_.begin();
    for (int step = 0; step < 8 && it != at_.end() && it->first < path; ++step) ++it;
    if (it != at_.end() && it->first < path) it = std::lower_bound(it, at_.end(), path, less);
    next = static_cast<size_t>(it - at_.begin());
    return it != at_.end() && it->first == path ? it->second : nullptr;
  }
  using Entry = std::pair<std::string_view, const FileChange*>;
  const std::vector<Entry>& entries() const { return at_; }
  // Whether `list` (the one this was made of) is in path order, each path
  // once.
  bool in_order_of(const std::vector<FileChange>& list) const {
    if (at_.size() != list.size()) return false;
    for (size_t i = 0; i < list.size(); ++i)
      if (at_[i].second != &list[i]) return false;
    return true;
  }

 private:
  std::vector<Entry> at_;
  size_t next_ = 0;
};

std::optional<FileRef> opt(const FileRef* r) { return r ? std::optional<FileRef>(*r) : std::nullopt; }

// Long lists of changes are copied and walked on several threads in runs
// of this many: short enough that parallel_for gives each thread some.
constexpr size_t SHARED_RUN = 512;

// A copy of a list of changes, a span at a time on a few threads: a large
// changeset's list is slow to copy on one.
std::vector<FileChange> copy_of(std::span<const FileChange> from) {
  constexpr size_t SPAN = SHARED_RUN;
  if (from.size() < 32 * SPAN) return std::vector<FileChange>(from.begin(), from.end());
  std::vector<FileChange> out(from.size());
  platform::parallel_for((from.size() + SPAN - 1) / SPAN, [&](size_t k) {
    const size_t lo = k * SPAN, hi = std::min(from.size(), lo + SPAN);
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(lo), from.begin() + static_cast<std::ptrdiff_t>(hi),
              out.begin() + static_cast<std::ptrdiff_t>(lo));
  }, 4);
  return out;
}

// A record of every path where no path is changed both by the other
// changesets and by this one, and no earlier change is a rename: each path's
// change as the record works it out, or the earlier change it carries over
// whole, is known from the maps alone. `differ` holds the paths where the
// record gives other than what the changeset held (in path order), with
// the entries for them; the changes the list will hold beside them are
// those carried over. None when some path needs the whole way.
struct CarryWalk {
  struct Differ {
    std::string_view path;
    const FileRef* working;
    const FileRef* base;
    const FileChange* earlier;
    bool gives_change;  // else the path's earlier change goes
  };
  std::vector<Differ> differ;
  // Of the list as it will be: whether it deletes files and adds others (a
  // rename may then be found among them).
  bool deletes = false, adds = false;
};

std::optional<CarryWalk> carry_walk(const worktree::ScannedFiles& scanned, const FileMap& others,
                                    const FileMap& base, const ChangesByPath& before) {
  constexpr size_t RUN = SHARED_RUN;
  const size_t runs = std::max<size_t>(1, (scanned.size() + RUN - 1) / RUN);
  // Run r walks the paths from its first scanned path (the first run: from
  // the start) to the next run's.
  auto first_of = [&](const FileMap& m, size_t r) {
    if (r == 0) return m.begin();
    if (r >= runs) return m.end();
    return first_not_before(m, scanned[r * RUN].first);
  };
  const auto& entries = before.entries();
  auto first_entry = [&](size_t r) {
    if (r == 0) return entries.begin();
    if (r >= runs) return entries.end();
    return entries.begin() + static_cast<std::ptrdiff_t>(worktree::lower_bound_path(
                                 entries.size(), [&](size_t i) { return entries[i].first; }, scanned[r * RUN].first));
  };
  struct Run {
    std::vector<CarryWalk::Differ> differ;
    bool whole_way = false, deletes = false, adds = false;
  };
  std::vector<Run> found(runs);
  platform::parallel_for(runs, [&](size_t r) {
    Run& out = found[r];
    auto s = scanned.begin() + static_cast<std::ptrdiff_t>(std::min(scanned.size(), r * RUN));
    const auto s_end = scanned.begin() + static_cast<std::ptrdiff_t>(std::min(scanned.size(), (r + 1) * RUN));
    auto o = first_of(others, r), o_end = first_of(others, r + 1);
    auto b = first_of(base, r), b_end = first_of(base, r + 1);
    auto e = first_entry(r), e_end = first_entry(r + 1);
    while (s != s_end || o != o_end || b != b_end || e != e_end) {
      std::string_view path;
      bool any = false;
      auto lowest = [&](std::string_view k) {
        if (!any || k < path) path = k;
        any = true;
      };
      if (s != s_end) lowest(s->first);
      if (o != o_end) lowest(o->first);
      if (b != b_end) lowest(b->first);
      if (e != e_end) lowest(e->first);
      const FileRef* w = s != s_end && s->first == path ? &(s++)->second : nullptr;
      const FileRef* other = o != o_end && o->first == path ? &(o++)->second : nullptr;
      const FileRef* at_base = b != b_end && b->first == path ? &(b++)->second : nullptr;
      const FileChange* prev = e != e_end && e->first == path ? (e++)->second : nullptr;
      if (prev && prev->renamed_from) {
        out.whole_way = true;
        return;
      }
      const std::optional<FileRef> wo = opt(w), oo = opt(other), bo = opt(at_base);
      if (same_entry(wo, oo)) {
        if (prev) out.differ.push_back({path, w, at_base, prev, false});
        continue;
      }
      if (!same_entry(oo, bo)) {
        out.whole_way = true;  // changed by the others too: separated three-way
        return;
      }
      if (prev && prev->old == bo && prev->new_ && w && prev->new_->same_content(*w) && prev->new_->graph) {
        out.adds |= !prev->old;
        continue;  // carried over whole
      }
      out.differ.push_back({path, w, at_base, prev, true});
      out.deletes |= at_base && !w;
      out.adds |= !at_base && w;
    }
  });
  CarryWalk walk;
  size_t n = 0;
  for (const Run& r : found) {
    if (r.whole_way) return std::nullopt;
    n += r.differ.size();
    walk.deletes |= r.deletes;
    walk.adds |= r.adds;
  }
  walk.differ.reserve(n);
  for (Run& r : found) walk.differ.insert(walk.differ.end(), r.differ.begin(), r.differ.end());
  return walk;
}

std::optional<FileRef> lookup(const FileMap& map, const std::string& path) {
  auto it = map.find(path);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
std::optional<FileRef> lookup(const worktree::ScannedFiles& files, const std::string& path) {
  auto it = first_not_before(files, path);
  if (it == files.end() || it->first != path) return std::nullopt;
  return it->second;
}

client::Error missing_record() { return client::Error::other("missing changeset record"); }

client::Result<local::LocalChangeset> read_record(const local::LocalStore& store, const Uuid& id) {
  auto rec = TROV_TRY(local::get_changeset(store, id));
  if (!rec) return std::unexpected(missing_record());
  return std::move(*rec);
}

// The content of an entry from the store; a blob the store lacks is Missing.
client::Result<std::optional<Bytes>> entry_content(const local::LocalStore& store, const std::optional<FileRef>& e) {
  if (!e) return std::optional<Bytes>{};
  auto raw = TROV_TRY(store.get_raw(e->blob));
  if (!raw) return std::unexpected(client::Error(CoreError::missing("blob", e->blob)));
  return raw;
}

std::string overlap_hint() {
  return "record them into that changeset (`trov record -c <id> <path>`) or `trov unapply` it first";
}

// A long list is gone through in parts of this many changes on several
// threads.
constexpr size_t LIST_PART = 512;

std::vector<RecordedFile> report_files(const std::vector<FileChange>& changes) {
  std::set<std::string> sources;
  for (const FileChange& c : changes)
    if (c.renamed_from) sources.insert(*c.renamed_from);
  const size_t parts = (changes.size() + LIST_PART - 1) / LIST_PART;
  std::vector<std::vector<RecordedFile>> made(parts);
  platform::parallel_for(parts, [&](size_t k) {
    std::vector<RecordedFile>& out = made[k];
    const size_t lo = k * LIST_PART, hi = std::min(changes.size(), lo + LIST_PART);
    out.reserve(hi - lo);
    for (size_t i = lo; i < hi; ++i) {
      const FileChange& c = changes[i];
      if (!c.new_ && sources.count(c.path)) continue;
      if (c.renamed_from) {
        out.push_back({fmt::format("{} \u2192 {}", *c.renamed_from, c.path), "renamed"});
      } else if (!c.old) {
        out.push_back({c.path, "added"});
      } else if (!c.new_) {
        out.push_back({c.path, "deleted"});
      } else if (c.old->blob == c.new_->blob) {
        out.push_back({c.path, "mode"});
      } else {
        out.push_back({c.path, "modified"});
      }
    }
  });
  if (parts == 1) return std::move(made[0]);
  std::vector<RecordedFile> out;
  size_t n = 0;
  for (const auto& m : made) n += m.size();
  out.reserve(n);
  for (auto& m : made) std::move(m.begin(), m.end(), std::back_inserter(out));
  return out;
}

// How many files a record changed: the paths whose change differs from the
// one the changeset held before, counted as the report lists them (a rename
// once, without the deletion of its old path). `before_by_path` is of the
// changes before.
size_t count_changed(const std::vector<FileChange>& before, const ChangesByPath& before_by_path,
                     const std::vector<FileChange>& after) {
  // Each side by path, its first change of a path standing for it, walked
  // together in path order.
  struct Side {
    Side(const std::vector<FileChange>& list, const ChangesByPath& by) : by_path(by) {
      for (const FileChange& c : list)
        if (c.renamed_from) sources.insert(*c.renamed_from);
    }
    const ChangesByPath& by_path;
    std::set<std::string_view> sources;
    bool rename_source(const FileChange* c) const { return c && !c->new_ && sources.count(c->path); }
  };
  const ChangesByPath after_by_path(after);
  const Side was(before, before_by_path), now(after, after_by_path);
  const auto& xs = was.by_path.entries();
  const auto& ys = now.by_path.entries();
  size_t n = 0;
  auto x_it = xs.begin(), y_it = ys.begin();
  while (x_it != xs.end() || y_it != ys.end()) {
    const FileChange* x = nullptr;
    const FileChange* y = nullptr;
    if (y_it == ys.end() || (x_it != xs.end() && x_it->first < y_it->first)) {
      x = (x_it++)->second;
    } else if (x_it == xs.end() || y_it->first < x_it->first) {
      y = (y_it++)->second;
    } else {
      x = (x_it++)->second;
      y = (y_it++)->second;
    }
    if (x && y && same_entry(x->old, y->old) && same_entry(x->new_, y->new_) && x->renamed_from == y->renamed_from)
      continue;
    if (now.rename_source(y) || (!y && was.rename_source(x))) continue;
    ++n;
  }
  return n;
}

// Work in batches of at most this many files and this many bytes of their
// text, so that what a batch holds in memory (a new file's graph change
// holds its whole text) stays bounded however large the tree. Each batch
// starts its threads anew: fewer, larger batches spare most of that cost.
constexpr size_t GRAPH_BATCH = 4096;
constexpr uint64_t GRAPH_BATCH_BYTES = 64ull << 20;

// Makes sure the store holds the blobs of the working files of the changes
// at `at`, in the open transaction.
client::Result<void> store_working_blobs(const worktree::Worktree& wt, const local::LocalStore& store,
                                         std::vector<FileChange>& list, const std::vector<size_t>& at) {
  std::vector<worktree::WorkingBlob> files;
  files.reserve(at.size());
  for (size_t i : at) files.push_back({list[i].path, &*list[i].new_});
  return worktree::ensure_file_blobs(wt, store, files);
}

// changeset::record_graphs over the changes not carried over, giving the
// conflicts in list order. The changes of renames go in one run (a rename's
// graph starts from its deleted half); every other file is independent of
// the rest and many of them are recorded on all cores, each thread reading
// through its own connection and keeping what it stores in memory until the
// batch is written. All batches go in one write transaction: a commit
// writes out every index page the batch touched, and a batch's rows land
// all over the index, so one commit per batch costs most of the time.
//
// `size_of` tells a file's size: files are started only while the bytes in
// work stay under a budget (a large file runs alone), since building a
// graph takes several times the text in memory.
client::Result<std::vector<Conflict>> graphs_of_changes(const local::LocalStore& store, std::vector<FileChange>& list,
                                                        const std::vector<char>& carried,
                                                        const std::function<uint64_t(const FileChange&)>& size_of) {
  std::vector<size_t> renamed, single;
  for (size_t i = 0; i < list.size(); ++i) {
    FileChange& c = list[i];
    if (carried[i]) continue;
    if (!c.new_) c.ops.clear();
    else if (c.renamed_from && !c.old) renamed.push_back(i);
    else single.push_back(i);
  }
  std::unordered_map<std::string, std::vector<Conflict>> found;
  auto take = [&](std::vector<Conflict> cs) {
    for (Conflict& k : cs) found[k.path].push_back(std::move(k));
  };

  if (!renamed.empty()) {
    std::vector<FileChange> run;
    for (const FileChange& c : list)
      if (!c.new_) run.push_back(c);
    const size_t first = run.size();
    for (size_t i : renamed) run.push_back(list[i]);
    take(TROV_TRY(changeset::record_graphs(store, run)));
    for (size_t k = 0; k < renamed.size(); ++k) list[renamed[k]] = std::move(run[first + k]);
  }

  // Other connections see only what is committed: inside a caller's
  // transaction everything stays on this one.
  constexpr size_t SMALL = 64;
  if (single.size() < SMALL || !store.conn().autocommit()) {
    for (size_t i : single) {
      std::vector<FileChange> one{list[i]};
      take(TROV_TRY(changeset::record_graphs(store, one)));
      list[i] = std::move(one.front());
    }
  } else {
    // One reading connection per worker, opened before the write
    // transaction begins (opening one writes to the store, which would wait
    // on that transaction); the workers are never more than the readers.
    // Each reader keeps one read transaction for a whole batch rather than
    // one per statement.
    struct Reader {
      std::unique_ptr<local::LocalStore> store;
      sqlite::Transaction reading;
    };
    std::mutex readers_mutex;
    std::vector<Reader> readers;
    const unsigned workers = static_cast<unsigned>(std::clamp<size_t>(
        (std::min(GRAPH_BATCH, single.size()) + 15) / 16, 1, std::max(1u, std::thread::hardware_concurrency())));
    for (unsigned k = 0; k < workers; ++k) {
      readers.push_back(Reader{std::make_unique<local::LocalStore>(TROV_TRY(local::open_store(store.dir()))), {}});
      // Without a mapping of the file: each one's pages would count again
      // in what the process holds.
      TROV_TRY(readers.back().store->conn().exec("PRAGMA cache_size=-2048; PRAGMA mmap_size=0"));
    }
    auto reader = [&]() -> Reader {
      std::lock_guard g(readers_mutex);
      Reader r = std::move(readers.back());
      readers.pop_back();
      return r;
    };
    auto give_back = [&](Reader r) {
      std::lock_guard g(readers_mutex);
      readers.push_back(std::move(r));
    };
    constexpr uint64_t BUDGET = 32ull << 20;
    std::mutex budget_mutex;
    std::condition_variable budget_freed;
    uint64_t in_work = 0;
    auto take_budget = [&](uint64_t n) {
      std::unique_lock lock(budget_mutex);
      budget_freed.wait(lock, [&] { return in_work == 0 || in_work + n <= BUDGET; });
      in_work += n;
    };
    auto give_budget = [&](uint64_t n) {
      {
        std::lock_guard g(budget_mutex);
        in_work -= n;
      }
      budget_freed.notify_all();
    };
    struct Done {
      FileChange change;
      std::vector<Conflict> conflicts;
      std::vector<local::StagedObject> staged;
      std::optional<client::Error> error;
    };
    // The batches, as [from, from + n) of `single`.
    std::vector<std::pair<size_t, size_t>> batches;
    for (size_t from = 0, n = 0; from < single.size(); from += n) {
      uint64_t batch_bytes = 0;
      for (n = 0; from + n < single.size() && n < GRAPH_BATCH && (n == 0 || batch_bytes < GRAPH_BATCH_BYTES); ++n)
        batch_bytes += size_of(list[single[from + n]]);
      batches.emplace_back(from, n);
    }
    struct Built {
      std::vector<Done> done;
      std::optional<client::Error> error;
    };
    auto build = [&](size_t from, size_t n) {
      Built b;
      b.done.resize(n);
      platform::parallel_for(n, [&](size_t k) {
        Done& d = b.done[k];
        d.change = list[single[from + k]];
        const uint64_t bytes = size_of(d.change);
        take_budget(bytes);
        Reader r = reader();
        if (!r.reading.active()) {
          auto begun = sqlite::Transaction::begin(r.store->conn(), false);
          if (!begun) {
            d.error = client::Error(std::move(begun).error());
            give_back(std::move(r));
            give_budget(bytes);
            return;
          }
          r.reading = std::move(*begun);
        }
        {
          local::StagedStore staged(*r.store);
          std::vector<FileChange> one{d.change};
          auto got = changeset::record_graphs(staged, one);
          if (got) {
            d.change = std::move(one.front());
            d.conflicts = std::move(*got);
            d.staged = staged.take();
            for (auto& o : d.staged) Bytes().swap(o.bytes);  // only the stored form is written
          } else {
            d.error = client::Error(std::move(got).error());
          }
        }
        give_back(std::move(r));
        give_budget(bytes);
      }, workers);
      for (Reader& r : readers)
        if (r.reading.active())
          if (auto ended = r.reading.commit(); !ended && !b.error) b.error = client::Error(std::move(ended).error());
      return b;
    };
    // Each batch is written on this thread while the next one is built on
    // another: the two take about as long.
    auto txn = TROV_TRY(local::begin_immediate(store));
    Built current = build(batches.front().first, batches.front().second);
    for (size_t i = 0; i < batches.size(); ++i) {
      const auto [from, n] = batches[i];
      Built next;
      std::jthread builder;
      if (i + 1 < batches.size()) builder = std::jthread([&, i] { next = build(batches[i + 1].first, batches[i + 1].second); });
      if (current.error) return std::unexpected(std::move(*current.error));
      std::vector<local::StagedObject> objects;
      for (size_t k = 0; k < n; ++k) {
        if (current.done[k].error) return std::unexpected(std::move(*current.done[k].error));
        for (auto& o : current.done[k].staged) objects.push_back(std::move(o));
      }
      // In key order: each insert lands next to the one before in the
      // objects table's index.
      std::sort(objects.begin(), objects.end(),
                [](const local::StagedObject& a, const local::StagedObject& b) { return a.id < b.id; });
      TROV_TRY(local::insert_staged(store, objects));
      for (size_t k = 0; k < n; ++k) {
        list[single[from + k]] = std::move(current.done[k].change);
        take(std::move(current.done[k].conflicts));
      }
      if (builder.joinable()) builder.join();
      current = std::move(next);
    }
    TROV_TRY(local::commit(std::move(txn)));
  }

  std::vector<Conflict> out;
  if (found.empty()) return out;
  for (const FileChange& c : list) {
    auto it = found.find(c.path);
    if (it == found.end()) continue;
    for (Conflict& k : it->second) out.push_back(std::move(k));
    found.erase(it);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- composing

client::Result<worktree::Composed> compose_applied(const worktree::Worktree& wt, const local::LocalStore& store,
                                                   const std::optional<Uuid>& leave_out) {
  return worktree::apply_changesets(wt, store, leave_out);
}

// ---------------------------------------------------------------- base of a changeset

namespace {

// The applied `after` ancestors of a changeset, nearest first: at most 65,
// stopping at one without a record, a landed one or a repeat.
client::Result<std::vector<Uuid>> after_chain(const worktree::Worktree& wt, const local::LocalStore& store,
                                              const std::optional<Uuid>& after) {
  std::vector<Uuid> chain;
  std::optional<Uuid> at = after;
  while (at && std::find(wt.state.applied.begin(), wt.state.applied.end(), *at) != wt.state.applied.end() &&
         chain.size() < 65 && std::find(chain.begin(), chain.end(), *at) == chain.end()) {
    chain.push_back(*at);
    auto rec = TROV_TRY(local::get_changeset_head(store, *at));
    if (!rec || rec->state == "landed") break;
    at = rec->after;
  }
  return chain;
}

// The base with the chain's applied changes, deepest ancestor first.
FileMap stack_chain(const worktree::Worktree& wt, const std::vector<Uuid>& chain) {
  FileMap base = wt.base;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto entry = wt.applied.find(*it);
    if (entry == wt.applied.end()) continue;
    for (const FileChange& c : entry->second) {
      if (c.new_) base[c.path] = *c.new_;
      else base.erase(c.path);
    }
  }
  return base;
}

}  // namespace

client::Result<FileMap> changeset_base(const worktree::Worktree& wt, const local::LocalStore& store,
                                       const std::optional<Uuid>& after) {
  auto chain = TROV_TRY(after_chain(wt, store, after));
  return stack_chain(wt, chain);
}

// ---------------------------------------------------------------- push

client::Result<void> push_version(client::Client& client, const local::LocalStore& store, std::string_view project,
                                  local::LocalChangeset& record, bool force) {
  return sync::push_version(client, store, project, record, force);
}

client::Result<void> push_record(client::Client& client, const local::LocalStore& store, std::string_view project,
                                 local::LocalChangeset& record) {
  return push_version(client, store, project, record, false);
}

// ---------------------------------------------------------------- the core

namespace {

// When the recorded changeset is the only one applied, without conflicts,
// and each of its changes starts from the base's entry, what the applied set
// composes to is the base with the changes put in: kept for the next status
// and diff, which then need not compose it.
// Of a record without conflicts, given its changes: none when it is not
// one of these.
// The base with the changes on it, each (path, file) handed to `put` in
// path order; false (and the rest not handed) when the changes are not on
// that base.
template <class Put>
bool compose_sole(const worktree::Worktree& wt, const Uuid& target, const std::vector<FileChange>& changes, Put&& put) {
  if (wt.state.applied.size() != 1 || wt.state.applied.front() != target) return false;
  // A record's changes are in path order (step 15), as the base is: one
  // pass over both. Any other list is left to the next full scan.
  if (std::adjacent_find(changes.begin(), changes.end(),
                         [](const auto& a, const auto& b) { return !(a.path < b.path); }) != changes.end())
    return false;
  auto b = wt.base.begin();
  for (const FileChange& c : changes) {
    for (; b != wt.base.end() && b->first < c.path; ++b) put(b->first, b->second);
    const FileRef* at = b != wt.base.end() && b->first == c.path ? &(b++)->second : nullptr;
    if (!same_entry(opt(at), c.old)) return false;
    if (c.new_) put(c.path, *c.new_);
  }
  for (; b != wt.base.end(); ++b) put(b->first, b->second);
  return true;
}

std::optional<FileMap> sole_composition(const worktree::Worktree& wt, const Uuid& target,
                                        const std::vector<FileChange>& changes) {
  FileMap composed;
  if (!compose_sole(wt, target, changes,
                    [&](const std::string& path, const FileRef& ref) { composed.emplace_hint(composed.end(), path, ref); }))
    return std::nullopt;
  return composed;
}

// The same as pairs that view the paths of the base and the changes: for
// a composition that is only written out, without a map of it made.
std::optional<std::vector<std::pair<std::string_view, FileRef>>> sole_files(const worktree::Worktree& wt,
                                                                           const Uuid& target,
                                                                           const std::vector<FileChange>& changes) {
  std::vector<std::pair<std::string_view, FileRef>> files;
  files.reserve(wt.base.size() + changes.size());
  if (!compose_sole(wt, target, changes,
                    [&](std::string_view path, const FileRef& ref) { files.emplace_back(path, ref); }))
    return std::nullopt;
  return files;
}

}  // namespace

namespace {

// How record_core is run: `before_change` is called just before the record
// or the applied set is first written; `push_unchanged` still sends a record
// with no new changes that holds what the server lacks (a changeset just
// started, a new title or note); `record_out`, when given, receives the
// record as the core left it.
struct CoreRun {
  std::function<void()> before_change;
  bool push_unchanged = true;
  local::LocalChangeset* record_out = nullptr;
  std::function<std::string(const std::vector<RecordedFile>&)> render_files;
};

client::Result<RecordReport> record_core(const ctx::Ctx& ctx, worktree::Worktree& wt, const local::LocalStore& store,
                                         const Uuid& target, const std::vector<std::string>& selected,
                                         const OverrideMap& overrides, bool force, const CoreRun& run) {
  const std::string short_id = local::short_id(target);
  // 6 (begun here): the working files are scanned while the record is read
  // and checked. The scan changes only the worktree's index, which neither
  // reads.
  client::Result<worktree::ScannedFiles> scanning;
  std::jthread scanner([&] { scanning = worktree::scan_sorted(wt); });
  // 1-5: checks that change nothing.
  // The record, its changes left in the applied set when the stored text
  // holds those very changes (a large record reads slowly, and copies
  // slowly).
  std::optional<local::LocalChangeset> found;
  auto applied_entry = wt.applied.find(target);
  // Room for the new list of changes is made, its memory touched, while the
  // record is read and the scan finishes (memory new to the process is
  // slow to touch the first time). For a record of every path it is a copy
  // of the applied changes, which the new list mostly carries over.
  std::vector<FileChange> room;
  const bool copying_ahead = applied_entry != wt.applied.end() && wt.state.view.empty() && selected.empty() &&
                             overrides.empty();
  std::jthread making_room([&room, &wt, copying_ahead, applied_entry] {
    if (copying_ahead) room = copy_of(applied_entry->second);
    else room.resize((applied_entry == wt.applied.end() ? 0 : applied_entry->second.size()) + 16);
  });
  auto known =
      applied_entry == wt.applied.end() ? std::nullopt : worktree::applied_changes_text_unchecked(wt, target);
  std::optional<local::KnownText> known_text;  // offered to the undo point
  if (known) {
    // Whether applied.json still holds the applied set is checked while the
    // stored record is compared with its text there.
    bool holds = false;
    std::jthread checking([&] { holds = worktree::applied_text_holds(wt); });
    auto knowing = local::get_changeset_knowing(store, target, *known, {}, &known_text);
    checking.join();
    if (!holds) {
      known.reset();
      known_text.reset();
    } else {
      found = TROV_TRY(std::move(knowing));
    }
  }
  if (!known) found = TROV_TRY(local::get_changeset(store, target));
  if (!found)
    return std::unexpected(client::Error::user(fmt::format("no local record of changeset {}", short_id),
                                               "apply it with `trov apply <id>`"));
  local::LocalChangeset rec = std::move(*found);
  // The memory in which SQLite makes the row it writes, a text as long as
  // the one it holds now, is made ahead while the changes are worked out.
  std::jthread reserving;
  if (known_text && known_text->joined.empty())
    reserving = std::jthread([size = known_text->head.size() * 2 + known->size() + (size_t{1} << 20)] {
      sqlite::reserve_large_block(size);
    });
  // The changes before this record (until steps 20-21 take them).
  const std::vector<FileChange>& before_changes = known_text ? applied_entry->second : rec.changes;
  // Those changes by path, sorted on a thread of their own while the scan
  // finishes.
  std::optional<ChangesByPath> before_by_path;
  std::jthread sorting_before([&] { before_by_path.emplace(before_changes); });
  TROV_TRY(go_to::require_at_tip(wt.state, "record edits"));
  if (rec.state == "landed")
    return std::unexpected(client::Error::user(fmt::format("changeset `{}` already landed", short_id),
                                               "start a new one with `trov new \"<title>\"`"));
  if (rec.base_seq != wt.state.base_seq)
    return std::unexpected(client::Error::user(
        fmt::format("changeset `{}` is anchored to seq {} but this worktree is at seq {}", short_id, rec.base_seq,
                    wt.state.base_seq),
        "run `trov sync` first"));
  // (Changes taken from the applied set are those it holds.)
  if (auto entry = wt.applied.find(target); !known_text && entry != wt.applied.end() && entry->second != rec.changes)
    return std::unexpected(client::Error::user(
        fmt::format("changeset `{}` changed since this worktree last synced (another worktree or client updated it)",
                    short_id),
        "run `trov sync` to merge those changes in here, then record again"));

  // The texts an undo point stores (this record's row, and applied.json, as
  // they are) are cut and hashed, and the working files' cache it starts
  // from is read, while the changes are worked out; nothing comes of it
  // when there is nothing to record.
  std::vector<local::TextPlan> plans;
  std::optional<worktree::WorkingCache> last_cache;
  std::jthread planning;
  if (run.before_change)
    planning = std::jthread([&, known = known_text ? &*known_text : nullptr](std::stop_token stop) {
      last_cache = worktree::read_working_cache(wt.root);
      if (!known || stop.stop_requested()) return;
      // (A row that holds its text by its parts is stored by their join.)
      if (known->joined.empty()) {
        known->made = known->text();
        if (stop.stop_requested()) return;
        plans.push_back(local::plan_text(known->made));
      }
      if (!wt.applied_text || stop.stop_requested()) return;
      // applied.json holds this record's changes as its row does: planned
      // from the row's parts, only its ends are cut and hashed.
      const std::string_view applied = wt.applied_text->bytes();
      const auto start = reinterpret_cast<uintptr_t>(applied.data());
      const auto changes_at = reinterpret_cast<uintptr_t>(known->changes_json.data());
      if (!known->parts.ends.empty() && changes_at >= start &&
          changes_at - start + known->changes_json.size() <= applied.size()) {
        const int64_t offset[] = {static_cast<int64_t>(changes_at - start) -
                                  static_cast<int64_t>(known->changes_offset())};
        plans.push_back(local::plan_text_after(applied, known->pieces(), known->parts, offset));
      } else {
        plans.push_back(local::plan_text(applied));
      }
    });

  // 6-8: the working files, the other changesets, this one's base.
  scanner.join();
  worktree::ScannedFiles scanned = TROV_TRY(std::move(scanning));
  FileMap others = TROV_TRY(compose_applied(wt, store, target)).files;
  // B, without a copy of the base when nothing is stacked below C.
  std::vector<Uuid> chain = TROV_TRY(after_chain(wt, store, rec.after));
  FileMap stacked;
  if (!chain.empty()) stacked = stack_chain(wt, chain);
  const FileMap& base = chain.empty() ? wt.base : stacked;
  auto inside = [&](std::string_view p) {
    return object::path_under(p, wt.state.view) && object::path_under(p, selected);
  };

  // The changeset's earlier changes by path: what this record can carry
  // over untouched.
  sorting_before.join();
  ChangesByPath& before = *before_by_path;
  auto earlier = [&](std::string_view path) { return before.find(path); };
  // Whether the earlier change of the path already had this new content.
  auto same_new = [](const FileChange& c, const FileChange* prev) {
    return c.new_ && prev && prev->new_ && prev->new_->same_content(*c.new_);
  };

  making_room.join();
  std::vector<FileChange> list;
  std::vector<const FileChange*> earlier_of;
  std::vector<char> working;  // whether the change's working blob may need storing
  std::vector<char> carried;  // the changes carried over whole (16), when known here
  std::vector<std::string_view> candidates;
  std::vector<std::vector<std::pair<size_t, size_t>>> three_ways;  // (candidate, place)
  // (Without a view or a selection, every path is inside.)
  const bool all_inside = wt.state.view.empty() && selected.empty();
  auto known_new = [&](size_t i) { return list[i].new_ && same_new(list[i], earlier_of[i]); };
  // Long lists are gone through in runs of this many on several threads.
  constexpr size_t RUN = 2048;

  // 9-11 the short way: a record of every path where each path's change
  // follows from the maps alone carries the earlier changes over whole
  // where they still hold, and works out only the paths where they do not.
  std::optional<CarryWalk> carry;
  if (all_inside && overrides.empty() && rec.conflicts.empty() && before.in_order_of(before_changes))
    carry = carry_walk(scanned, others, base, before);
  // (Deletions beside additions may be renames, found on the whole list.)
  if (carry && carry->deletes && carry->adds) carry.reset();
  // With nothing that differs, the list is the earlier one as it stands,
  // and is not made.
  const bool carried_all = carry && carry->differ.empty();
  // (The room holds a copy of the earlier changes.)
  const bool copied_ahead = copying_ahead && known_text.has_value();
  if (carry && !carried_all) {
    const std::vector<CarryWalk::Differ>& differ = carry->differ;
    // The spans of earlier changes carried over, each at its place in the
    // new list; the differing paths' changes between them.
    struct Span {
      size_t at, from, n;
    };
    std::vector<Span> spans;
    std::vector<size_t> differ_at(differ.size(), SIZE_MAX);
    size_t at = 0, from = 0;
    bool in_place = true;  // each differing path replaces its earlier change
    auto by_path = [](const FileChange& c, std::string_view p) { return std::string_view(c.path) < p; };
    for (size_t d = 0; d < differ.size(); ++d) {
      const size_t to = static_cast<size_t>(
          std::lower_bound(before_changes.begin() + static_cast<std::ptrdiff_t>(from), before_changes.end(),
                           differ[d].path, by_path) -
          before_changes.begin());
      if (to > from) spans.push_back({at, from, to - from});
      at += to - from;
      from = to;
      const bool had = from < before_changes.size() && before_changes[from].path == differ[d].path;
      if (had) ++from;
      if (differ[d].gives_change) differ_at[d] = at++;
      in_place &= had && differ[d].gives_change;
    }
    if (from < before_changes.size()) spans.push_back({at, from, before_changes.size() - from});
    at += before_changes.size() - from;
    if (copied_ahead && in_place) {
      list = std::move(room);
    } else {
      // A long span is moved or copied in parts on several threads.
      list.resize(at);
      constexpr size_t PART = SHARED_RUN;
      std::vector<Span> parts;
      for (const Span& sp : spans)
        for (size_t k = 0; k < sp.n; k += PART) parts.push_back({sp.at + k, sp.from + k, std::min(PART, sp.n - k)});
      platform::parallel_for(parts.size(), [&](size_t k) {
        const Span& part = parts[k];
        for (size_t i = 0; i < part.n; ++i)
          list[part.at + i] = copied_ahead ? std::move(room[part.from + i]) : before_changes[part.from + i];
      }, 8);
      platform::discard(std::move(room));
    }
    earlier_of.assign(at, nullptr);
    working.assign(at, 0);
    carried.assign(at, 0);
    for (const Span& sp : spans)
      for (size_t i = 0; i < sp.n; ++i) {
        earlier_of[sp.at + i] = &before_changes[sp.from + i];
        carried[sp.at + i] = 1;
      }
    for (size_t d = 0; d < differ.size(); ++d) {
      if (differ_at[d] == SIZE_MAX) continue;
      const size_t i = differ_at[d];
      const CarryWalk::Differ& dp = differ[d];
      list[i] = FileChange{std::string(dp.path), opt(dp.base), opt(dp.working), std::nullopt, {}};
      earlier_of[i] = dp.earlier;
      // A blob the changeset recorded before is stored already.
      working[i] = dp.working && !same_new(list[i], dp.earlier);
    }
  } else if (carried_all) {
    platform::discard(std::move(room));
  } else {
    list = std::move(room);
    list.clear();  // its room stays
  }

  // 9: changes outside the selection stay as they are. Beside the list,
  // each change's earlier one, looked up once.
  if (!carry) {
    list.reserve(before_changes.size() + 16);
    earlier_of.reserve(before_changes.size() + 16);
    if (!all_inside)
      for (const FileChange& c : before_changes)
        if (!inside(c.path)) {
          list.push_back(c);
          earlier_of.push_back(earlier(c.path));
        }

    // 10: candidate paths, ascending: the maps' keys merged.
    auto keys_inside = [&](const FileMap& m) {
      std::vector<std::string_view> out;
      out.reserve(m.size());
      for (const auto& [p, _] : m)
        if (inside(p)) out.push_back(p);
      return out;
    };
    candidates.reserve(scanned.size());
    for (const auto& [p, _] : scanned)
      if (all_inside || inside(p)) candidates.push_back(p);
    {
      // All are sorted already: the maps' keys, the overrides' and (nearly
      // always) the paths of the record's changes. Merged, each path once (the
      // lists mostly hold the same paths: a path on both is taken once, after
      // one comparison).
      auto merge_into = [&](const std::vector<std::string_view>& more) {
        if (more.empty()) return;
        std::vector<std::string_view> merged;
        merged.reserve(candidates.size() + more.size());
        auto put = [&](std::string_view p) {
          if (merged.empty() || merged.back() != p) merged.push_back(p);
        };
        auto a = candidates.cbegin();
        auto b = more.cbegin();
        while (a != candidates.cend() && b != more.cend()) {
          if (*a == *b) {
            put(*a++);
            ++b;
          } else if (*a < *b) {
            put(*a++);
          } else {
            put(*b++);
          }
        }
        for (; a != candidates.cend(); ++a) put(*a);
        for (; b != more.cend(); ++b) put(*b);
        candidates = std::move(merged);
      };
      merge_into(keys_inside(others));
      std::vector<std::string_view> extra;
      for (const auto& [p, _] : overrides)
        if (inside(p)) extra.push_back(p);
      merge_into(extra);
      // The paths of the record's changes, in order already.
      extra.clear();
      extra.reserve(before.entries().size());
      for (const auto& [path, _] : before.entries())
        if (all_inside || inside(path)) extra.push_back(path);
      merge_into(extra);
    }

    // 11-13: per path, in one write transaction. What follows from the maps
    // alone (nearly every path) is worked out in runs on several threads, in
    // two passes over the maps alongside the ascending candidates: which paths
    // give a change, then each change in its place in the list. A path the
    // other changesets changed against this one's base (which reads and
    // writes the store) holds a place, filled here in path order.
    enum class Gives : uint8_t { Nothing, Change, ThreeWay };
    const size_t runs = (candidates.size() + RUN - 1) / RUN;
    // Calls each(k, gives, w, b, overridden) for the candidates of run r.
    auto walk_run = [&](size_t r, auto&& each) {
      const size_t lo = r * RUN, hi = std::min(candidates.size(), lo + RUN);
      Cursor scan_at(scanned, candidates[lo]);
      Cursor others_at(others, candidates[lo]), base_at(base, candidates[lo]), override_at(overrides, candidates[lo]);
      for (size_t k = lo; k < hi; ++k) {
        const std::string_view pv = candidates[k];
        const FileRef* ov = override_at.at(pv);
        const bool overridden = ov != nullptr;
        const FileRef* w = overridden ? ov : scan_at.at(pv);
        const FileRef* o = others_at.at(pv);
        const FileRef* b = base_at.at(pv);
        const std::optional<FileRef> wo = opt(w), oo = opt(o), bo = opt(b);
        const Gives gives = same_entry(wo, oo) ? Gives::Nothing : same_entry(oo, bo) ? Gives::Change : Gives::ThreeWay;
        each(k, gives, wo, bo, overridden);
      }
    };
    std::vector<size_t> places(runs + 1, 0);  // where each run's changes start, after the kept ones
    platform::parallel_for(runs, [&](size_t r) {
      size_t n = 0;
      walk_run(r, [&](size_t, Gives g, const auto&, const auto&, bool) { n += g != Gives::Nothing; });
      places[r + 1] = n;
    }, 8);
    places[0] = list.size();
    for (size_t r = 0; r < runs; ++r) places[r + 1] += places[r];
    list.resize(places[runs]);
    earlier_of.resize(places[runs]);
    working.assign(places[runs], 0);
    three_ways.resize(runs);
    platform::parallel_for(runs, [&](size_t r) {
      size_t at = places[r];
      size_t before_at = 0;
      walk_run(r, [&](size_t k, Gives g, const std::optional<FileRef>& w, const std::optional<FileRef>& b,
                      bool overridden) {
        if (g == Gives::Nothing) return;
        if (g == Gives::ThreeWay) {
          three_ways[r].emplace_back(k, at++);
          return;
        }
        const std::string_view pv = candidates[k];
        list[at] = FileChange{std::string(pv), b, w, std::nullopt, {}};
        earlier_of[at] = before.find(pv, before_at);
        // A blob the changeset recorded before is stored already.
        working[at] = w && !overridden && !same_new(list[at], earlier_of[at]);
        ++at;
      });
    }, 8);
  }  // the whole way
  std::vector<size_t> working_blobs;  // changes whose working file's blob may need storing
  auto txn = TROV_TRY(local::begin_immediate(store));
  auto per_path = [&]() -> client::Result<void> {
    std::vector<char> dropped;  // the three-way places left without a change
    for (const auto& [k, at] : std::views::join(three_ways)) {
      const std::string p(candidates[k]);
      const std::optional<FileRef> ov = lookup(overrides, p);
      const bool overridden = ov.has_value();
      std::optional<FileRef> w = overridden ? ov : lookup(scanned, p);
      std::optional<FileRef> o = lookup(others, p);
      std::optional<FileRef> b = lookup(base, p);
      earlier_of[at] = earlier(p);
      auto drop = [&, at = at] {
        if (dropped.empty()) dropped.resize(list.size(), 0);
        dropped[at] = 1;
      };
      // The other changesets changed p against this one's base: separate
      // the edits three-way.
      std::optional<Bytes> ours;
      if (overridden) ours = TROV_TRY(entry_content(store, w));
      else ours = TROV_TRY(worktree::read_file(wt, p));
      std::optional<Bytes> theirs = TROV_TRY(entry_content(store, b));
      std::optional<Bytes> common = TROV_TRY(entry_content(store, o));
      MergeOutcome r = merge::merge_texts(common, ours, theirs, {"working tree", "other applied changesets", "base"});
      if (!r.is_clean())
        return std::unexpected(client::Error::user(
            fmt::format("your edits to `{}` overlap changes from another applied changeset", p), overlap_hint()));
      MergeOutcome check = merge::merge_texts(theirs, r.content, common, {"ours", "base", "theirs"});
      if (!check.is_clean() || check.content != ours)
        return std::unexpected(client::Error::user(
            fmt::format("cannot separate your edits to `{}` from another applied changeset's", p), overlap_hint()));
      if (!r.content) {
        if (b) list[at] = FileChange{p, b, std::nullopt, std::nullopt, {}};
        else drop();
        continue;
      }
      Hash blob = TROV_TRY(store.put(ObjectKind::Blob, *r.content));
      FileRef entry{blob, w ? w->exec : false, false, std::nullopt};
      if (b && b->blob == blob && b->exec == entry.exec && !b->link) {
        drop();
        continue;
      }
      list[at] = FileChange{p, b, entry, std::nullopt, {}};
    }
    // The places left empty go, and the list closes up.
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!dropped.empty() && dropped[i]) continue;
      if (kept != i) {
        list[kept] = std::move(list[i]);
        earlier_of[kept] = earlier_of[i];
        working[kept] = working[i];
        if (!carried.empty()) carried[kept] = carried[i];
      }
      if (working[kept]) working_blobs.push_back(kept);
      ++kept;
    }
    list.resize(kept);
    earlier_of.resize(kept);
    return store_working_blobs(wt, store, list, working_blobs);
  };
  auto done = per_path();
  auto committed = local::commit(std::move(txn));
  if (!done) return std::unexpected(std::move(done).error());
  if (!committed) return std::unexpected(std::move(committed).error());

  // 14: conflict markers, in what this record changes (content the
  // changeset already held was checked, or forced, when it was recorded;
  // a working file stored by this process was checked as it was read).
  // Each change in runs of its own; what they leave, here in list order.
  const size_t list_runs = (list.size() + RUN - 1) / RUN;
  auto over_list = [&](const std::function<void(size_t)>& each) {
    platform::parallel_for(list_runs, [&](size_t r) {
      for (size_t i = r * RUN; i < std::min(list.size(), (r + 1) * RUN); ++i) each(i);
    }, 8);
  };
  if (!force) {
    std::vector<std::vector<size_t>> unknown(list_runs);  // changes with new content
    over_list([&](size_t i) {
      if (list[i].new_ && !known_new(i)) unknown[i / RUN].push_back(i);
    });
    for (size_t i : std::views::join(unknown)) {
      const FileChange& c = list[i];
      if (worktree::stored_without_markers(c.new_->blob)) continue;
      Bytes content = TROV_TRY(store.get_blob(c.new_->blob));
      if (merge::has_conflict_markers(content))
        return std::unexpected(client::Error::user(fmt::format("`{}` still has conflict markers", c.path),
                                                   "resolve them (or pass --force to record them anyway)"));
    }
  }

  // 15: path order, renames.
  // (The short way gives them in order, without deletions beside
  // additions, among which renames would be found.)
  auto by_path = [](const FileChange& a, const FileChange& b) { return a.path < b.path; };
  if (!carry && !std::is_sorted(list.begin(), list.end(), by_path)) {
    std::stable_sort(list.begin(), list.end(), by_path);
    for (size_t i = 0; i < list.size(); ++i) earlier_of[i] = earlier(list[i].path);
    carried.clear();
  }
  if (!carry) TROV_TRY(changeset::detect_renames(store, list));  // in place: neither order nor paths change

  // 16: ops carried over from the previous changes of the same path. A
  // change the changeset already holds as it is (same old and new content,
  // its graph recorded, no conflict left in it) is taken over whole: its
  // graph would be rebuilt to the same one.
  std::set<std::string_view> conflicted;
  for (const Conflict& k : rec.conflicts) conflicted.insert(k.path);
  carried.resize(list.size(), 0);
  over_list([&](size_t i) {
    if (carried[i]) return;  // carried over whole by the short way
    FileChange& c = list[i];
    const FileChange* prev = earlier_of[i];
    if (!prev || !same_entry(prev->old, c.old) || prev->renamed_from != c.renamed_from) return;
    if (same_new(c, prev) && prev->old == c.old && prev->new_->graph && !conflicted.contains(c.path)) {
      c = *prev;
      carried[i] = 1;
    } else {
      c.ops = prev->ops;
    }
  });

  // 17: what the graphs need, best effort.
  {
    std::vector<FileRef> olds;
    std::vector<Hash> ops;
    for (size_t i = 0; i < list.size(); ++i) {
      if (carried[i]) continue;
      const FileChange& c = list[i];
      if (c.old) olds.push_back(*c.old);
      ops.insert(ops.end(), c.ops.begin(), c.ops.end());
    }
    if (!olds.empty() || !ops.empty())
      if (auto client = ctx::client_for(ctx, wt.state.server))
        fetch::fetch_needed_objects(client->get(), store, wt.state.project, olds, ops);
  }

  // 18: file graphs.
  auto size_of = [&](const FileChange& c) -> uint64_t {
    auto it = wt.index.find(c.path);
    return it == wt.index.end() ? 0 : it->second.size;
  };
  std::vector<Conflict> conflicts = TROV_TRY(graphs_of_changes(store, list, carried, size_of));

  RecordReport report;
  std::optional<sync::PushObjects> to_push;
  // The composition to keep is made while the worktree is saved, and kept
  // while the record is pushed.
  std::optional<FileMap> sole;
  std::optional<worktree::ExpectedDraft> draft;  // of the composition, when made ahead
  std::jthread composing;
  std::jthread keeping;
  // Writes applied.cache, from wt.applied as the save left it.
  std::jthread cache_writing;
  auto finish = [&]() -> RecordReport {
    if (keeping.joinable()) keeping.join();
    if (cache_writing.joinable()) cache_writing.join();
    platform::discard(std::move(scanned));
    if (run.record_out) *run.record_out = std::move(rec);
    return std::move(report);
  };
  auto diverged_warning = [&] {
    return fmt::format(
        "`{}` has diverged from the server; resolve with `trov resolve {} --merge` (or `--mine` / `--theirs`)",
        short_id, short_id);
  };
  // (The short way's list differs from the earlier one, if at all, in the
  // changes it did not carry over.)
  auto same_list = [&] {
    if (carried_all) return true;
    if (list.size() != before_changes.size()) return false;
    if (!carry) return list == before_changes;
    for (size_t i = 0; i < list.size(); ++i)
      if (!carried[i] && list[i] != before_changes[i]) return false;
    return true;
  };
  const bool unchanged = same_list() && conflicts == rec.conflicts;
  if (unchanged) {
    // Nothing to record: no new version and nothing written but the index.
    TROV_TRY(worktree::save(wt));
    // The record goes out, and is pushed, with its changes.
    if (known_text && (run.record_out || (run.push_unchanged && rec.dirty))) rec.changes = before_changes;
    if (!run.push_unchanged || !rec.dirty) {
      if (rec.diverged) report.warning = diverged_warning();
      return finish();
    }
  } else {
    // The worktree's copy of the changes is made while they are written
    // (from their buffer, which the record takes over below).
    std::vector<FileChange> applied_changes;
    std::jthread copying(
        [&applied_changes, from = std::span<const FileChange>(list)] { applied_changes = copy_of(from); });
    // The report is made, and the new changes written as JSON once (in
    // the record's text and for applied.json), while the undo point is
    // taken (which reads neither). Room for about the text of the changes
    // before (a long text grown by doubling copies itself and touches twice
    // its memory).
    std::jthread reporting([&] {
      report.files = report_files(list);
      if (run.render_files) report.files_text = run.render_files(report.files);
    });
    std::jthread counting([&] { report.changed = count_changed(before_changes, before, list); });
    local::RecordText record_text(rec, known ? known->size() + known->size() / 64 : 0);
    // (Taking the bytes of the changes carried over from their text before.)
    const local::ChangesText was{&before_changes, known ? *known : std::string_view()};
    std::jthread writing([&] { local::append_changes_json(record_text.text(), list, known ? &was : nullptr); });
    if (run.before_change) {
      // The undo point holds the working files this record saw, of the
      // worktree as it loaded it.
      if (planning.joinable()) planning.join();
      // (The applied set was found on disk with the changes known.)
      worktree::OfferScan offer(
          wt.root, scanned,
          {.wt = &wt, .store = &store, .last_cache = &last_cache, .applied_on_disk = known.has_value()});
      local::OfferText offer_text(known_text ? &*known_text : nullptr);
      local::OfferPlans offer_plans(&plans);
      run.before_change();
    }
    reporting.join();
    counting.join();
    writing.join();

    // 20-21: the record and the applied set.
    // The record as it was, to go back to: its changes are moved, not
    // copied (out of the applied set when they were left there, which
    // then holds none until it takes the new ones).
    local::LocalChangeset previous;
    {
      std::vector<FileChange> old_changes =
          known_text ? std::exchange(applied_entry->second, {}) : std::exchange(rec.changes, {});
      previous = rec;
      previous.changes = std::move(old_changes);
    }
    rec.changes = std::move(list);
    rec.dirty = true;
    rec.conflicts = std::move(conflicts);
    // It reads the base and the changes, which nothing changes from here
    // (nor the applied set, when it has no other changeset the draft would
    // need).
    if (rec.conflicts.empty()) {
      const bool alone = wt.applied.empty() || (wt.applied.size() == 1 && wt.applied.begin()->first == target);
      composing = std::jthread([&, alone] {
        if (!alone) {
          sole = sole_composition(wt, target, rec.changes);
          return;
        }
        if (auto files = sole_files(wt, target, rec.changes)) {
          draft = worktree::draft_expected(wt.base, {{target, static_cast<uint32_t>(rec.changes.size())}},
                                           {&rec.changes}, *files);
          platform::discard(std::move(*files));
        }
      });
    }
    // applied.json is written from the changes' text, where it lies, beside
    // its place while the record is saved; the record's text is finished
    // first, and stays as it is from there.
    local::finish_record_text(rec, record_text);
    worktree::StagedApplied staged =
        worktree::stage_applied(wt, worktree::WrittenChanges{target, record_text.changes_json()}, &rec.changes);
    // What the push sends is collected while the record is saved (the
    // blobs the record named before are stored).
    std::jthread collecting([&] { to_push = sync::push_objects(rec.changes, previous.changes); });
    // Cut short from here until applied.json holds the changes too, the
    // record leaves a note by which the next command makes the two agree.
    {
      const auto gen = TROV_TRY(local::changeset_generation(store, target));
      TROV_TRY(worktree::begin_recording(wt.root, target, gen ? *gen + 1 : 0));
    }
    TROV_TRY(local::save_changeset(store, rec, record_text, known_text ? &*known_text : nullptr));
    // What the record wrote is copied into the store's file while the
    // worktree is saved, the record pushed and the outcome printed, rather
    // than when the store is closed.
    local::checkpoint_aside(store);
    copying.join();
    platform::discard(std::exchange(wt.applied[target], std::move(applied_changes)));
    if (auto saved = worktree::save(wt, std::move(staged), cache_writing); !saved) {
      // The worktree did not take the changes (a full disk): the record goes
      // back as it was, so that the two still agree and the edits stay
      // unrecorded rather than half recorded.
      collecting.join();
      (void)local::save_changeset(store, previous);
      return std::unexpected(std::move(saved).error());
    }
    worktree::end_recording(wt.root);
    collecting.join();
    if (composing.joinable()) {
      composing.join();  // made while the row and the worktree were saved
      if (draft) {
        // Kept while the record is pushed and its outcome printed, from
        // what it needs of the worktree as saved.
        platform::leave_to_exit(worktree::expected_keeper(wt, std::move(*draft)));
      } else if (sole) {
        // It reads only the worktree (the applied changes are the
        // record's), which the push leaves alone.
        keeping = std::jthread([&] {
          worktree::keep_expected(wt, *sole);
          platform::discard(std::move(*sole));
        });
      }
    }
    platform::discard(std::move(previous));
    platform::drop_soon(std::move(record_text));
  }

  // 22: push.
  if (rec.diverged) {
    report.warning = diverged_warning();
    return finish();
  }
  auto pushed = [&]() -> client::Result<void> {
    auto client = TROV_TRY(ctx::client_for(ctx, wt.state.server));
    if (!to_push) return push_record(*client, store, wt.state.project, rec);
    return sync::push_version(*client, store, wt.state.project, rec, false, std::move(*to_push));
  }();
  if (pushed) {
    report.version = rec.server_version;
    return finish();
  }
  const client::Error& err = pushed.error();
  if (error::is_offline(err)) {
    report.queued = true;
  } else if (TROV_TRY(sync::note_diverged(store, rec, err))) {
    report.warning = fmt::format("{}. Resolve with `trov resolve {} --merge` (or `--mine` / `--theirs`)",
                                 err.display(), short_id);
  } else {
    report.warning = fmt::format("recorded locally, but the server rejected it: {}", err.display());
  }
  return finish();
}

}  // namespace

client::Result<RecordReport> record_changes(const ctx::Ctx& ctx, worktree::Worktree& wt,
                                            const local::LocalStore& store, const Uuid& target,
                                            const std::vector<std::string>& selected, const OverrideMap& overrides,
                                            bool force) {
  return record_core(ctx, wt, store, target, selected, overrides, force, CoreRun{});
}

client::Result<RecordReport> record_into(const ctx::Ctx& ctx, worktree::Worktree& wt, const local::LocalStore& store,
                                         const Uuid& target, const std::vector<std::string>& selected, bool force) {
  return record_changes(ctx, wt, store, target, selected, OverrideMap{}, force);
}

// ---------------------------------------------------------------- the target

client::Result<Uuid> resolve_applied(const worktree::Worktree& wt, const local::LocalStore& store,
                                     std::string_view text) {
  auto spec = TROV_TRY(revision::parse(text));
  const auto* cs = std::get_if<revision::Changeset>(&spec);
  if (!cs)
    return std::unexpected(client::Error::user(fmt::format("{} is not a changeset", text),
                                               "name an applied changeset, e.g. `af13f842`; see `trov status`"));
  auto ids = TROV_TRY(ctx::local_ids_with_prefix(store, cs->id));
  std::vector<Uuid> applied;
  for (const Uuid& id : ids)
    if (std::find(wt.state.applied.begin(), wt.state.applied.end(), id) != wt.state.applied.end())
      applied.push_back(id);
  if (applied.empty())
    return std::unexpected(client::Error::user(fmt::format("no applied changeset matches {}", cs->id),
                                               "see `trov status`; apply one with `trov apply <id>`"));
  if (applied.size() > 1)
    return std::unexpected(
        client::Error::user(fmt::format("{} matches several changesets", cs->id), "use more characters of the id"));
  const Uuid id = applied.front();
  if (!cs->version) return id;
  auto rec = TROV_TRY(local::get_changeset_head(store, id));
  if (rec && rec->server_version == cs->version) return id;
  std::string have = rec && rec->server_version ? fmt::format("version {}", *rec->server_version)
                                                : std::string("an unsynced version");
  std::string short_id = local::short_id(id);
  return std::unexpected(client::Error::user(
      fmt::format("{} is version {}, but this worktree has {} at {}", text, *cs->version, short_id, have),
      fmt::format("this command acts on the version you have: use `{}`", short_id)));
}

// ---------------------------------------------------------------- hunks and paths

namespace {

client::Result<diff::FileDiff> unrecorded_diff(const worktree::Worktree& wt, std::string path, std::string kind,
                                               std::optional<FileRef> old_entry, std::optional<FileRef> new_entry,
                                               std::optional<Bytes> old_content) {
  diff::FileDiff fd;
  fd.path = std::move(path);
  fd.kind = std::move(kind);
  fd.old_entry = std::move(old_entry);
  fd.new_entry = std::move(new_entry);
  fd.old_content = std::move(old_content);
  fd.new_content = TROV_TRY(worktree::read_file(wt, fd.path));
  diff::compute_hunks(fd);
  return fd;
}

}  // namespace

client::Result<std::vector<diff::FileDiff>> unrecorded_file_diffs(worktree::Worktree& wt,
                                                                  const local::LocalStore& store) {
  FileMap current = TROV_TRY(worktree::scan(wt));
  FileMap expected = TROV_TRY(compose_applied(wt, store, std::nullopt)).files;
  worktree::keep_expected(wt, expected);
  std::vector<diff::FileDiff> out;
  for (const auto& [path, kind] : worktree::diff_file_maps(expected, current)) {
    if (!out.empty() && out.back().path == path) continue;
    std::optional<FileRef> old_entry = lookup(expected, path);
    auto old_content = TROV_TRY(entry_content(store, old_entry));
    out.push_back(TROV_TRY(unrecorded_diff(wt, path, kind, std::move(old_entry), lookup(current, path),
                                           std::move(old_content))));
  }
  return out;
}

client::Result<std::optional<std::vector<diff::FileDiff>>> quick_file_diffs(
    const worktree::Worktree& wt, const local::LocalStore& store, std::vector<worktree::Unrecorded> changes,
    const std::function<bool(std::string_view)>& wanted) {
  std::vector<diff::FileDiff> out;
  for (worktree::Unrecorded& u : changes) {
    if (!wanted(u.path)) continue;
    std::optional<Bytes> old_content;
    if (u.expected) {
      // A composed blob since collected: the whole way composes it again.
      old_content = TROV_TRY(store.get_raw(u.expected->blob));
      if (!old_content) return std::optional<std::vector<diff::FileDiff>>{};
    }
    out.push_back(TROV_TRY(unrecorded_diff(wt, std::move(u.path), std::move(u.kind), std::move(u.expected),
                                           std::move(u.current), std::move(old_content))));
  }
  return std::optional<std::vector<diff::FileDiff>>(std::move(out));
}

Bytes partial_text(const diff::FileDiff& fd, const std::set<std::string>& chosen) {
  auto text = [](const std::optional<Bytes>& b) -> BytesView {
    if (!b || !merge::is_utf8(*b)) return {};
    return *b;
  };
  return hunks::apply_selected(text(fd.old_content), text(fd.new_content), fd.hunks, chosen);
}

client::Result<Selection> select(const ctx::Ctx& ctx, worktree::Worktree& wt, const local::LocalStore& store,
                                 const std::vector<std::string>& args) {
  Selection sel;
  std::vector<std::string> hunk_ids;
  for (const std::string& a : args) {
    if (is_hunk_id(a)) {
      std::error_code ec;
      auto st = fs::symlink_status(fs::path(a), ec);
      if (ec || !fs::exists(st)) {
        hunk_ids.push_back(a);
        continue;
      }
    }
    sel.paths.push_back(TROV_TRY(ctx::worktree_path(ctx, wt, a)));
  }
  if (hunk_ids.empty()) return sel;
  const std::vector<std::string> given = sel.paths;
  std::vector<diff::FileDiff> diffs = TROV_TRY(unrecorded_file_diffs(wt, store));
  std::map<std::string, std::set<std::string>> chosen;
  for (const std::string& id : hunk_ids) {
    const diff::FileDiff* hit = nullptr;
    for (const diff::FileDiff& fd : diffs) {
      bool match = fd.whole_file == id ||
                   std::any_of(fd.hunks.begin(), fd.hunks.end(), [&](const Hunk& h) { return h.id == id; });
      if (match) {
        hit = &fd;
        break;
      }
    }
    if (!hit)
      return std::unexpected(client::Error::user(fmt::format("no hunk {} in the unrecorded edits", id),
                                                 "`trov diff` lists them; an id changes when its lines do"));
    chosen[hit->path].insert(id);
  }
  for (const diff::FileDiff& fd : diffs) {
    auto it = chosen.find(fd.path);
    if (it == chosen.end()) continue;
    sel.paths.push_back(fd.path);
    if (!given.empty() && object::path_under(fd.path, given)) continue;
    if (fd.whole_file) continue;  // its one hunk was chosen
    bool all = std::all_of(fd.hunks.begin(), fd.hunks.end(), [&](const Hunk& h) { return it->second.count(h.id); });
    if (all) continue;
    Bytes partial = partial_text(fd, it->second);
    Hash blob = TROV_TRY(store.put(ObjectKind::Blob, partial));
    bool exec = fd.old_entry ? fd.old_entry->exec : (fd.new_entry ? fd.new_entry->exec : false);
    sel.overrides[fd.path] = FileRef{blob, exec, false, std::nullopt};
  }
  return sel;
}

// ---------------------------------------------------------------- record

client::Result<RecordOutcome> record(const ctx::Ctx& ctx, const RecordArgs& args) {
  ctx::LockGuard lock = ctx::guard_lock(ctx);
  // The working files are walked while the rest of the worktree loads.
  worktree::Worktree wt = TROV_TRY(ctx::require_worktree(ctx, {.walk_ahead = true}));
  TROV_TRY(go_to::require_at_tip(wt.state, "record edits"));
  // A record asks its server for what the graphs need and pushes to it.
  if (!wt.state.server.empty()) transport::Transport::warm_up();
  local::LocalStore store = TROV_TRY(worktree::open_store(wt));

  Uuid target;
  if (args.id) {
    target = TROV_TRY(resolve_applied(wt, store, *args.id));
  } else if (wt.state.current) {
    target = *wt.state.current;
  } else {
    return std::unexpected(
        client::Error::user("no current changeset", "start one with `trov new \"<title>\"` or pick one with `trov switch <id>`"));
  }
  bool changing = false;
  auto before_change = [&] {
    if (changing) return;
    changing = true;
    if (args.before_change) args.before_change();
  };
  if (args.title || args.note) before_change();
  if (args.title) {
    auto rec = TROV_TRY(read_record(store, target));
    rec.title = *args.title;
    rec.dirty = true;
    TROV_TRY(local::save_changeset(store, rec));
  }
  if (args.note) {
    std::string note(trim_white_space(*args.note));
    if (!note.empty()) {
      auto rec = TROV_TRY(read_record(store, target));
      rec.note = rec.note.empty() ? note : fmt::format("{}\n\n{}", rec.note, note);
      TROV_TRY(local::save_changeset(store, rec));
    }
  }
  Selection sel = TROV_TRY(select(ctx, wt, store, args.paths));
  // With nothing to record (not even a title or a note), nothing is sent
  // either: a version still waiting for the server goes with the next sync.
  local::LocalChangeset rec;
  RecordReport report = TROV_TRY(record_core(ctx, wt, store, target, sel.paths, sel.overrides, args.force,
                                             CoreRun{before_change, changing, &rec, args.render_files}));
  platform::discard(std::move(wt));
  // The store is closed (its log copied into its file) while the outcome
  // is printed.
  platform::leave_to_exit([held = std::make_shared<local::LocalStore>(std::move(store))]() mutable { held.reset(); });
  return RecordOutcome{std::move(rec), std::move(report)};
}

}  // namespace trov::record
