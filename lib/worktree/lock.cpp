#include "lib/worktree/lock.h"

#include <fmt/format.h>

#include <chrono>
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
};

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
  for (;;) {
    next(ia, a);
    next(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

client::Error io(std::error_code code, const std::string& what) { return client::Error::io(code).context(what); }

}  // namespace

client::Result<void> lock(const std::filesystem::path& root) {
  std::lock_guard guard(registry_mutex());
  for (const auto& h : registry()) {
    if (same_root(h.root, root)) return {};
  }
  auto dir = root / ".trov";
  if (auto c = platform::create_dirs(dir.string()); !c) {
    return std::unexpected(io(c.error(), fmt::format("creating {}", dir.string())));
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
  registry().push_back(Held{root, std::move(*file)});
  return {};
}

bool holds_lock(const std::filesystem::path& root) {
  std::lock_guard guard(registry_mutex());
  for (const auto& h : registry()) {
    if (same_root(h.root, root)) return true;
  }
  return false;
}

void unlock(const std::filesystem::path& root) {
  std::lock_guard guard(registry_mutex());
  auto& r = registry();
  std::erase_if(r, [&](const Held& h) { return same_root(h.root, root); });
}

}  // namespace trov::worktree
