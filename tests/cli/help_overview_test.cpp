// The start page: where the directory stands, the place line, the next
// steps, the command summaries and the JSON form.

#include <gtest/gtest.h>

#include "tests/lib/record_fixture.h"

#include <fstream>

#include "cli/help.h"
#include "cli_process.h"

namespace trov::cli::help {
namespace {

namespace fs = std::filesystem;

// The text between "## Here\n\n" and the first group, and the steps.
struct Parts {
  // Keeps the newline that ends its last line, because the cut falls on the newline before the
  // next heading.
  std::string here;
  // Runs from the blank line before the steps to the end of the page, so an exact comparison also
  // shows that nothing follows them. Empty when the page offers no steps.
  std::string next;
};

// Splits a composed page by searching for its headings. The 9 is the length of "## Here" and its
// two newlines, so `here` starts at the first character of the place line.
Parts parts(const CommandOutput& out) {
  const std::string& md = out.markdown;
  size_t h = md.find("## Here\n\n") + 9;
  size_t g = md.find("\n## Everyday");
  size_t n = md.find("\n**Next:**\n");
  return {md.substr(h, g - h), n == std::string::npos ? "" : md.substr(n)};
}

// Facts for a signed-in worktree where only the status varies. Callers name just the status fields
// they care about and the rest keep their defaults: `{.seq = 4}` reads as 0 applied, 0 unrecorded
// and no current changeset.
OverviewFacts worktree(WorktreeSummary s) {
  OverviewFacts f;
  f.dir = "/w";
  f.here.kind = Here::Kind::Worktree;
  f.here.project = "demo";
  f.here.server = "https://s.example";
  f.here.status = s;
  f.signed_in = SignedIn{"https://s.example", "ann"};
  f.suggestion_server = "https://s.example";
  f.project_label = "a project";
  return f;
}

// With nothing applied and nothing edited there is no work to continue, so the steps offer ways to
// begin some. The whole text is compared, which pins the order of the steps as well as their
// wording.
TEST(HelpOverview, FreshWorktree) {
  CommandOutput out = compose_overview(worktree({.seq = 4}));
  Parts p = parts(out);
  EXPECT_EQ(p.here,
            "`/w` is a worktree of **demo** on https://s.example, at seq 4: 0 changesets applied, 0 unrecorded edits.\n"
            "Signed in to https://s.example as **ann**.\n");
  EXPECT_EQ(p.next,
            "\n**Next:**\n"
            "- `trov task claim` to take the most urgent task ready for you (`trov task list` shows them all)\n"
            "- `trov new \"<title>\"` to start a changeset, then edit files and `trov record`\n"
            "- `trov list` for what is in flight, `trov log` for what landed\n"
            "- `trov sync` to pick up the latest tip\n");
  const Json* status = out.value.find("here")->find("status");
  ASSERT_NE(status, nullptr);
  // The two optional parts of the status differ in JSON: a missing current changeset is written as
  // null, while `history` is left out unless it is true. OlderRevision checks the true case.
  EXPECT_TRUE(status->find("current")->is_null());
  EXPECT_EQ(status->find("history"), nullptr);
}

// Cutting `here` at its first newline leaves out the sign-in line, which FreshWorktree covers. The
// counts choose the word form: 1 gives "1 changeset", 2 gives "2 unrecorded edits".
TEST(HelpOverview, CurrentChangesetWithEdits) {
  Parts p = parts(compose_overview(worktree({.seq = 9, .applied = 1, .current = "af13f842", .unrecorded = 2})));
  EXPECT_EQ(p.here.substr(0, p.here.find('\n')),
            "`/w` is a worktree of **demo** on https://s.example, at seq 9: 1 changeset applied (`af13f842` is current), "
            "2 unrecorded edits.");
  EXPECT_EQ(p.next,
            "\n**Next:**\n"
            "- `trov diff` to review the 2 unrecorded edits, then `trov record` to add them to `af13f842` (or `trov record "
            "<hunk>...` for some)\n"
            "- `trov sync` to pick up the latest tip\n");
}

// Changesets waiting for a decision put `trov status` ahead of the other steps. With no current
// changeset `trov record` has no target, so the edit is offered a new changeset, or a switch to
// one of the 3 applied.
TEST(HelpOverview, DecisionsAndNoCurrent) {
  Parts p = parts(compose_overview(worktree({.seq = 9, .applied = 3, .unrecorded = 1, .conflicted = 1})));
  EXPECT_EQ(p.here.substr(0, p.here.find('\n')),
            "`/w` is a worktree of **demo** on https://s.example, at seq 9: 3 changesets applied, 1 unrecorded edit, 1 "
            "changeset that need a decision.");
  EXPECT_EQ(p.next,
            "\n**Next:**\n"
            "- `trov status` to see the 1 changeset that need a decision, with the commands for each\n"
            "- `trov new \"<title>\"` to put the 1 unrecorded edit in a new changeset\n"
            "- `trov switch <id>` to pick the changeset `trov record` writes to (`trov status` lists them)\n"
            "- `trov sync` to pick up the latest tip\n");
}

// `history` changes both the line and the steps: seq 12 is shown as @12, the 2 applied changesets
// are not mentioned, and `trov sync` is described as the way back to the tip.
TEST(HelpOverview, OlderRevision) {
  CommandOutput out = compose_overview(worktree({.seq = 12, .applied = 2, .unrecorded = 0, .history = true}));
  Parts p = parts(out);
  EXPECT_EQ(p.here.substr(0, p.here.find('\n')),
            "`/w` is a worktree of **demo** on https://s.example, looking at the older revision @12 (`trov sync` "
            "returns to the tip): 0 unrecorded edits.");
  EXPECT_EQ(p.next,
            "\n**Next:**\n"
            "- `trov status` for the changesets that landed in @12 (`trov unapply <id>` takes one out)\n"
            "- `trov goto @<n>` to look at another revision\n"
            "- `trov sync` to return to the tip and your changesets\n");
  EXPECT_TRUE(*out.value.find("here")->find("status")->find("history")->as_bool());
}

TEST(HelpOverview, WorktreeWithoutStatus) {
  OverviewFacts f = worktree({});
  // `worktree({})` still sets a status, one made of defaults. It has to be cleared to reach the
  // case where the status is unknown, which prints no counts and offers one step.
  f.here.status.reset();
  Parts p = parts(compose_overview(f));
  EXPECT_EQ(p.here.substr(0, p.here.find('\n')), "`/w` is a worktree of **demo** on https://s.example.");
  EXPECT_EQ(p.next, "\n**Next:**\n- `trov status` to see where this worktree stands\n");
}

// One set of facts is used twice, first for a folder below the repository's top and then for the
// top itself. Below the top the first step has to change directory before it can sync.
TEST(HelpOverview, GitRepositories) {
  OverviewFacts f;
  f.dir = "/r/sub";
  f.here.kind = Here::Kind::Git;
  f.here.root = "/r/it's here";
  f.suggestion_server = "https://hub.trov.dev";
  f.project_label = "the project **sub**";
  Parts inside = parts(compose_overview(f));
  EXPECT_EQ(inside.here,
            "`/r/sub` is inside the git repository `/r/it's here` (no commits yet), not a trov worktree.\n"
            "Not signed in to any server.\n");
  // The path holds an apostrophe and a space, so the command must be quoted to be pasted into a
  // shell: the quote is closed, an escaped apostrophe is added and the quote is opened again.
  EXPECT_NE(inside.next.find("- `cd '/r/it'\\''s here'`, then `trov sync`, to make the repository a project, with its git "
                             "history\n"),
            std::string::npos)
      << inside.next;

  // The server and project label set above carry over. The step therefore names the suggested
  // server, although the sign-in below is to a different one.
  f.dir = "/r";
  f.here.root = "/r";
  f.here.top = true;
  f.here.branch = "main";
  // A count of 1 gives the singular "1 commit" in both the place line and the sync step. While it
  // was unset above, the line said there were no commits yet.
  f.here.commits = 1;
  f.signed_in = SignedIn{"https://s", "ann"};
  Parts top = parts(compose_overview(f));
  EXPECT_EQ(top.here.substr(0, top.here.find('\n')), "`/r` is a git repository (1 commit on `main`), not a trov worktree yet.");
  EXPECT_EQ(top.next,
            "\n**Next:**\n"
            "- `trov sync` to make this repository the project **sub** on https://hub.trov.dev, with its 1 commit on `main` "
            "as history (`--no-git-history` for just the files)\n"
            "- `trov checkout <project>` in another folder to work on a project that is already there\n");
}

// A folder that is too big is not offered a sync in place, only a checkout or a start in a new
// folder. The same path as an ordinary folder is offered the sync first.
TEST(HelpOverview, FoldersAndTooBig) {
  OverviewFacts f;
  f.dir = "/home/ann";
  f.here.kind = Here::Kind::TooBig;
  f.suggestion_server = "https://hub.trov.dev";
  f.project_label = "a project";
  Parts big = parts(compose_overview(f));
  EXPECT_EQ(big.here.substr(0, big.here.find('\n')),
            "`/home/ann` is not a trov worktree, and too big a folder to make a project of.");
  // Both steps are searched for as one string, so they must stand next to each other in this
  // order.
  EXPECT_NE(big.next.find("- `trov checkout <project>` to check out a project into a new folder\n- `mkdir <name> && cd "
                          "<name> && trov sync` to start a new project\n"),
            std::string::npos);
  f.here.kind = Here::Kind::Folder;
  f.signed_in = SignedIn{"https://s", "ann"};
  Parts folder = parts(compose_overview(f));
  EXPECT_EQ(folder.next,
            "\n**Next:**\n"
            "- `trov sync` to make this folder a project on https://hub.trov.dev; the files here land as its first revision\n"
            "- `trov checkout <project>` to check out a project that is already there into a new folder\n");
}

// Works on real folders, adding to them between calls so that each answer differs from the one
// before for a single reason.
TEST(HelpOverview, DecidesThePlace) {
  trov::test::TempDir d;
  Ctx ctx;
  // Makes the temporary folder the home directory, so the rule for home is tested without
  // depending on the real one. Its subfolders are judged on their own contents.
  ctx.env = {{"HOME", d.path().string()}};
  EXPECT_EQ(decide_place(ctx, d.path()).kind, Here::Kind::TooBig);
  EXPECT_EQ(decide_place(ctx, "/").kind, Here::Kind::TooBig);
  fs::create_directory(d.path() / "e");
  // A folder holding just this file still counts as empty. The ordinary file added next, although
  // it has no bytes, turns the same folder into Kind::Folder.
  std::ofstream(d.path() / "e" / ".DS_Store") << "";
  EXPECT_EQ(decide_place(ctx, d.path() / "e").kind, Here::Kind::Empty);
  std::ofstream(d.path() / "e" / "file") << "";
  EXPECT_EQ(decide_place(ctx, d.path() / "e").kind, Here::Kind::Folder);
  // An empty `.git` folder is enough for the place to be a git repository. The search climbs from
  // a/b through a to repo, two levels up.
  fs::create_directories(d.path() / "repo" / ".git");
  fs::create_directories(d.path() / "repo" / "a" / "b");
  Here sub = decide_place(ctx, d.path() / "repo" / "a" / "b");
  EXPECT_EQ(sub.kind, Here::Kind::Git);
  EXPECT_FALSE(sub.top);
  // The root is compared in canonical form, so a temporary path that goes through a symbolic link
  // still matches.
  EXPECT_EQ(sub.root, fs::canonical(d.path() / "repo"));
  EXPECT_FALSE(sub.commits.has_value());  // not a repository git can read
  EXPECT_TRUE(decide_place(ctx, d.path() / "repo").top);
}

// A summary is the first sentence without its final dots, with runs of white space made into one
// space. A dot inside a word, as in `signing.key`, ends nothing. The text after a colon is kept in
// the short example and dropped in the long one. A closed parenthesis that opens with a backtick
// is removed, while "(machine)" and the unclosed one stay.
TEST(HelpOverview, Summaries) {
  EXPECT_EQ(summarize("Show a thing. More text here"), "Show a thing");
  EXPECT_EQ(summarize("Trailing dots..."), "Trailing dots");
  EXPECT_EQ(summarize("Multi\n  line   text"), "Multi line text");
  EXPECT_EQ(summarize("Config: `server`, `persona` and `signing.key`"), "Config: `server`, `persona` and `signing.key`");
  EXPECT_EQ(summarize("Images: upload a screenshot and paste the Markdown it prints into a changeset description"),
            "Images");
  EXPECT_EQ(summarize("Settings (`~/.config`) for this (machine)"), "Settings for this (machine)");
  EXPECT_EQ(summarize("Open (`x` without end"), "Open (`x` without end");
  // An unknown command gives an empty summary, not an error.
  EXPECT_EQ(command_summary("nosuch"), "");
  EXPECT_FALSE(command_summary("status").empty());
}

// Paths made of plain characters stay unquoted, while a space, a backslash or an apostrophe puts
// the whole path in single quotes. For project names, a run of unusable characters becomes one
// hyphen and hyphens at the ends go. If nothing is left there is no suggestion, rather than an
// empty name.
TEST(HelpOverview, ShellQuoteAndProjectNames) {
  EXPECT_EQ(shell_quote("/home/ann/src-1.2_x~+"), "/home/ann/src-1.2_x~+");
  EXPECT_EQ(shell_quote("/a b"), "'/a b'");
  EXPECT_EQ(shell_quote("C:\\Users\\ann"), "'C:\\Users\\ann'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(suggest_project_name("my project"), "my-project");
  EXPECT_EQ(suggest_project_name("  web  app!!"), "web-app");
  // The accented letter and the space after it are one run, so they give a single hyphen.
  EXPECT_EQ(suggest_project_name("caf\u00e9 bar"), "caf-bar");
  EXPECT_EQ(suggest_project_name("--"), std::nullopt);
  EXPECT_EQ(suggest_project_name("!!!"), std::nullopt);
}

}  // namespace
}  // namespace trov::cli::help

namespace trov::cli::help {
namespace {

// Reads the place from a real worktree on disk instead of from facts filled in by hand, starting
// in a subfolder so that the worktree has to be found from below its root.
TEST(HelpOverview, WorktreeWithItsStatus) {
  record_test::Fixture fx{{{"a.txt", "one\n"}}};
  fx.write("a.txt", "two\n");
  fx.write("b.txt", "new\n");
  std::filesystem::create_directories(fx.root() / "src");
  // The context must use the fixture's own configuration folder, so TROV_HOME points there.
  parser::Env env = {{"TROV_HOME", fx.ctx().client.config_dir.string()}};
  auto ctx = make_context(client_env(env), env, fx.root() / "src", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error().display();
  Here h = decide_place(*ctx, ctx->dir);
  ASSERT_EQ(h.kind, Here::Kind::Worktree);
  EXPECT_EQ(h.project, record_test::Fixture::kProject);
  EXPECT_EQ(h.server, record_test::Fixture::kServer);
  ASSERT_TRUE(h.status.has_value());
  EXPECT_EQ(h.status->seq, 0u);
  EXPECT_EQ(h.status->applied, 0u);
  // One edit is the change to a.txt and the other the new b.txt. The empty src folder adds none.
  EXPECT_EQ(h.status->unrecorded, 2u);
  EXPECT_FALSE(h.status->current.has_value());
  EXPECT_FALSE(h.status->history);
  // A state file that does not read: decided as if there were no worktree.
  std::ofstream(fx.root() / ".trov" / "worktree.json") << "{";
  // The answer is about `src`, where the context stands, and that folder holds nothing.
  EXPECT_EQ(decide_place(*ctx, ctx->dir).kind, Here::Kind::Empty);
}

}  // namespace
}  // namespace trov::cli::help
