#pragma once

// Watching a directory tree for changes: every change below the root, and
// every trouble of the watch itself, is one notification in a channel that
// the caller reads with a time limit. On Linux: inotify with one watch per
// folder, added as folders appear; a queue overflow counts as a change; when
// the system has no watches left, the tree is polled every 30 seconds
// instead (each poll is one notification).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace trov::platform {

class Watcher {
 public:
  enum class Received { Notification, TimedOut, Closed };

  // Starts watching the root (and every folder below it, links to folders
  // followed) on a thread of its own, leaving out the entries of the root
  // named in `skip` (a tool's own bookkeeping, whose writes are no edits).
  // Fails when the root cannot be watched.
  static std::expected<std::unique_ptr<Watcher>, std::string> start(const std::filesystem::path& root,
                                                                     std::vector<std::string> skip = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Waits until a notification arrives or the deadline passes (no wait when
  // it has passed); takes one notification.
  Received receive_until(std::chrono::steady_clock::time_point deadline);
  // Drops every notification waiting.
  void discard();
  // Whether the watch fell back to polling.
  bool polling() const;

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trov::platform
