/*
 * Syncs a worktree with its server, and offers to turn a folder that is not one yet into a
 * project. sync() decides between the two by trying to open the worktree. sync_new_folder() goes
 * in a fixed order: settle name and server, ask, create the project or find the existing one,
 * check it out over the folder, and land the files already there if the project is still empty.
 * Git is consulted only through git_output, and questions go through ask(), which the process-wide
 * seams can answer in place of a terminal.
 */
#include "cli/work/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "cli/grammar/groups.h"
#include "cli/work/checkout.h"
#include "cli/work/land.h"
#include "cli/work/library.h"
#include "cli/work/record.h"
#include "cli/work/sync_report.h"
#include "core/expected.h"
#include "core/names.h"
#include "core/utf8.h"
#include "api/project.h"
#include "lib/api/sync.h"
#include "lib/ctx.h"
#include "lib/work/checkout.h"
#include "lib/work/land.h"
#include "lib/work/new.h"
#include "lib/work/sync.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/worktree.h"
#include "platform/console.h"
#include "platform/process.h"

namespace trov::cli::cmd_work {

namespace fs = std::filesystem;

namespace {

// The casts are needed because std::isspace is undefined for negative char values, which bytes
// above 127 can be. Text of spaces only gives an empty string.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::optional<uint64_t> parse_count(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    // The bound keeps n * 10 + 9 within 64 bits: n may be at most 1844674407370955160, and ten
    // times that plus 9 still fits. The few largest values, from 18446744073709551610 on, are
    // refused although they would fit.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Follows first parents only, so a merge counts as one commit and the commits of the merged branch
// are not counted.
std::optional<uint64_t> first_parent_count(const fs::path& folder, const std::string& rev) {
  auto out = git_output(folder, {"rev-list", "--count", "--first-parent", rev});
  return out ? parse_count(*out) : std::nullopt;
}

// Hex digits only, which rules out a leading "-" as well as names such as "HEAD". The range admits
// abbreviated ids and full ones.
bool is_commit_id(std::string_view t) {
  return t.size() >= 4 && t.size() <= 64 &&
         std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool interactive() {
  if (folder_sync_seams().ask) return true;
  // confirm() writes the question to stderr and reads the answer from stdin, so both must be
  // terminals. Stdout is not tested: redirecting the output does not stop the questions.
  return platform::console::stdin_is_terminal() && platform::console::stderr_is_terminal();
}

// A question asked only when it can be; none when there is nobody to ask.
CommandResult<std::optional<bool>> ask(std::string_view question, bool default_yes) {
  // No value means that nobody could be asked, which is not the same as a no. Each caller picks
  // its own fallback: creating a project takes it as no, the import questions as yes.
  if (const auto& seam = folder_sync_seams().ask) return seam(question, default_yes);
  if (!interactive()) return std::optional<bool>();
  return std::optional<bool>(TROV_TRY(confirm(question, default_yes)));
}

CommandError fail(std::string message, std::string hint) { return CommandError::user(std::move(message), std::move(hint)); }

}  // namespace

// One instance for the whole process, made on first use. Callers get a reference they can change,
// so a replacement set here stays in force until it is cleared.
FolderSyncSeams& folder_sync_seams() {
  static FolderSyncSeams seams;
  return seams;
}

// The two strings are joined at compile time, so TROV_HOSTED_HOST has to be defined as a string
// literal.
std::string default_server() { return ctx::normalize_server_url("https://" TROV_HOSTED_HOST); }

// The arguments are passed as a list, one element each. An empty output is still a value; only a
// failed run gives none. The ancestor test in git_import_progress relies on that, since git
// answers it by exit status and prints nothing.
std::optional<std::string> git_output(const fs::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::process::capture(argv);
  if (!out) return std::nullopt;
  return trim(lossy_utf8(*out));
}

std::optional<GitFacts> git_head_commit(const fs::path& folder) {
  std::error_code ec;
  // Looks for `.git` in this very folder, so a subfolder of a repository gives none. The entry
  // itself is tested without following it, and it may be a file, as in a linked git worktree.
  if (!fs::exists(fs::symlink_status(folder / ".git", ec)) ) return std::nullopt;
  // Fails in a repository without commits, where there is no history to import.
  if (!git_output(folder, {"rev-parse", "--verify", "--quiet", "HEAD"})) return std::nullopt;
  GitFacts facts;
  facts.commits = first_parent_count(folder, "HEAD").value_or(0);
  // Fails on a detached HEAD. The name "HEAD" is used then, which git still resolves when it is
  // passed on as a branch.
  auto branch = git_output(folder, {"symbolic-ref", "--short", "HEAD"});
  facts.branch = branch ? *branch : "HEAD";
  return facts;
}

// Describes how far an import got, worded to follow "imported from git up to". None covers both a
// failure along the way and having nothing to continue, so the caller simply skips the question.
std::optional<std::string> git_import_progress(client::Client& client, std::string_view project,
                                               const fs::path& folder, std::string_view branch) {
  auto response = client.get(fmt::format("/projects/{}/import/git", client::encode_component(project)));
  if (!response) return std::nullopt;
  auto status = api::read_import_status(response->body);
  if (!status) return std::nullopt;
  // The suffix makes git resolve the name to a commit, following an annotated tag, and fail if it
  // is anything else.
  const std::string rev = std::string(branch) + "^{commit}";
  auto head = git_output(folder, {"rev-parse", "--verify", "--quiet", rev});
  if (!head) return std::nullopt;
  auto head_count = first_parent_count(folder, rev);
  if (!head_count) return std::nullopt;
  // An unfinished graft is reported from the server's own numbers: 4 imported with head_seq 11
  // reads "4 of 10 commit(s)". The test for zero keeps the unsigned subtraction from wrapping
  // around.
  if (status->graft && !status->graft->done)
    return fmt::format("{} of {} commit(s)", status->graft->imported,
                       status->graft->head_seq ? status->graft->head_seq - 1 : 0);
  if (!status->last_commit || *status->last_commit == *head) return std::nullopt;
  // The server's text goes to git as an argument: only a commit id, never
  // something git could read as an option.
  if (!is_commit_id(*status->last_commit)) return std::nullopt;
  // The import can continue only if its last commit lies in the history of the local branch. An id
  // that this repository does not know fails here too.
  if (!git_output(folder, {"merge-base", "--is-ancestor", *status->last_commit, *head})) return std::nullopt;
  auto last_count = first_parent_count(folder, *status->last_commit);
  if (!last_count) return std::nullopt;
  return fmt::format("its last commit, with {} of {} commit(s) of history below it", *last_count, *head_count);
}

// Only the four spellings below mean yes. Anything else typed, "YES" included, is a no even when
// the default is yes; an empty line takes the default.
bool read_answer(std::string_view line, bool default_yes) {
  std::string t = trim(line);
  if (t.empty()) return default_yes;
  return t == "yes" || t == "Yes" || t == "y" || t == "Y";
}

CommandResult<bool> confirm(std::string_view question, bool default_yes) {
  platform::console::write_err(fmt::format("{} {} ", question, default_yes ? "[Y/n]" : "[y/N]"));
  bool error = false;
  auto line = platform::console::read_line(&error);
  // errno is read straight after the failed read, before another call can change it. End of input
  // is not an error: it gives no line, which counts as an empty answer and so as the default.
  if (error) return std::unexpected(CommandError::io_errno(errno).context("reading the answer"));
  return read_answer(line.value_or(""), default_yes);
}

CommandResult<CommandOutput> checkout_into(const Ctx& ctx, const std::string& server, const std::string& project,
                                           const fs::path& dir, const std::optional<std::string>& view,
                                           const std::vector<std::string>& paths, bool adopt) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  return print_start_hint(TROV_TRY(checkout::checkout(lctx, server, project, dir, view, paths, adopt)));
}

CommandResult<CommandOutput> sync(const Ctx& ctx, const commands::Sync& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  {
    auto guard = ctx::guard_lock(lctx);
    auto wt = TROV_TRY(ctx::open_worktree(lctx));
    if (!wt) return sync_new_folder(ctx, args.no_git_history);
  }  // released before the sync opens it again
  auto report = TROV_TRY(sync::sync_worktree(lctx));
  return CommandOutput{render_sync_report(report), api::serialize_sync_report(report), false};
}

CommandResult<CommandOutput> sync_new_folder(const Ctx& ctx_in, bool no_git_history) {
  // A copy, because the project name may be replaced below by the one the server returns.
  Ctx ctx = ctx_in;
  std::error_code ec;
  // Resolves symlinks and "..", so that the comparison with the home folder, resolved the same
  // way, is between real paths. A home that cannot be resolved is left out of the test.
  fs::path folder = fs::canonical(ctx.dir, ec);
  if (ec) return std::unexpected(CommandError::io(ec).context("resolving " + ctx.dir.string()));
  std::optional<fs::path> home;
  if (auto h = home_dir(ctx.env)) {
    fs::path c = fs::canonical(*h, ec);
    if (!ec) home = c;
  }
  // Only the root and the home folder itself are refused; folders below home are fine.
  if (folder == folder.root_path() || !folder.has_parent_path() || (home && folder == *home))
    return std::unexpected(fail(fmt::format("{} is not a trov worktree, and too big a folder to make a project of", folder.string()),
                                "run `trov sync` in the project's own folder, or `trov checkout <project>`"));

  const std::string folder_name = lossy_utf8(folder.filename().string());
  std::string project;
  // A project named by the caller wins. Otherwise the folder name is turned into one, and if that
  // gives no usable name the user has to choose.
  if (ctx.project) {
    project = *ctx.project;
  } else if (auto name = suggest_project_name(folder_name)) {
    project = *name;
  } else {
    return std::unexpected(fail(fmt::format("cannot name a project after the folder {}", folder_name),
                                "name it: `trov sync --project <name>`"));
  }

  const bool asks = interactive();
  auto lctx = TROV_TRY(library_ctx(ctx));
  if (folder_sync_seams().connect) lctx.connect = folder_sync_seams().connect;
  auto server_r = ctx::server_url(lctx, nullptr);
  if (!server_r) {
    if (!asks)
      return std::unexpected(fail("not signed in to any server",
                                  fmt::format("`trov login {}` (or your own server's URL), then `trov sync` again",
                                              default_server())));
    platform::console::write_err(fmt::format(
        "You are not signed in to a trov server; signing in to {}, the default.\n", default_server()));
    return std::unexpected(not_available("login"));
  }
  const std::string server = *server_r;
  auto client = TROV_TRY(ctx::client_for(lctx, server));
  auto git = git_head_commit(folder);

  // Nothing is created without a yes: without a terminal to ask on, the
  // answer is the default, no.
  const std::string question =
      fmt::format("{} is not a trov worktree. Make it the project {} on {}?", folder.string(), project, server);
  const std::optional<bool> answer = TROV_TRY(ask(question, false));
  // A no and the lack of anyone to ask both stop here, before any request to create the project;
  // they differ only in the hint.
  if (!answer.value_or(false))
    return std::unexpected(fail(
        "nothing created",
        answer ? std::string("check out an existing project with `trov checkout <project>`")
             : fmt::format("there is no terminal to ask on, so nothing was asked; to make {} the project {} on {}, run "
                           "`trov sync` in a terminal and answer yes, or check out an existing project with `trov "
                           "checkout <project>`",
                           folder.string(), project, server)));

  json::Value body = api::serialize_create_project({project, ""});
  std::optional<api::ProjectInfo> info;
  bool created = false;
  // Creates first and handles "exists" afterwards, which leaves no gap between a check and the
  // creation in which someone else could take the name.
  auto made = client->send("POST", "/projects", &body);
  if (made) {
    info = api::read_project_info(made->body);
    if (!info) return std::unexpected(CommandError::other("reading the created project: missing field `name`"));
    created = true;
  } else if (error::code(made.error()) == "exists") {
    std::string name = project;
    // The error may carry the name of the existing project in its detail; that one is looked up in
    // preference to the name asked for.
    if (const auto* u = error::user_error(made.error()); u && u->detail)
      if (const json::Value* n = u->detail->find("name"); n && n->as_string()) name = *n->as_string();
    auto got = client->get(fmt::format("/projects/{}", client::encode_component(name)));
    if (got) info = api::read_project_info(got->body);
    if (!info)
      return std::unexpected(fail(fmt::format("a project named {} already exists on {}, and you are not a member", name, server),
                                  "ask its admins to add you, or name yours: `trov sync --project <name>`"));
  } else {
    return std::unexpected(std::move(made).error());
  }

  project = info->name;
  // lctx was built from the earlier name, so where a project was given it is updated as well
  // before each checkout below.
  if (ctx.project) ctx.project = project;
  const std::string heading =
      created ? fmt::format("Created **{}** on {}", project, server) : fmt::format("**{}** was already on {}", project, server);
  const bool offer_git = !no_git_history && git.has_value();

  // Only a project that already has revisions is joined here. One that exists but is still at tip
  // 0 goes on below like a new one, so the files of this folder can become its first revision.
  if (!created && info->tip != 0) {
    if (offer_git) {
      // Asked only when there is an import to continue. A no falls through to the plain checkout.
      if (auto progress = git_import_progress(*client, project, folder, git->branch)) {
        auto go = TROV_TRY(ask(fmt::format("{}, imported from git up to {}. Continue the import?", heading, *progress), true));
        if (go.value_or(true)) return std::unexpected(not_available("import git"));
      }
    }
    if (ctx.project) lctx.project = project;
    // Adopts the folder with the files it already holds. Those that differ from the tip are kept
    // as unrecorded edits, which is what the count reported below is about.
    auto report = TROV_TRY(checkout::checkout(lctx, server, project, folder, std::nullopt, {}, true));
    CommandOutput out;
    out.markdown = fmt::format("{}, at seq {}; this folder is now its worktree.\n", heading, report.seq);
    const uint64_t differs = report.differs.value_or(0);
    if (differs > 0)
      out.markdown += fmt::format(
          "{} file(s) here differ from its tip; they are unrecorded edits (missing files count as deleted).\n", differs);
    out.markdown += output::next_steps({"`trov status` and `trov diff` to see how this folder differs from the tip",
                                        "`trov new \"<title>\"` to record those edits as a changeset"});
    // This result carries `differs`; the one at the end of the function carries `files` instead.
    out.value = Json::object();
    out.value.set("project", project);
    out.value.set("server", server);
    out.value.set("created", false);
    out.value.set("differs", differs);
    return out;
  }

  if (offer_git) {
    auto go = TROV_TRY(ask(fmt::format("Import its git history ({} commit(s) on {})?", git->commits, git->branch), true));
    if (go.value_or(true)) return std::unexpected(not_available("import git"));
  }
  if (ctx.project) lctx.project = project;
  // Has to come before the scan, which needs the folder to be a worktree.
  TROV_TRY(checkout::checkout(lctx, server, project, folder, std::nullopt, {}, true));
  uint64_t files = 0;
  {
    // The guard covers only the scan and is released at the end of the block, before the changeset
    // is made and landed.
    auto guard = ctx::guard_lock(lctx);
    auto wt = TROV_TRY(ctx::require_worktree(lctx));
    files = TROV_TRY(worktree::scan(wt)).size();
  }
  CommandOutput out;
  out.markdown = heading + "; this folder is its worktree.\n";
  // With no files there is nothing to land and the project stays empty.
  if (files > 0) {
    // What `trov new "Initial files" --ready` and `trov land` do, their
    // texts left out.
    record::NewOptions initial;
    initial.title = "Initial files";
    initial.ready = true;
    TROV_TRY(record::new_changeset(lctx, initial));
    auto landed = TROV_TRY(land::land(lctx, {}, std::nullopt));
    out.markdown += fmt::format("The {} file(s) already here landed as its first revision.\n", files);
    // The files have landed by this point, so a failed sync afterwards is a warning in the text
    // and the command still succeeds.
    if (landed.sync_failed)
      out.markdown += fmt::format("\n> warning: syncing this worktree afterwards failed: {}\n> Run `trov sync` to "
                                  "finish.\n",
                                  *landed.sync_failed);
  }
  out.markdown += output::next_steps({"`trov new \"<title>\"` to start a changeset, edit files, then `trov record`",
                                      "share it: add members on its settings page, or `trov project member add <user>`"});
  out.value = Json::object();
  out.value.set("project", project);
  out.value.set("server", server);
  // Can be false here too, when the project existed but had no revisions yet.
  out.value.set("created", created);
  out.value.set("files", files);
  return out;
}

}  // namespace trov::cli::cmd_work
