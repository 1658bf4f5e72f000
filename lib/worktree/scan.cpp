#include "lib/worktree/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <mutex>
#include <optional>
#include <ranges>

#include "core/hash.h"
#include "core/path.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/paths.h"
#include "lib/worktree/walk_memo.h"
#include "platform/discard.h"
#include "platform/fs.h"
#include "platform/parallel.h"

namespace trov::worktree {

client::Result<std::vector<ScanFile>> walk_files(const std::filesystem::path& root_path,
                                                 const std::vector<std::string>& view,
                                                 std::vector<platform::WalkSkip>* skipped, size_t expect) {
  platform::start_walk_threads();
  return walk_files(root_path, view, skipped, expect, load_walk_memo(root_path));
}

client::Result<std::vector<ScanFile>> walk_files(const std::filesystem::path& root_path,
                                                 const std::vector<std::string>& view,
                                                 std::vector<platform::WalkSkip>* skipped, size_t expect,
                                                 std::optional<KeptWalkMemo> kept) {
  const std::string root = root_path.string();
  std::vector<ScanFile> files;
  files.reserve(expect + 16);
  // The walk gives each path once; the view is applied as it goes.
  platform::WalkCallbacks cb;
  cb.item = [&](platform::WalkItem&& item) {
    if (!object::path_under(item.rel, view)) {
      if (skipped) skipped->push_back(platform::WalkSkip{std::move(item.rel), platform::SkipReason::OutsideView, false});
      return;
    }
    files.push_back(ScanFile::of(std::move(item.rel), item.stat));
  };
  // Without skips to report, the walk may give its items in parts, on
  // several threads at once, each part's put in place as it comes.
  struct alignas(64) Part {
    size_t at = 0;  // where its next file goes
    const std::string *first = nullptr, *last = nullptr;
  };
  std::vector<Part> parts;
  std::atomic<bool> holes{false}, unsorted{false};
  if (!skipped) {
    cb.parts = [&](const std::vector<size_t>& sizes) {
      parts.assign(sizes.size(), Part{});
      size_t at = 0;
      for (size_t p = 0; p < sizes.size(); ++p) {
        parts[p].at = at;
        at += sizes[p];
      }
      files.clear();
      files.resize(at);
    };
    cb.part_item = [&](size_t p, platform::WalkItem&& item) {
      Part& part = parts[p];
      ScanFile& f = files[part.at++];
      if (!object::path_under(item.rel, view)) {
        holes.store(true, std::memory_order_relaxed);
        return;
      }
      f = ScanFile::of(std::move(item.rel), item.stat);
      if (!part.first) part.first = &f.rel;
      else if (!(*part.last < f.rel)) unsorted.store(true, std::memory_order_relaxed);
      part.last = &f.rel;
    };
  }
  // Temporary files of interrupted writes are never working files; those
  // whose process is gone are removed on the way (quietly: on a read-only
  // disk they stay, and stay unreported).
  std::vector<std::string> temps;
  cb.skip = [&](const platform::WalkSkip& s) {
    if (s.reason == platform::SkipReason::Temporary) temps.push_back(s.rel);
    else if (skipped) skipped->push_back(s);
  };
  // The directories unchanged since the last walk are not listed again;
  // they hold about as many files as the memo names.
  if (kept) {
    size_t names = 0;
    for (const auto& d : kept->memo.dirs) names += d.names.size();
    files.reserve(names);
  }
  // Its seal is checked while the walk runs: a walk made with a damaged
  // memo is done again without it.
  std::future<bool> sealed;
  if (kept) {
    try {
      sealed = std::async(std::launch::async, [&kept] { return kept->sealed(); });
    } catch (...) {
      if (!kept->sealed()) kept.reset();
    }
  }
  const size_t skipped_before = skipped ? skipped->size() : 0;
  platform::WalkMemo seen;
  auto w = platform::walk(root, cb, kept ? &kept->memo : nullptr, &seen);
  if (sealed.valid() && !sealed.get()) {
    files.clear();
    parts.clear();
    temps.clear();
    if (skipped) skipped->erase(skipped->begin() + static_cast<ptrdiff_t>(skipped_before), skipped->end());
    kept.reset();
    w = platform::walk(root, cb, nullptr, &seen);
  }
  if (!w) {
    return std::unexpected(client::Error::io(w.error().code).context(fmt::format("reading {}", w.error().path)));
  }
  bool in_order = false;
  if (!parts.empty()) {
    // Each part was checked in order as it came; here the joins are.
    in_order = !unsorted.load();
    const std::string* last = nullptr;
    for (const Part& part : parts) {
      if (!part.first) continue;
      if (last && !(*last < *part.first)) in_order = false;
      last = part.last;
    }
    if (holes.load()) std::erase_if(files, [](const ScanFile& f) { return f.rel.empty(); });
  }
  // Every folder taken from the memo, and no other: it holds what this walk
  // saw already (a worktree made or removed inside changes which are entered).
  if (!kept || seen.served != kept->memo.dirs.size() || seen.dirs.size() != seen.served)
    keep_walk_memo(root_path, seen, kept);
  for (const auto& rel : temps) {
    size_t slash = rel.rfind('/');
    if (!platform::is_stale_temp(slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1)))
      continue;
    auto parts = checked_components(rel);
    if (!parts) continue;
    if (auto parent = open_parent(root_path, *parts, false)) (void)parent->dir.unlink(parent->name);
  }
  // The walk lists each folder in path order, so this is mostly a check.
  if (!in_order && !std::is_sorted(files.begin(), files.end(), ScanFile::by_path))
    std::sort(files.begin(), files.end(), ScanFile::by_path);
  // What the walk kept is done with.
  platform::discard(std::move(seen));
  platform::discard(std::move(kept));
  return files;
}

ScanFile ScanFile::of(std::string rel, const platform::FileStat& st) {
  ScanFile c;
  c.rel = std::move(rel);
  c.size = st.size;
  c.mtime_ns = st.mtime_ns;
  c.link = st.kind == platform::EntryKind::Link;
  c.exec = st.exec && !c.link;
  return c;
}

void add_tracked(const std::filesystem::path& root, const std::vector<std::string>& view, std::vector<ScanFile>& files,
                 const std::vector<std::string_view>& tracked) {
  const size_t walked = files.size();
  // The paths the walk did not give, looked for by runs on all cores.
  const size_t runs = (tracked.size() + PATH_RUN - 1) / PATH_RUN;
  std::vector<std::vector<std::string_view>> missing(runs);
  platform::parallel_runs(tracked.size(), PATH_RUN, [&](size_t lo, size_t hi) {
    const auto end = files.begin() + static_cast<ptrdiff_t>(walked);
    size_t i = std::lower_bound(files.begin(), end, tracked[lo],
                                [](const ScanFile& f, std::string_view p) { return f.rel < p; }) -
               files.begin();
    for (size_t k = lo; k < hi; ++k) {
      int c = -1;
      while (i < walked && (c = files[i].rel.compare(tracked[k])) < 0) ++i;
      if (i < walked && c == 0) continue;
      missing[lo / PATH_RUN].push_back(tracked[k]);
    }
  });
  for (std::string_view path : std::views::join(missing)) {
    if (!object::path_under(path, view)) continue;
    auto parts = checked_components(path);
    if (!parts) continue;
    auto parent = open_parent(root, *parts, false);
    if (!parent) continue;
    auto st = parent->dir.stat(parent->name);
    if (!st || st->kind == platform::EntryKind::Dir || st->kind == platform::EntryKind::Other) continue;
    files.push_back(ScanFile::of(std::string(path), *st));
  }
  if (files.size() != walked) {
    // Both runs are sorted already (the tracked paths come in order).
    std::inplace_merge(files.begin(), files.begin() + static_cast<ptrdiff_t>(walked), files.end(), ScanFile::by_path);
  }
}

client::Result<void> hash_uncached(const std::filesystem::path& root_path, std::vector<ScanFile>& files) {
  const std::string root = root_path.string();
  std::mutex failure_mutex;
  std::optional<client::Error> failure;
  std::vector<size_t> todo;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].cached) todo.push_back(i);
  }
  auto fail = [&](client::Error e) {
    std::lock_guard g(failure_mutex);
    if (!failure) failure = std::move(e);
  };
  platform::parallel_for(todo.size(), [&](size_t k) {
    ScanFile& c = files[todo[k]];
    std::string full = root + "/" + c.rel;
    if (full.size() >= PATH_MAX) {
      // Too long for the system to take as one path: reached folder by
      // folder instead.
      Worktree at;
      at.root = root_path;
      auto bytes = read_file(at, c.rel);
      if (bytes && *bytes) {
        c.blob = hash::blob_id(**bytes);
        return;
      }
      fail(bytes ? client::Error::io(std::make_error_code(std::errc::no_such_file_or_directory))
                       .context(fmt::format("reading {}", c.rel))
                 : std::move(bytes).error());
      return;
    }
    if (c.link) {
      auto target = read_link(full);
      if (!target) return fail(std::move(target).error());
      c.blob = hash::blob_id(*target);
      return;
    }
    hash::Sha256 h;
    auto r = platform::read_file_chunks(full, [&](std::string_view chunk) { h.update(chunk); }, true);
    if (!r) return fail(client::Error::io(r.error()).context(fmt::format("reading {}", full)));
    c.blob = h.finish();
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::shared_ptr<WalkAhead> begin_walk(const std::filesystem::path& root, const std::vector<std::string>& view) {
  auto w = std::make_shared<WalkAhead>();
  w->view = view;
  w->files = std::async(std::launch::async, [root, view] { return walk_files(root, view, nullptr, 0); });
  return w;
}

namespace {

// The paths that the applied changesets add outside the base, ascending and
// once each. A changeset's changes are in path order, and one of them may
// hold every file: its changes are gone through in runs on several threads.
std::vector<std::string_view> new_outside_base(const Worktree& wt) {
  std::vector<std::string_view> extra;
  bool ordered = true;  // strictly ascending so far
  for (const auto& [id, changes] : wt.applied) {
    const size_t runs = (changes.size() + PATH_RUN - 1) / PATH_RUN;
    std::vector<std::vector<std::string_view>> found(runs);
    std::vector<char> run_ordered(runs, 1);
    platform::parallel_runs(changes.size(), PATH_RUN, [&](size_t lo, size_t hi) {
      std::vector<std::string_view>& out = found[lo / PATH_RUN];
      for (size_t k = lo; k < hi; ++k) {
        const FileChange& c = changes[k];
        if (!c.new_ || wt.base.contains(c.path)) continue;
        if (!out.empty() && !(out.back() < std::string_view(c.path))) run_ordered[lo / PATH_RUN] = 0;
        out.push_back(c.path);
      }
    });
    for (size_t r = 0; r < runs; ++r) {
      if (found[r].empty()) continue;
      if (!run_ordered[r] || (!extra.empty() && !(extra.back() < found[r].front()))) ordered = false;
      extra.insert(extra.end(), found[r].begin(), found[r].end());
    }
  }
  if (!ordered) {
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  }
  return extra;
}

// The walk begun for this worktree's view, when nothing took it yet.
std::optional<client::Result<std::vector<ScanFile>>> take_walk(Worktree& wt) {
  std::shared_ptr<WalkAhead> w = std::exchange(wt.walk_ahead, nullptr);
  if (!w || w->view != wt.state.view) return std::nullopt;
  std::lock_guard g(w->m);
  if (std::exchange(w->taken, true)) return std::nullopt;
  return w->files.get();
}

client::Result<ScannedFiles> scan_into(Worktree& wt, std::vector<platform::WalkSkip>* skipped) {
  auto ahead = skipped ? std::nullopt : take_walk(wt);
  std::vector<ScanFile> candidates =
      ahead ? TROV_TRY(std::move(*ahead)) : TROV_TRY(walk_files(wt.root, wt.state.view, skipped, wt.index.size()));

  // Tracked files, even where the walk did not go: the base file map's paths
  // and the new files of applied changesets.
  {
    std::vector<std::string_view> extra = new_outside_base(wt);
    std::vector<std::string_view> tracked;
    tracked.reserve(wt.base.size() + extra.size());
    auto b = wt.base.begin();
    for (std::string_view e : extra) {
      for (; b != wt.base.end() && std::string_view(b->first) < e; ++b) tracked.push_back(b->first);
      tracked.push_back(e);
    }
    for (; b != wt.base.end(); ++b) tracked.push_back(b->first);
    add_tracked(wt.root, wt.state.view, candidates, tracked);
  }

  // The stat cache: both sides sorted, one pass. Each candidate's entry is
  // kept for the update below.
  std::vector<StatCache::iterator> entry_of(candidates.size(), wt.index.end());
  std::atomic<size_t> matched = 0;
  platform::parallel_runs(candidates.size(), PATH_RUN, [&](size_t lo, size_t hi) {
    auto it = wt.index.lower_bound(candidates[lo].rel);
    size_t found = 0;
    for (size_t k = lo; k < hi; ++k) {
      ScanFile& c = candidates[k];
      int cmp = -1;
      while (it != wt.index.end() && (cmp = it->first.compare(c.rel)) < 0) ++it;
      if (it == wt.index.end()) break;
      if (cmp != 0) continue;
      entry_of[k] = it;
      ++found;
      const IndexEntry& e = it->second;
      if (e.size == c.size && e.mtime_ns == c.mtime_ns && e.link == c.link) {
        c.cached = true;
        c.blob = e.blob;
      }
    }
    matched += found;
  });

  // Hash what the cache could not vouch for.
  TROV_TRY(hash_uncached(wt.root, candidates));

  // The index is brought to exactly these files in place: entries of
  // unchanged paths keep their nodes.
  ScannedFiles files;
  files.reserve(candidates.size());
  if (matched == wt.index.size()) {
    // No entry is stale: each found entry is updated where it stands (on
    // several threads, each its own entries), new ones added here.
    platform::parallel_runs(candidates.size(), PATH_RUN, [&](size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k) {
        const ScanFile& c = candidates[k];
        if (entry_of[k] != wt.index.end()) entry_of[k]->second = c.entry();
      }
    });
    for (size_t k = 0; k < candidates.size(); ++k) {
      ScanFile& c = candidates[k];
      if (entry_of[k] == wt.index.end()) wt.index.emplace(c.rel, c.entry());
      files.emplace_back(std::move(c.rel), c.ref());
    }
  } else {
    auto it = wt.index.begin();
    for (auto& c : candidates) {
      int cmp = -1;
      while (it != wt.index.end() && (cmp = it->first.compare(c.rel)) < 0) it = wt.index.erase(it);
      const IndexEntry e = c.entry();
      if (it != wt.index.end() && cmp == 0) {
        it->second = e;
        ++it;
      } else {
        wt.index.emplace_hint(it, c.rel, e);
      }
      files.emplace_back(std::move(c.rel), c.ref());
    }
    wt.index.erase(it, wt.index.end());
  }
  return files;
}

}  // namespace

client::Result<FileMap> scan(Worktree& wt, std::vector<platform::WalkSkip>* skipped) {
  ScannedFiles files = TROV_TRY(scan_into(wt, skipped));
  FileMap out;
  for (auto& [path, ref] : files) out.emplace_hint(out.end(), std::move(path), ref);
  return out;
}

client::Result<ScannedFiles> scan_sorted(Worktree& wt) { return scan_into(wt, nullptr); }

namespace {
thread_local const std::filesystem::path* t_offered_root = nullptr;
thread_local const ScannedFiles* t_offered_files = nullptr;
thread_local Offered t_offered_more;
const Offered no_offer;
}  // namespace

OfferScan::OfferScan(const std::filesystem::path& root, const ScannedFiles& files, Offered more)
    : root_was_(t_offered_root), files_was_(t_offered_files), more_was_(t_offered_more) {
  t_offered_root = &root;
  t_offered_files = &files;
  t_offered_more = more;
}

OfferScan::~OfferScan() {
  t_offered_root = root_was_;
  t_offered_files = files_was_;
  t_offered_more = more_was_;
}

const ScannedFiles* offered_scan(const std::filesystem::path& root) {
  if (!t_offered_root || *t_offered_root != root) return nullptr;
  return t_offered_files;
}

const Offered& offered_with_scan(const std::filesystem::path& root) {
  if (!t_offered_root || *t_offered_root != root) return no_offer;
  return t_offered_more;
}

}  // namespace trov::worktree
