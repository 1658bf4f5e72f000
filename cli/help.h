#pragma once

// `trov help`: the start page (the overview of the commands by group and of
// where the directory stands) and the full help of one command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "cli/output.h"

namespace trov::cli::help {

struct WorktreeSummary {
  uint64_t seq = 0;
  uint64_t applied = 0;
  std::optional<std::string> current;  // short id of the current changeset
  uint64_t unrecorded = 0;
  uint64_t conflicted = 0;
  bool history = false;
};

// Where the directory stands.
struct Here {
  enum class Kind { Worktree, Git, Empty, Folder, TooBig };
  Kind kind = Kind::Folder;
  // Worktree
  std::string project;
  std::string server;
  std::optional<WorktreeSummary> status;
  // Git
  std::filesystem::path root;
  bool top = false;
  std::optional<std::string> branch;
  std::optional<uint64_t> commits;
};

struct SignedIn {
  std::string server;
  std::string user;
};

// Everything the start page says, gathered beforehand.
struct OverviewFacts {
  std::filesystem::path dir;
  Here here;
  std::optional<SignedIn> signed_in;
  std::string suggestion_server;
  std::string project_label;  // "the project **x**" or "a project"
};

// The server that suggestions name when none is configured.
inline constexpr std::string_view kDefaultServer = "https://hub.trov.dev";

CommandResult<CommandOutput> overview(const Ctx& ctx);
CommandOutput compose_overview(const OverviewFacts& facts);
OverviewFacts gather(const Ctx& ctx);
Here decide_place(const Ctx& ctx, const std::filesystem::path& dir);

// A command's one-line summary, from its description.
std::string summarize(std::string_view description);
// The summary of a top-level command by name (empty when unknown).
std::string command_summary(std::string_view name);

// A path for a shell command line: unchanged when it only holds safe
// characters, else in single quotes.
std::string shell_quote(std::string_view text);

// A project name made of a directory's name, when one can be made.
std::optional<std::string> suggest_project_name(std::string_view dir_name);

// `trov help [words...]`.
CommandResult<CommandOutput> help(const Ctx& ctx, const std::vector<std::string>& words);

}  // namespace trov::cli::help
