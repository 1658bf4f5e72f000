#include "lib/worktree/scan.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <set>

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
  std::set<std::string> seen;
  std::vector<Candidate> candidates;
  candidates.reserve(wt.index.size() + 16);

  auto file_step = [&](std::string rel, const platform::FileStat& st) {
    if (!object::path_under(rel, view)) return;
    if (!seen.insert(rel).second) return;
    Candidate c;
    c.size = st.size;
    c.mtime_ns = st.mtime_ns;
    c.link = st.kind == platform::EntryKind::Link;
    c.exec = st.exec && !c.link;
    if (auto it = wt.index.find(rel); it != wt.index.end()) {
      const IndexEntry& e = it->second;
      if (e.size == c.size && e.mtime_ns == c.mtime_ns && e.link == c.link) {
        c.cached = true;
        c.blob = e.blob;
      }
    }
    c.rel = std::move(rel);
    candidates.push_back(std::move(c));
  };

  platform::WalkCallbacks cb;
  cb.item = [&](platform::WalkItem&& item) {
    if (skipped && !object::path_under(item.rel, view)) {
      skipped->push_back(platform::WalkSkip{std::move(item.rel), platform::SkipReason::OutsideView, false});
      return;
    }
    file_step(std::move(item.rel), item.stat);
  };
  if (skipped) cb.skip = [&](const platform::WalkSkip& s) { skipped->push_back(s); };
  if (auto w = platform::walk(root, cb); !w) {
    return std::unexpected(client::Error::io(w.error().code).context(fmt::format("reading {}", w.error().path)));
  }

  // Tracked files, even where the walk did not go.
  std::set<std::string> tracked;
  for (const auto& [path, ref] : wt.base) tracked.insert(path);
  for (const auto& [id, changes] : wt.applied) {
    for (const auto& c : changes) {
      if (c.new_) tracked.insert(c.path);
    }
  }
  for (const auto& path : tracked) {
    if (seen.contains(path)) continue;
    auto parts = checked_components(path);
    if (!parts) continue;
    auto parent = open_parent(wt.root, *parts, false);
    if (!parent) continue;
    auto st = parent->dir.stat(parent->name);
    if (!st || st->kind == platform::EntryKind::Dir || st->kind == platform::EntryKind::Other) continue;
    file_step(path, *st);
  }

  // Hash what the cache could not vouch for.
  std::mutex failure_mutex;
  std::optional<client::Error> failure;
  platform::parallel_for(candidates.size(), [&](size_t i) {
    Candidate& c = candidates[i];
    if (c.cached) return;
    std::string full = root + "/" + c.rel;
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

  StatCache index;
  FileMap files;
  for (auto& c : candidates) {
    index.emplace(c.rel, IndexEntry{c.blob, c.size, c.mtime_ns, c.exec, c.link});
    files.emplace(std::move(c.rel), FileRef{c.blob, c.exec && !c.link, c.link, std::nullopt});
  }
  wt.index = std::move(index);
  return files;
}

}  // namespace trov::worktree
