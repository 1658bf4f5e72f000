/*
 * Holds working parts of several client commands, which share no state. A project move downloads
 * an export and hands the resulting file to the import; the workspace notes turn git commit
 * messages into titles and descriptions; a certificate file is opened as a buffered stream. The
 * error builders pair a message with a hint on what to run next.
 */
#include "lib/transfer.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/json_record.h"

namespace trov {

namespace fs = std::filesystem;

client::UserError project_export_error(const fs::path& file, std::string_view reason) {
  return client::UserError::make(fmt::format("{} is not a trov project export: {}", file.string(), reason),
                                 "make one with `trov project export`");
}

client::UserError project_export_parse_error(const fs::path& file, const json::Error& error) {
  return project_export_error(file, error.display());
}

client::UserError project_move_login_error(std::string_view server, const client::Error& error) {
  return client::UserError::make(fmt::format("cannot use {}: {}", server, error.display()),
                                 fmt::format("run `trov login {}` first", server));
}

client::Result<json::Value> project_move_export(const MoveContext& move) {
  fs::path dir = move.dir ? *move.dir : move.data_dir / "exports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(client::Error::io(ec));
  // The import runs only after a successful download, and the downloaded file is not removed here.
  fs::path file = TROV_TRY(move.download_export(move.source_server, move.project, dir));
  return move.import_export(move.target_server, file);
}

// ---------------------------------------------------------------- workspace import

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The message up to its first blank line, and what follows.
std::pair<std::string, std::string> split_message(std::string_view message) {
  message = trim(message);
  size_t at = std::string_view::npos;
  size_t skip = 0;
  for (std::string_view sep : {"\n\n", "\r\n\r\n"}) {
    size_t p = message.find(sep);
    // The earlier separator wins. In "Fix\r\n\r\nBody\n\nMore", "\n\n" is found at 11, then
    // "\r\n\r\n" at 3 replaces it with a skip of 4, giving "Fix" and "Body\n\nMore".
    if (p != std::string_view::npos && p < at) {
      at = p;
      skip = sep.size();
    }
  }
  // Without a blank line the whole message becomes the title, even when it has several lines.
  if (at == std::string_view::npos) return {std::string(message), ""};
  return {std::string(trim(message.substr(0, at))), std::string(trim(message.substr(at + skip)))};
}

std::string summary(std::string_view message) {
  message = trim(message);
  size_t nl = message.find('\n');
  return std::string(trim(message.substr(0, nl)));
}

}  // namespace

namespace import {

std::pair<std::string, std::string> describe_commits(std::string_view branch, const std::vector<Commit>& commits) {
  // An empty list also takes the longer form: the branch name, and the heading with nothing under
  // it.
  if (commits.size() == 1) return split_message(commits.front().message);
  std::string description = fmt::format("The git branch `{}`:\n\n", branch);
  for (const auto& c : commits) description += fmt::format("- {}\n", summary(c.message));
  return {std::string(branch), description};
}

}  // namespace import

std::vector<AdoptNote> adopt_note_entries(const std::vector<WorkspaceStack>& stacks,
                                          const std::vector<WorkspaceBranch>& branches) {
  std::vector<AdoptNote> out;
  auto add = [&](const WorkspaceBranch& b) {
    auto [title, description] = import::describe_commits(b.name, b.commits);
    out.push_back(AdoptNote{std::move(title), std::move(description), b.reference, b.commits.size(),
                            std::string(ADOPT_NOTE)});
  };
  for (const auto& s : stacks)
    for (const auto& b : s.branches) add(b);
  for (const auto& b : branches) add(b);
  return out;
}

// ---------------------------------------------------------------- certificates

namespace {

class BufferedFile : public std::istream {
 public:
  // The base is built before buf_, so it starts without a buffer and gets one here; rdbuf also
  // clears the error state that a null buffer sets. pubsetbuf comes before the file is opened, as
  // a later call may have no effect.
  BufferedFile() : std::istream(nullptr) {
    buf_.pubsetbuf(storage_, sizeof storage_);
    rdbuf(&buf_);
  }
  bool open(const fs::path& file) { return buf_.open(file, std::ios::in | std::ios::binary) != nullptr; }

 private:
  // Declared before buf_ so that it is destroyed after it, since buf_ uses this storage until it
  // closes.
  char storage_[8192];
  std::filebuf buf_;
};

}  // namespace

client::Result<std::unique_ptr<std::istream>> open_pem_file(const fs::path& file) {
  auto in = std::make_unique<BufferedFile>();
  // Cleared so that an old errno is not reported; if opening fails without setting it, ENOENT is
  // used.
  errno = 0;
  if (!in->open(file)) return std::unexpected(client::Error::io_errno(errno ? errno : ENOENT));
  return std::unique_ptr<std::istream>(std::move(in));
}

}  // namespace trov
