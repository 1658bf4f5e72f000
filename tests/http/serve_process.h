#pragma once

// Runs the real `trov serve` on 127.0.0.1 with port 0 and talks to it with the
// curl command.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace trov::test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProgramRun {
  int status = -1;  // exit status, or -1
  std::string out;
};

// Runs a program with its standard output captured and standard error discarded.
inline ProgramRun run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  ProgramRun r;
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// `trov serve init --admin <admin>` on `data` (with the database arguments,
// if any): the admin token it printed, or what it printed when it failed.
inline std::expected<std::string, std::string> serve_init(const std::filesystem::path& data,
                                                          const std::vector<std::string>& db_args = {},
                                                          const std::string& admin = "ann") {
  std::vector<std::string> argv = {TROV_TEST_BIN, "serve", "init", "--admin", admin, "--data", data.string()};
  argv.insert(argv.end(), db_args.begin(), db_args.end());
  auto r = run_program(argv);
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.out, m, std::regex("    (trov_[A-Za-z0-9_-]{43})\n")))
    return std::unexpected(r.out);
  return m[1].str();
}

// curl with the response head and body on standard output (-i).
inline ProgramRun curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// The body after the head of a `curl -i` answer (the last head, after a 100 Continue).
inline std::string body_of(const std::string& response) {
  size_t pos = 0;
  // Skip each head in turn: the body starts after the first head that is not 1xx.
  while (true) {
    auto end = response.find("\r\n\r\n", pos);
    if (end == std::string::npos) return {};
    bool informational = response.compare(pos, 10, "HTTP/1.1 1") == 0;
    pos = end + 4;
    if (!informational) break;
  }
  return response.substr(pos);
}

// A header value (first) of a `curl -i` answer, by lower-case name.
inline std::optional<std::string> header_of(const std::string& response, const std::string& name) {
  std::istringstream in(response);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "\r" || line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n != name) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
  }
  return std::nullopt;
}

inline int status_of(const std::string& response) {
  // The last status line (after any 100 Continue).
  std::regex re("HTTP/[0-9.]+ ([0-9]{3})");
  int status = 0;
  for (auto it = std::sregex_iterator(response.begin(), response.end(), re); it != std::sregex_iterator(); ++it) {
    int s = std::stoi((*it)[1]);
    status = s;
    if (s >= 200) break;
  }
  return status;
}

class ServeProcess {
 public:
  // `listen` is the address to bind: port 0 picks a free one; a port given
  // starts the server again where it was.
  ServeProcess(const std::filesystem::path& dir, std::vector<std::string> extra = {},
               const std::string& listen = "127.0.0.1:0")
      : dir_(dir) {
    err_ = dir / "serve.err";
    std::vector<std::string> argv = {TROV_TEST_BIN, "serve", "--data", (dir / "data").string(), "--listen", listen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::regex re("://127\\.0\\.0\\.1:([0-9]+)/");
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::smatch m;
      std::string text = read_text(err_);
      if (std::regex_search(text, m, re)) port_ = std::stoi(m[1]);
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string stderr_text() const { return read_text(err_); }
  // Sends the signal and waits for the exit status (-1 after the time limit or a crash).
  int stop(int sig = SIGINT, std::chrono::seconds limit = std::chrono::seconds(40)) {
    kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace trov::test
