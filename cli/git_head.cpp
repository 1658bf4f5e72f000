/*
 * Runs `git` to learn the branch and first-parent commit count of HEAD. Only a missing `.git` or
 * an unresolved HEAD gives no answer; if a later query fails, its field falls back to 0 or `HEAD`.
 */
#include "cli/git_head.h"

#include <system_error>

#include "platform/process.h"

namespace trov::cli {

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

std::optional<GitHead> git_head_commit(const std::filesystem::path& dir) {
  namespace process = platform::process;
  std::error_code ec;
  if (!std::filesystem::exists(dir / ".git", ec)) return std::nullopt;
  std::string d = dir.string();
  // Fails in a repository that has no commits yet, where HEAD names a branch that does not exist.
  if (!process::capture({"git", "-C", d, "rev-parse", "--verify", "--quiet", "HEAD"})) return std::nullopt;
  GitHead head;
  if (auto count = process::capture({"git", "-C", d, "rev-list", "--count", "--first-parent", "HEAD"})) {
    std::string t = trim(*count);
    uint64_t n = 0;
    bool digits = !t.empty();
    for (char c : t) {
      // Checked before multiplying: while n is at most (UINT64_MAX - 9) / 10, n * 10 + 9 still
      // fits, so the sum cannot wrap.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    head.commits = digits ? n : 0;
  }
  // symbolic-ref fails on a detached HEAD, which is where the `HEAD` fallback comes from.
  auto branch = process::capture({"git", "-C", d, "symbolic-ref", "--short", "HEAD"});
  head.branch = branch ? trim(*branch) : "HEAD";
  if (head.branch.empty()) head.branch = "HEAD";
  return head;
}

}  // namespace trov::cli
