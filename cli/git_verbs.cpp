/*
 * Answers git verbs typed as trov commands with an error that names the trov way to do the same. A
 * fixed table maps groups of verbs to a replacement and some lines of advice, and
 * git_command_error searches it and builds the error from the row it finds. The command line entry
 * asks only after the parser has rejected a word as unknown, so a row for a word the grammar
 * accepts in that place would never be reached.
 */
#include "cli/git_verbs.h"

#include <fmt/format.h>

#include <initializer_list>

namespace trov::cli {

namespace {

// Both lists only refer to arrays that live as long as the Row they initialise. That holds for the
// table below, which exists for the whole run; a Row built as a temporary and then copied would be
// left pointing at arrays that are gone.
struct Row {
  std::initializer_list<std::string_view> verbs;
  // Dropped into the middle of the message sentence, so it brings its own backquotes and has no
  // full stop at the end.
  std::string_view instead;
  // Each line becomes one string of the error's detail array, in this order, so a line should read
  // as a complete sentence.
  std::initializer_list<std::string_view> lines;
};

// Rows are searched from the top and the first match wins, so a verb should stand in one row only.
// The trov commands quoted in these texts are plain strings that nothing here checks against the
// grammar; when a command or flag is renamed, they have to be changed by hand.
const Row kRows[] = {
    {{"add", "stage"},
     "`trov record [paths]`",
     {"There is no staging area: `trov record` takes edits straight from your files.",
      "Pass paths to record only some of them; `trov status` shows what is unrecorded."}},
    {{"tag"},
     "`trov ref set <name> --tag [--seq <n>]`",
     {"Mainline revisions are numbered, so a tag names a seq; add `--sign <key>` to sign it.",
      "Movable refs such as `production` are `trov ref set` without `--tag`."}},
    {{"clone"},
     "`trov checkout <project-or-url> [dir]`",
     {"A project URL from the web UI works too: `trov checkout https://host/projects/<name>` (it signs you in if "
      "needed).",
      "trov is centralized: a checkout holds the tip's files, not a copy of all history.",
      "History stays on the server: `trov log`, `trov blame`.",
      "Check out parts of a large project with `--view <name>` or `--path <dir>`."}},
    {{"fetch", "pull"},
     "`trov sync`",
     {"`trov sync` moves your worktree to the latest mainline tip and re-applies your changesets on top.",
      "`trov daemon` keeps a worktree synced in the background."}},
    {{"merge"},
     "`trov land`",
     {"There are no branches to merge: mainline is one numbered line of revisions.",
      "`trov land` adds your changeset to mainline as the next revision.",
      "`trov ready` shows what checks it still needs; `trov land --queue` lands it once they pass."}},
    {{"stash"},
     "`trov new \"wip\"`, then `trov unapply <id>`",
     {"Put the edits in a changeset (private to you by default), then take it out of your worktree with `trov "
      "unapply`.",
      "Bring it back later with `trov apply <id>`."}},
    {{"reset", "restore"},
     "`trov undo`",
     {"`trov undo` steps back through local operations, unrecorded edits included; `trov undo --list` shows them.",
      "`trov unapply <id>` takes a changeset's changes out of your worktree."}},
    {{"commit"},
     "`trov new \"<title>\"` to start a changeset, then `trov record`",
     {"Work goes into a changeset: `trov new` starts one and records your edits into it.",
      "`trov record` saves a new version of the current changeset and pushes it.",
      "Each record is a version of the same changeset, so there is nothing to amend or squash."}},
    {{"rebase"},
     "`trov sync`",
     {"You never rebase by hand: the server re-anchors every changeset in flight when mainline moves.",
      "`trov sync` brings that into your worktree; overlapping edits show up as conflict markers to fix and `trov "
      "record`.",
      "To build on another changeset, start a series: `trov new \"<title>\" --after <id>`."}},
    {{"branch"},
     "`trov new \"<title>\"` and `trov list`",
     {"There are no branches: in-flight work lives in changesets anchored to the tip.",
      "`trov list` shows changesets in flight; group related ones with topics (`--topic`).",
      "`trov switch <id>` picks which applied changeset `trov record` writes to."}},
    {{"push"},
     "`trov sync`",
     {"`trov new` and `trov record` already push when the server is reachable.",
      "`trov sync` pushes anything recorded offline and moves you to the latest tip.",
      "To get work into mainline, land it: `trov land`."}},
    {{"init"},
     "`trov project create <name>`, then `trov checkout <name>`",
     {"Projects live on the server; a worktree is a checkout of one.",
      "Moving an existing git repo? `trov import git . --project <name> --create --adopt`."}},
    {{"revert"},
     "`trov undo` for local changes, or land a changeset that reverses it",
     {"Landed revisions are permanent: to back one out, record the reverse change and land it.",
      "For local mistakes, `trov undo` steps back through your operations."}},
    {{"cherry-pick"},
     "`trov apply <id>`",
     {"Anyone's in-flight changeset can be applied to your worktree next to your own.",
      "`trov unapply <id>` takes it out again."}},
    {{"remote"},
     "`trov login <url>`",
     {"A worktree belongs to the server it was checked out from; there are no other remotes.",
      "`trov whoami` shows the server, user and persona in use."}},
};

}  // namespace

std::optional<UserError> git_command_error(std::string_view name) {
  for (const Row& row : kRows) {
    for (std::string_view verb : row.verbs) {
      // The comparison is exact and case-sensitive: `Commit` and `com` both find nothing.
      if (verb != name) continue;
      UserError e;
      e.code = "git_command";
      // For `pull` this reads: `trov pull` is a git command; in trov use `trov sync`. Only the
      // verb that was typed is named, not the others in its row.
      e.message = fmt::format("`trov {}` is a git command; in trov use {}.", verb, row.instead);
      e.hint = "`trov help` lists the commands by group";
      Json detail = Json::array();
      for (std::string_view line : row.lines) detail.push(Json(line));
      e.detail = std::move(detail);
      return e;
    }
  }
  // No match is not a failure. The caller then falls back to the parser's own report for the
  // unknown word.
  return std::nullopt;
}

}  // namespace trov::cli
