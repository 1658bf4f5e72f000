/*
 * Keeps one process-wide list of locked worktree roots, each entry owning the open lock file
 * behind it. Taking a lock searches the list by path, then by the device and inode of .trov, and
 * goes to the file lock only when both miss. Queries and release use the same match, and one mutex
 * guards the list throughout.
 */
#include "lib/worktree/lock.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/fs.h"

namespace trov::worktree {

namespace {

struct Held {
  std::filesystem::path root;
  platform::FileLock file;
  // The .trov directory's identity: one worktree spelled two ways (through
  // a link) is still one lock, never a second flock that waits on this
  // very process.
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool known = false;
};

// A failed stat leaves known false, which keeps the zero dev and ino from being compared with a
// held entry's.
Identity identity_of(const std::filesystem::path& root) {
  auto st = platform::stat_path((root / ".trov").string());
  if (!st) return {};
  return Identity{st->dev, st->ino, true};
}

bool matches(const Held& h, const std::filesystem::path& root, const Identity& id);

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Held>& registry() {
  static std::vector<Held> r;
  return r;
}

// Component by component: "a/b/" and "a//b" are "a/b".
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto next = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  // A trailing slash iterates as a last empty component: "a/b/" gives a, b, "", and skipping the
  // "" lets both sides end together. "a" against "a/b" ends on one side only, so it is false.
  for (;;) {
    next(ia, a);
    next(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

bool matches(const Held& h, const std::filesystem::path& root, const Identity& id) {
  return same_root(h.root, root) || (id.known && h.dev == id.dev && h.ino == id.ino);
}

client::Error io(std::error_code code, const std::string& what) { return client::Error::io(code).context(what); }

}  // namespace

client::Result<void> lock(const std::filesystem::path& root) {
  // Held until return, the wait included, so two threads cannot both miss the list and open the
  // lock file twice.
  std::lock_guard guard(registry_mutex());
  for (const auto& h : registry()) {
    if (same_root(h.root, root)) return {};
  }
  auto dir = root / ".trov";
  if (auto c = platform::create_dirs(dir.string()); !c) {
    return std::unexpected(io(c.error(), fmt::format("creating {}", dir.string())));
  }
  // Read after create_dirs, since .trov must exist to have an identity.
  Identity id = identity_of(root);
  for (const auto& h : registry()) {
    if (matches(h, root, id)) return {};
  }
  auto path = dir / "lock";
  auto file = platform::FileLock::open(path.string());
  if (!file) return std::unexpected(io(file.error(), fmt::format("opening {}", path.string())));
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto taken = file->try_lock();
    if (!taken) return std::unexpected(io(taken.error(), fmt::format("locking {}", path.string())));
    if (*taken) break;
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::fputs(fmt::format("waiting for another trov command in {} ...\n", root.string()).c_str(), stderr);
    std::fflush(stderr);
    if (auto w = file->lock(); !w) return std::unexpected(io(w.error(), fmt::format("locking {}", path.string())));
    break;
  }
  // Reached only with the lock taken; every error return above leaves the list unchanged.
  registry().push_back(Held{root, std::move(*file), id.dev, id.ino});
  return {};
}

bool holds_lock(const std::filesystem::path& root) {
  std::lock_guard guard(registry_mutex());
  if (registry().empty()) return false;
  Identity id = identity_of(root);
  for (const auto& h : registry()) {
    if (matches(h, root, id)) return true;
  }
  return false;
}

void unlock(const std::filesystem::path& root) {
  std::lock_guard guard(registry_mutex());
  auto& r = registry();
  if (r.empty()) return;
  Identity id = identity_of(root);
  // Erasing the entry destroys its FileLock, the only step here that gives the lock up. A root not
  // held matches nothing.
  std::erase_if(r, [&](const Held& h) { return matches(h, root, id); });
}

}  // namespace trov::worktree
