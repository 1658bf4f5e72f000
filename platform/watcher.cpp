/*
 * Turns inotify events below a root folder into a count of notifications that a caller can wait
 * on. start opens the descriptors, watches the existing tree on the caller's thread and then
 * launches the thread behind State::run, which reads events, adds watches for new folders and
 * raises the count. receive_until and discard lower the count under the same mutex. The destructor
 * wakes the thread through a pipe and joins it before closing the descriptors it polls.
 */
#include "platform/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace trov::platform {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr auto kPollEvery = std::chrono::seconds(30);

}  // namespace

struct Watcher::State {
  int fd = -1;
  int wake[2] = {-1, -1};  // written to stop the thread
  fs::path root;
  int root_wd = -1;
  std::vector<std::string> skip;  // entries of the root left out
  // Like seen and root_wd, used without the lock: start fills them before the thread exists, and
  // afterwards only the thread touches them.
  std::map<int, fs::path> folders;  // watch descriptor -> folder
  std::set<std::pair<dev_t, ino_t>> seen;
  // Atomic because polling() reads it on the caller's thread while add_tree may set it on the
  // watching one.
  std::atomic<bool> polling{false};

  // Guards waiting and closed, the two values the wait in receive_until tests.
  std::mutex lock;
  std::condition_variable arrived;
  size_t waiting = 0;
  bool closed = false;
  std::thread thread;

  bool skipped(const std::string& name) const { return std::find(skip.begin(), skip.end(), name) != skip.end(); }

  void notify() {
    {
      std::lock_guard<std::mutex> g(lock);
      ++waiting;
    }
    arrived.notify_one();
  }

  // Watches the folder and every folder below it (explicit stack; a folder
  // reached twice through links is watched once). Out of watches: polling.
  void add_tree(const fs::path& top) {
    std::vector<fs::path> stack{top};
    while (!stack.empty() && !polling) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (dir.parent_path() == root && skipped(dir.filename().string())) continue;
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
      // The watch comes before the listing, so a folder created in between shows up as an event,
      // in the listing or in both; seen drops the double.
      int wd = inotify_add_watch(fd, dir.c_str(), kMask);
      if (wd < 0) {
        // ENOSPC is inotify's answer when the user's watch limit is reached. Polling then stays on
        // for the life of the watcher, while the watches already added go on reporting.
        if (errno == ENOSPC) polling = true;
        continue;
      }
      folders[wd] = dir;
      if (dir == root) root_wd = wd;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so that one entry that cannot be examined does not end the listing
        // of its folder.
        std::error_code tec;
        if (it->is_directory(tec)) stack.push_back(it->path());
      }
    }
  }

  void run() {
    alignas(struct inotify_event) char buf[16384];
    auto next_poll = std::chrono::steady_clock::now() + kPollEvery;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int timeout = -1;
      if (polling) {
        // With 12 s left the timeout is 12000 ms. If polling began 100 s into the run, next_poll
        // still stands at 30 s, so the negative remainder becomes 0 and the first notification
        // goes out at once, the next one 30 s later.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_poll - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) break;
      if (polling && std::chrono::steady_clock::now() >= next_poll) {
        next_poll = std::chrono::steady_clock::now() + kPollEvery;
        notify();
      }
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t len = ::read(fd, buf, sizeof buf);
      if (len <= 0) continue;
      bool changed = false;
      std::vector<fs::path> new_folders;
      for (ssize_t at = 0; at < len;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + at);
        // Events vary in length: ev->len counts the name with its zero padding, and is 0 for an
        // event on the watched folder itself.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were lost: something changed, and folders may have
          // appeared unseen.
          changed = true;
          for (const auto& [wd, dir] : folders) new_folders.push_back(dir);
          continue;
        }
        if (ev->mask & IN_IGNORED) {
          folders.erase(ev->wd);
          continue;
        }
        // Skipped entries have no watch of their own, but the root's watch still reports them by
        // name; without this test a tool's own writes would count as changes.
        if (ev->wd == root_wd && ev->len > 0 && skipped(ev->name)) continue;
        changed = true;
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
          auto dir = folders.find(ev->wd);
          if (dir != folders.end()) new_folders.push_back(dir->second / ev->name);
        }
      }
      for (const auto& dir : new_folders) {
        if (polling) break;
        // A folder watched before and gone since may come back under the
        // same identity: only live watches keep theirs.
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
          bool live = false;
          for (const auto& [wd, d] : folders)
            if (d == dir) live = true;
          if (!live) seen.erase({st.st_dev, st.st_ino});
        }
        add_tree(dir);
      }
      // One read gives at most one notification, however many events it held, and it comes after
      // the new folders are watched.
      if (changed) notify();
    }
    // Set under the lock, so that a receiver between testing its condition and going to sleep
    // cannot miss the wakeup.
    std::lock_guard<std::mutex> g(lock);
    closed = true;
    arrived.notify_all();
  }
};

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::start(const fs::path& root,
                                                                     std::vector<std::string> skip) {
  auto state = std::make_unique<State>();
  state->root = root;
  state->skip = std::move(skip);
  state->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) return std::unexpected(std::string("cannot watch files: ") + std::strerror(errno));
  if (::pipe2(state->wake, O_CLOEXEC) != 0) {
    ::close(state->fd);
    return std::unexpected(std::string("cannot watch files: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::string why = std::string("cannot watch ") + root.string() + ": " + std::strerror(errno ? errno : ENOTDIR);
    ::close(state->fd);
    ::close(state->wake[0]);
    ::close(state->wake[1]);
    return std::unexpected(why);
  }
  state->add_tree(root);
  // The thread keeps a plain pointer: moving the unique_ptr leaves the State where it is, and the
  // destructor joins the thread before the State goes.
  State* s = state.get();
  state->thread = std::thread([s] { s->run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
  char c = 0;
  (void)!::write(state_->wake[1], &c, 1);
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->fd);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

Watcher::Received Watcher::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(state_->lock);
  state_->arrived.wait_until(g, deadline, [&] { return state_->waiting > 0 || state_->closed; });
  // Pending notifications go before the end of the watch: with two waiting and closed set, two
  // calls return Notification and the third Closed.
  if (state_->waiting > 0) {
    --state_->waiting;
    return Received::Notification;
  }
  return state_->closed ? Received::Closed : Received::TimedOut;
}

void Watcher::discard() {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->waiting = 0;
}

bool Watcher::polling() const { return state_->polling; }

}  // namespace trov::platform
