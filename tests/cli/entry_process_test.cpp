// The executable's front door, run as a child process: version request,
// git verbs, help, command groups, the start page and exit statuses.

#include <gtest/gtest.h>

#include <fstream>

#include "cli_process.h"
#include "core/build_info.h"

namespace trov::test {
namespace {

// Only the two version tests add this to the child's environment. With it set they can expect
// fixed output, with "latest" null and "newer" false, whatever release is current.
const std::map<std::string, std::string> kNoCheck = {{"TROV_NO_UPDATE_CHECK", "1"}};

// The target comes from the build, so the expected texts follow the platform. The version number
// beside it is a literal in both version tests and has to be edited there when it changes.
std::string target() { return build::target; }

TEST(EntryProcess, VersionRequestPrintsVersionAndTarget) {
  TempDir d;
  // Only the first list has to name its type: the loop takes its element type from it, and the
  // other braced lists convert to that. The last case shows that repeating the flag changes
  // nothing.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-V"}, {"-v"}, {"--version", "--version"}}) {
    Ran r = run_trov(args, d.path(), kNoCheck);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "trov 0.2.8 (" + target() + ")\n") << args[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST(EntryProcess, VersionJson) {
  TempDir d;
  for (std::vector<std::string> args : {std::vector<std::string>{"-V", "--json"}, {"--json", "--version", "--version"}}) {
    Ran r = run_trov(args, d.path(), kNoCheck);
    EXPECT_EQ(r.status, 0);
    // The whole text is compared, so the key order, the two-space indent and the final newline are
    // all fixed by this test.
    EXPECT_EQ(r.out, "{\n  \"latest\": null,\n  \"newer\": false,\n  \"target\": \"" + target() +
                         "\",\n  \"version\": \"0.2.8\"\n}\n");
  }
}

TEST(EntryProcess, VersionWithACommandRunsTheCommand) {
  TempDir d;
  // A command word cancels the version request. Status then fails in the bare temporary folder
  // with 1, and the empty standard output shows that no version was printed on the way.
  Ran r = run_trov({"--version", "status"}, d.path(), kNoCheck);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not inside a trov worktree"), std::string::npos);
}

// Compared in full, both for the bare verb and for `trov help commit`, so a change of wording in
// the git verb table has to be repeated here and in the JSON form below.
const char* kCommitError =
    "**Error:** `trov commit` is a git command; in trov use `trov new \"<title>\"` to start a changeset, then `trov "
    "record`.\n"
    "- Work goes into a changeset: `trov new` starts one and records your edits into it.\n"
    "- `trov record` saves a new version of the current changeset and pushes it.\n"
    "- Each record is a version of the same changeset, so there is nothing to amend or squash.\n"
    "\n"
    "**Next:** `trov help` lists the commands by group\n";

// The same error as JSON: the bullets become "detail", the Next line becomes "hint" without its
// label, and "error" holds the code. The title's quotes are escaped once for JSON and again for
// C++, hence the three backslashes.
const char* kCommitJson =
    "{\n"
    "  \"detail\": [\n"
    "    \"Work goes into a changeset: `trov new` starts one and records your edits into it.\",\n"
    "    \"`trov record` saves a new version of the current changeset and pushes it.\",\n"
    "    \"Each record is a version of the same changeset, so there is nothing to amend or squash.\"\n"
    "  ],\n"
    "  \"error\": \"git_command\",\n"
    "  \"hint\": \"`trov help` lists the commands by group\",\n"
    "  \"message\": \"`trov commit` is a git command; in trov use `trov new \\\"<title>\\\"` to start a changeset, "
    "then `trov record`.\"\n"
    "}\n";

TEST(EntryProcess, GitVerbIsRefusedWithItsExplanation) {
  TempDir d;
  // A git verb is also caught as the word after a command group. The text is the same in both
  // cases, so it says `trov commit` even when `trov topic commit` was typed.
  for (std::vector<std::string> args : {std::vector<std::string>{"commit"}, {"topic", "commit"}}) {
    Ran r = run_trov(args, d.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kCommitError) << args.size();
  }
  // A filter asks for JSON output too, so the error comes as JSON without --json. The filter is
  // not applied to the error: the whole object is printed.
  for (std::vector<std::string> args : {std::vector<std::string>{"--json", "commit"}, {"--filter=x", "commit"}}) {
    Ran j = run_trov(args, d.path());
    EXPECT_EQ(j.status, 2);
    EXPECT_EQ(j.out, "");
    EXPECT_EQ(j.err, kCommitJson) << args[0];
  }
}

TEST(EntryProcess, GitVerbInOtherCaseIsTheParsersReport) {
  TempDir d;
  // Git verbs match by exact case, so this word goes on to the parser. Both refusals exit with 2,
  // which is why the test has to look at the text to tell them apart.
  Ran r = run_trov({"Commit"}, d.path());
  EXPECT_EQ(r.status, 2);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The parser's own reports start with a plain "error: ", the program's with "**Error:**".
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("git command"), std::string::npos);
}

TEST(EntryProcess, HelpOfAnUnknownSubcommand) {
  TempDir d;
  // An unknown word after `help` exits with 1, unlike the parser's refusals, which exit with 2.
  // The message names the path that was understood, here `trov task`, and then the word that was
  // not.
  Ran r = run_trov({"help", "task", "nosuch"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "**Error:** `trov task` has no command nosuch\n\n**Next:** `trov task --help` lists them\n");

  Ran top = run_trov({"help", "nosuch"}, d.path());
  EXPECT_EQ(top.status, 1);
  EXPECT_EQ(top.err, "**Error:** `trov` has no command nosuch\n\n**Next:** `trov --help` lists them\n");

  // Help for a git verb gives the same explanation as the verb itself, but with the status of a
  // failed help request, 1 instead of 2.
  Ran git = run_trov({"help", "commit"}, d.path());
  EXPECT_EQ(git.status, 1);
  EXPECT_EQ(git.err, kCommitError);
}

TEST(EntryProcess, HelpOfACommandIsItsLongHelp) {
  TempDir d;
  Ran r = run_trov({"--json", "help", "task", "claim"}, d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"command\": \"trov task claim\""), std::string::npos) << r.out;
  Ran text = run_trov({"help", "task", "claim"}, d.path());
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("Usage: trov task claim"), std::string::npos) << text.out;
}

TEST(EntryProcess, CommandGroupAloneShowsItsHelpOnStandardError) {
  TempDir d;
  // A group without a subcommand is a usage error, so its help goes to standard error with status
  // 2. Help that was asked for goes to standard output with 0, as the next test shows.
  Ran r = run_trov({"topic"}, d.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: trov topic <COMMAND>"), std::string::npos) << r.err;
}

TEST(EntryProcess, HelpOptionAfterTheCommandIsTheParsersAndExitsZero) {
  TempDir d;
  Ran r = run_trov({"record", "--help"}, d.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Usage: trov record"), std::string::npos);
}

// The closing steps of the start page for someone signed in nowhere. The test compares them with
// the end of the output, so nothing may follow them on the page.
const char* kEmptySteps =
    "**Next:**\n"
    "- `trov login <url>` to sign in to your team's server (`trov sync` signs you in to https://hub.trov.dev when you "
    "are signed in nowhere)\n"
    "- `trov checkout <project> .` to check out a project here (`trov project list` shows the ones you can see)\n"
    "- `trov sync` to start a project here, on https://hub.trov.dev\n"
    "- `trov serve init --admin <name>`, then `trov serve`, to run a server of your own\n";

TEST(EntryProcess, NoCommandInAnEmptyFolderShowsTheStartPage) {
  TempDir d;
  std::filesystem::path dir = d.path() / "--";  // no valid project name
  std::filesystem::create_directory(dir);
  // The folder must still be reported as empty with this file in it. The temporary stream closes
  // at the end of the statement, so the file is complete before the child starts.
  std::ofstream(dir / ".DS_Store") << "x";
  // The page prints the resolved path, so the expected one is resolved as well; the two would
  // differ if the temporary folder were reached through a symbolic link.
  std::string canonical = std::filesystem::canonical(dir).string();
  Ran r = run_trov({}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("# trov\n\nCentralized version control for humans and their agents.\n\n", 0), 0u);
  EXPECT_NE(r.out.find("## Here\n\n`" + canonical + "` is an empty folder.\nNot signed in to any server.\n\n## Everyday\n"),
            std::string::npos)
      << r.out;
  // Without this check a shorter output would make the unsigned subtraction below wrap around, and
  // substr would throw instead of giving a readable failure.
  ASSERT_GE(r.out.size(), std::string(kEmptySteps).size());
  EXPECT_EQ(r.out.substr(r.out.size() - std::string(kEmptySteps).size()), kEmptySteps);

  // -h and --help before any command word, and `help` alone, give the same page.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"help"}}) {
    // Runs in the same folder as the first call, since the page contains the path and could not be
    // equal otherwise.
    Ran h = run_trov(args, dir);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, r.out) << args[0];
  }
}

TEST(EntryProcess, StartPageAsJson) {
  TempDir d;
  // Global options without a command word still lead to the start page. The project name is used
  // in the suggested sync step, which is checked below.
  Ran r = run_trov({"--json", "--project", "demo"}, d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"here\": {\n    \"kind\": \"empty\"\n  }"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"signed_in\": null"), std::string::npos);
  EXPECT_NE(r.out.find("\"`trov sync` to start the project **demo** here, on https://hub.trov.dev\""), std::string::npos);
}

TEST(EntryProcess, StartPageNamesTheSignedInServer) {
  TempDir home;
  // The configuration lives in a folder of its own, apart from the one the program runs in,
  // because a file there would stop that folder from counting as empty.
  std::ofstream(home.path() / "config.json")
      << R"({"default_server":"https://s.example","servers":{"https://s.example":{"user":"ann","ca_cert":null,"token_store":"file"}},"persona":null})";
  TempDir d;
  Ran r = run_trov({}, d.path(), {{"TROV_HOME", home.path().string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("is an empty folder.\nSigned in to https://s.example as **ann**.\n"), std::string::npos) << r.out;
  // Once signed in, the sync step names the configured server in place of the public hub, and the
  // login step is gone.
  EXPECT_NE(r.out.find(" here, on https://s.example\n"), std::string::npos);
  EXPECT_EQ(r.out.find("trov login <url>"), std::string::npos);

  // The configuration has no entry for this server, so the sign-in can come only from the token
  // variable, and the page names that variable where a user name would stand.
  Ran token = run_trov({"--server", "https://t.example"}, d.path(), {{"TROV_HOME", home.path().string()}, {"TROV_TOKEN", "tok"}});
  EXPECT_NE(token.out.find("Signed in to https://t.example as **(token from TROV_TOKEN)**."), std::string::npos);
  // A token of blanks counts as no token, and ann's sign-in at the other server does not carry
  // over to this one.
  Ran blank = run_trov({"--server", "https://t.example"}, d.path(), {{"TROV_HOME", home.path().string()}, {"TROV_TOKEN", "  "}});
  EXPECT_NE(blank.out.find("Not signed in to any server."), std::string::npos);

  // Opening the file again truncates it, leaving a lone brace that cannot be parsed.
  std::ofstream(home.path() / "config.json") << "{";
  // Status would fail here anyway for want of a worktree, also with 1. The message shows that the
  // broken configuration is reported first.
  Ran broken = run_trov({"status"}, d.path(), {{"TROV_HOME", home.path().string()}});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("**Error:** parsing " + (home.path() / "config.json").string() + ": ", 0), 0u) << broken.err;
}

TEST(EntryProcess, InvalidPersonaStopsEveryCommand) {
  TempDir d;
  // The name is checked with no command at all and also when the option follows a command. Status
  // fails in this folder with the same exit status, so only the message proves the point.
  for (std::vector<std::string> args : {std::vector<std::string>{"--persona", "x y"}, {"status", "--persona", "x y"}}) {
    Ran r = run_trov(args, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("**Error:** invalid persona name \"x y\"", 0), 0u) << r.err;
  }
}

TEST(EntryProcess, StatusOutsideAWorktree) {
  TempDir d;
  Ran r = run_trov({"status"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "**Error:** not inside a trov worktree\n\n**Next:** check out a project with `trov checkout <project>` and "
            "cd into it\n");
  Ran j = run_trov({"status", "--json"}, d.path());
  EXPECT_EQ(j.status, 1);
  // A missing detail is written as null, not left out, and an error without a code of its own gets
  // the general code "error".
  EXPECT_EQ(j.err,
            "{\n  \"detail\": null,\n  \"error\": \"error\",\n  \"hint\": \"check out a project with `trov checkout "
            "<project>` and cd into it\",\n  \"message\": \"not inside a trov worktree\"\n}\n");
}

TEST(EntryProcess, ChdirOptionLooksAtTheOtherDirectory) {
  TempDir d;
  std::filesystem::create_directories(d.path() / "other");
  std::filesystem::create_directories(d.path() / "plain");
  std::ofstream(d.path() / "plain" / "file.txt") << "x";
  // The path is taken relative to the child's working directory, "plain". That folder holds a
  // file, so the "empty" expected below can come only from "other".
  Ran r = run_trov({"-C", "../other", "--filter", "dir"}, d.path() / "plain");
  EXPECT_EQ(r.status, 0) << r.err;
  // A filter that selects a string prints it bare, without JSON quotes, followed by a newline.
  EXPECT_EQ(r.out, std::filesystem::canonical(d.path() / "other").string() + "\n");
  Ran kind = run_trov({"-C", "../other", "--filter", "here.kind"}, d.path() / "plain");
  EXPECT_EQ(kind.out, "empty\n");
}

TEST(EntryProcess, CommandsNotBuiltYetSaySo) {
  TempDir d;
  // The message names only the group, not the subcommand, and comes before any complaint about the
  // missing worktree.
  Ran r = run_trov({"persona", "list"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "**Error:** `trov persona` is not available in this build yet\n");
  Ran q = run_trov({"land", "--queue", "x"}, d.path());
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(q.err, "**Error:** `trov land --queue` is not available in this build yet\n");
}

// The warning for an undo point that cannot be written is covered by the
// undo process tests; outside a worktree, and in a folder whose .trov holds
// no worktree state, no undo point is attempted at all.
TEST(EntryProcess, NoUndoPointOutsideAWorktree) {
  TempDir d;
  Ran outside = run_trov({"new", "x"}, d.path());
  EXPECT_EQ(outside.err.find("warning"), std::string::npos) << outside.err;

  // An empty .trov folder is not enough to make a worktree. The command runs one level below it,
  // in "src", so a search through the parent folders would come across it.
  std::filesystem::create_directories(d.path() / "wt" / ".trov");
  std::filesystem::create_directories(d.path() / "wt" / "src");
  Ran bare = run_trov({"new", "x"}, d.path() / "wt" / "src");
  EXPECT_EQ(bare.err.find("warning"), std::string::npos) << bare.err;
  Ran queued = run_trov({"land", "--queue"}, d.path() / "wt");
  EXPECT_EQ(queued.err.find("warning"), std::string::npos) << queued.err;
}

TEST(EntryProcess, UndoOutsideAWorktree) {
  TempDir d;
  // All three must give the same first line. The newline in the expected prefix makes sure that
  // the line ends there.
  for (std::vector<std::string> args : {std::vector<std::string>{"undo"}, {"undo", "--list"}, {"redo"}}) {
    Ran r = run_trov(args, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("**Error:** not inside a trov worktree\n", 0), 0u) << args[0];
  }
}

TEST(EntryProcess, ParserRefusalsExitTwo) {
  TempDir d;
  // Four kinds of refusal: an option that the help rewrite does not step over, a missing required
  // argument, a limit that is not a number, and `help` used as a subcommand of a group that has
  // none.
  for (std::vector<std::string> args : {std::vector<std::string>{"--verbose", "-h"}, {"show"},
                                        {"log", "--limit", "x"}, {"project", "help"}}) {
    Ran r = run_trov(args, d.path());
    EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace trov::test
