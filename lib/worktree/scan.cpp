#include "lib/worktree/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>

#include "core/hash.h"
#include "core/path.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/paths.h"
#include "platform/fs.h"
#include "platform/parallel.h"

namespace trov::worktree {

namespace {

struct Candidate {
  std::string rel;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  bool exec = false;
  bool link = false;
  bool cached = false;
  Hash blob;
};

}  // namespace

client::Result<FileMap> scan(Worktree& wt, std::vector<platform::WalkSkip>* skipped) {
  const std::string root = wt.root.string();
  const auto& view = wt.state.view;
  std::vector<Candidate> candidates;
  candidates.reserve(wt.index.size() + 16);

  auto candidate = [](std::string rel, const platform::FileStat& st) {
    Candidate c;
    c.rel = std::move(rel);
    c.size = st.size;
    c.mtime_ns = st.mtime_ns;
    c.link = st.kind == platform::EntryKind::Link;
    c.exec = st.exec && !c.link;
    return c;
  };

  // The walk gives each path once; the view is applied as it goes.
  platform::WalkCallbacks cb;
  cb.item = [&](platform::WalkItem&& item) {
    if (!object::path_under(item.rel, view)) {
      if (skipped) skipped->push_back(platform::WalkSkip{std::move(item.rel), platform::SkipReason::OutsideView, false});
      return;
    }
    candidates.push_back(candidate(std::move(item.rel), item.stat));
  };
  // Temporary files of interrupted writes are never working files; those
  // whose process is gone are removed on the way (quietly: on a read-only
  // disk they stay, and stay unreported).
  std::vector<std::string> temps;
  cb.skip = [&](const platform::WalkSkip& s) {
    if (s.reason == platform::SkipReason::Temporary) temps.push_back(s.rel);
    else if (skipped) skipped->push_back(s);
  };
  if (auto w = platform::walk(root, cb); !w) {
    return std::unexpected(client::Error::io(w.error().code).context(fmt::format("reading {}", w.error().path)));
  }
  for (const auto& rel : temps) {
    size_t slash = rel.rfind('/');
    if (!platform::is_stale_temp(slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1)))
      continue;
    auto parts = checked_components(rel);
    if (!parts) continue;
    if (auto parent = open_parent(wt.root, *parts, false)) (void)parent->dir.unlink(parent->name);
  }
  auto by_path = [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; };
  // The walk lists each folder in path order, so this is mostly a check.
  if (!std::is_sorted(candidates.begin(), candidates.end(), by_path)) {
    std::sort(candidates.begin(), candidates.end(), by_path);
  }

  // Tracked files, even where the walk did not go: the base file map's paths
  // and the new files of applied changesets, each list sorted and merged
  // against the sorted walk.
  std::vector<std::string> extra;
  for (const auto& [id, changes] : wt.applied) {
    for (const auto& c : changes) {
      if (c.new_ && !wt.base.contains(c.path)) extra.push_back(c.path);
    }
  }
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  const size_t walked = candidates.size();
  auto track = [&](const std::string& path, size_t& i) {
    int c = -1;
    while (i < walked && (c = candidates[i].rel.compare(path)) < 0) ++i;
    if (i < walked && c == 0) return;
    if (!object::path_under(path, view)) return;
    auto parts = checked_components(path);
    if (!parts) return;
    auto parent = open_parent(wt.root, *parts, false);
    if (!parent) return;
    auto st = parent->dir.stat(parent->name);
    if (!st || st->kind == platform::EntryKind::Dir || st->kind == platform::EntryKind::Other) return;
    candidates.push_back(candidate(path, *st));
  };
  {
    size_t i = 0;
    for (const auto& [path, ref] : wt.base) track(path, i);
    i = 0;
    for (const auto& path : extra) track(path, i);
  }
  if (candidates.size() != walked) {
    std::sort(candidates.begin() + static_cast<ptrdiff_t>(walked), candidates.end(), by_path);
    std::inplace_merge(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(walked), candidates.end(),
                       by_path);
  }

  // The stat cache: both sides sorted, one pass. Each candidate's entry is
  // kept for the update below.
  std::vector<StatCache::iterator> entry_of(candidates.size(), wt.index.end());
  size_t matched = 0;
  {
    auto it = wt.index.begin();
    for (size_t k = 0; k < candidates.size(); ++k) {
      Candidate& c = candidates[k];
      int cmp = -1;
      while (it != wt.index.end() && (cmp = it->first.compare(c.rel)) < 0) ++it;
      if (it == wt.index.end()) break;
      if (cmp != 0) continue;
      entry_of[k] = it;
      ++matched;
      const IndexEntry& e = it->second;
      if (e.size == c.size && e.mtime_ns == c.mtime_ns && e.link == c.link) {
        c.cached = true;
        c.blob = e.blob;
      }
    }
  }

  // Hash what the cache could not vouch for.
  std::mutex failure_mutex;
  std::optional<client::Error> failure;
  std::vector<size_t> todo;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].cached) todo.push_back(i);
  }
  platform::parallel_for(todo.size(), [&](size_t k) {
    Candidate& c = candidates[todo[k]];
    std::string full = root + "/" + c.rel;
    if (full.size() >= PATH_MAX) {
      // Too long for the system to take as one path: reached folder by
      // folder instead.
      auto bytes = read_file(wt, c.rel);
      if (bytes && *bytes) {
        c.blob = hash::blob_id(**bytes);
        return;
      }
      client::Error e = bytes ? client::Error::io(std::make_error_code(std::errc::no_such_file_or_directory))
                                    .context(fmt::format("reading {}", c.rel))
                              : std::move(bytes).error();
      std::lock_guard g(failure_mutex);
      if (!failure) failure = std::move(e);
      return;
    }
    if (c.link) {
      auto target = read_link(full);
      if (!target) {
        std::lock_guard g(failure_mutex);
        if (!failure) failure = std::move(target).error();
        return;
      }
      c.blob = hash::blob_id(*target);
      return;
    }
    hash::Sha256 h;
    auto r = platform::read_file_chunks(full, [&](std::string_view chunk) { h.update(chunk); }, true);
    if (!r) {
      std::lock_guard g(failure_mutex);
      if (!failure) failure = client::Error::io(r.error()).context(fmt::format("reading {}", full));
      return;
    }
    c.blob = h.finish();
  });
  if (failure) return std::unexpected(std::move(*failure));

  // The index is brought to exactly these files in place: entries of
  // unchanged paths keep their nodes.
  FileMap files;
  if (matched == wt.index.size()) {
    // No entry is stale: each found entry is updated where it stands.
    for (size_t k = 0; k < candidates.size(); ++k) {
      Candidate& c = candidates[k];
      IndexEntry e{c.blob, c.size, c.mtime_ns, c.exec, c.link};
      if (entry_of[k] != wt.index.end()) entry_of[k]->second = e;
      else wt.index.emplace(c.rel, e);
      files.emplace_hint(files.end(), std::move(c.rel), FileRef{c.blob, c.exec && !c.link, c.link, std::nullopt});
    }
  } else {
    auto it = wt.index.begin();
    for (auto& c : candidates) {
      int cmp = -1;
      while (it != wt.index.end() && (cmp = it->first.compare(c.rel)) < 0) it = wt.index.erase(it);
      IndexEntry e{c.blob, c.size, c.mtime_ns, c.exec, c.link};
      if (it != wt.index.end() && cmp == 0) {
        it->second = e;
        ++it;
      } else {
        wt.index.emplace_hint(it, c.rel, e);
      }
      files.emplace_hint(files.end(), std::move(c.rel), FileRef{c.blob, c.exec && !c.link, c.link, std::nullopt});
    }
    wt.index.erase(it, wt.index.end());
  }
  return files;
}

namespace {
thread_local const std::filesystem::path* t_offered_root = nullptr;
thread_local const FileMap* t_offered_files = nullptr;
thread_local Worktree* t_offered_wt = nullptr;
}  // namespace

OfferScan::OfferScan(const std::filesystem::path& root, const FileMap& files, Worktree* wt)
    : root_was_(t_offered_root), files_was_(t_offered_files), wt_was_(t_offered_wt) {
  t_offered_root = &root;
  t_offered_files = &files;
  t_offered_wt = wt;
}

OfferScan::~OfferScan() {
  t_offered_root = root_was_;
  t_offered_files = files_was_;
  t_offered_wt = wt_was_;
}

const FileMap* offered_scan(const std::filesystem::path& root) {
  if (!t_offered_root || *t_offered_root != root) return nullptr;
  return t_offered_files;
}

Worktree* offered_worktree(const std::filesystem::path& root) {
  if (!t_offered_root || *t_offered_root != root) return nullptr;
  return t_offered_wt;
}

}  // namespace trov::worktree
