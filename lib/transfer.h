#pragma once

// Small helpers of other client commands: the errors and the move record of
// project export, import and move; the notes the workspace importer lists for
// branches it does not adopt; the short ids of two changeset-reference
// messages; and the opening of a certificate file.

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/uuid.h"
#include "lib/error.h"
#include "lib/local/changesets.h"
#include "lib/work/signing.h"

namespace trov {

// ---------------------------------------------------------------- export, import, move

// "{path} is not a trov project export: {reason}", with the hint to make one.
client::UserError project_export_error(const std::filesystem::path& file, std::string_view reason);
// The same with the JSON reader's message as the reason.
client::UserError project_export_parse_error(const std::filesystem::path& file, const json::Error& error);
// "cannot use {server}: {message}", with the hint to log in there first.
client::UserError project_move_login_error(std::string_view server, const client::Error& error);

// The state a project move reports to a server: "moving", then "moved";
// the same record the client reads back from a moved project.
using ProjectMove = project_move::ProjectMove;

// What moving a project's export needs: where exports go, and the download
// from the source server and the import on the target server.
struct MoveContext {
  std::filesystem::path data_dir;             // the client's data directory
  std::optional<std::filesystem::path> dir;   // the directory the user gave
  std::string source_server;
  std::string target_server;
  std::string project;
  // Downloads the project's export into the directory; gives the file.
  std::function<client::Result<std::filesystem::path>(const std::string& server, const std::string& project,
                                                      const std::filesystem::path& dir)>
      download_export;
  // Imports the export on the target server; gives the import's answer.
  std::function<client::Result<json::Value>(const std::string& server, const std::filesystem::path& file)>
      import_export;
};
// The user's directory, else data_dir/exports (created with its parents);
// downloads the export there and imports it on the target server.
client::Result<json::Value> project_move_export(const MoveContext& move);

// ---------------------------------------------------------------- workspace import

namespace import {

struct Commit {
  std::string message;
};

// Title and description of a changeset made from a branch's commits: one
// commit gives its first paragraph and the rest of its message; several give
// the branch name and a list of the commit summaries.
std::pair<std::string, std::string> describe_commits(std::string_view branch, const std::vector<Commit>& commits);

}  // namespace import

struct WorkspaceBranch {
  std::string name;
  std::optional<std::string> reference;
  std::vector<import::Commit> commits;
};
struct WorkspaceStack {
  std::vector<WorkspaceBranch> branches;
};

struct AdoptNote {
  std::string title;
  std::string description;
  std::optional<std::string> reference;
  size_t commits = 0;
  std::string note;
  bool operator==(const AdoptNote&) const = default;
};

inline constexpr std::string_view ADOPT_NOTE = "branches come in as changesets only with --adopt";

// One entry per branch of every stack, then of the trailing branches.
std::vector<AdoptNote> adopt_note_entries(const std::vector<WorkspaceStack>& stacks,
                                          const std::vector<WorkspaceBranch>& branches);

// ---------------------------------------------------------------- changeset references

// The short id (first 8 characters) of the first id that no loaded changeset
// has, or none. `Loaded` is any range of records with an `id`.
template <class Loaded>
std::optional<std::string> first_missing_short_id(const std::vector<Uuid>& ids, const Loaded& loaded) {
  for (const Uuid& id : ids) {
    bool known = false;
    for (const auto& c : loaded)
      if (c.id == id) {
        known = true;
        break;
      }
    if (!known) return local::short_id(id);
  }
  return std::nullopt;
}

// "`{short id}` ({title})" for every changeset of the log entries, in order.
// `Entries` is any range of log entries with `changesets` holding `id` and
// `title`.
template <class Entries>
std::vector<std::string> landed_changeset_lines(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    for (const auto& c : e.changesets) out.push_back("`" + local::short_id(c.id) + "` (" + c.title + ")");
  return out;
}

// ---------------------------------------------------------------- certificates

// The file opened for reading behind an 8 KiB buffer; an operating-system
// error when it cannot be opened.
client::Result<std::unique_ptr<std::istream>> open_pem_file(const std::filesystem::path& file);

}  // namespace trov
