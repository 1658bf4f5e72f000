// The entry's own rules over the raw arguments: the help rewrite, the
// version request and when errors come out as JSON; and the git verbs.

#include <gtest/gtest.h>

#include "cli/entry.h"
#include "cli/git_verbs.h"

namespace trov::cli {
namespace {

using Args = std::vector<std::string>;

// The first -h or --help before any command word becomes the word "help". The scan steps over
// global options together with their values: in `--server u -h record`, "u" is taken as the value,
// so -h is reached and the result is `--server u help record`. It stops at anything else, such as
// `record`, `--verbose` or a lone dash, and leaves the arguments unchanged. A second -h stays as
// it was.
TEST(EntryRules, HelpRewrite) {
  struct Case {
    Args in;
    Args out;
  } cases[] = {
      {{"trov", "-h"}, {"trov", "help"}},
      {{"trov", "--help"}, {"trov", "help"}},
      {{"trov", "--json", "--help"}, {"trov", "--json", "help"}},
      {{"trov", "--server", "u", "-h", "record"}, {"trov", "--server", "u", "help", "record"}},
      {{"trov", "-C", "dir", "--json", "-h"}, {"trov", "-C", "dir", "--json", "help"}},
      {{"trov", "-Cdir", "-h"}, {"trov", "-Cdir", "help"}},
      {{"trov", "--filter=id", "-h"}, {"trov", "--filter=id", "help"}},
      {{"trov", "--persona", "p", "--project", "x", "-h", "-h"}, {"trov", "--persona", "p", "--project", "x", "help", "-h"}},
      {{"trov", "-hx"}, {"trov", "-hx"}},
      {{"trov", "--verbose", "-h"}, {"trov", "--verbose", "-h"}},
      {{"trov", "record", "--help"}, {"trov", "record", "--help"}},
      {{"trov", "-x", "-h"}, {"trov", "-x", "-h"}},
      {{"trov", "-", "-h"}, {"trov", "-", "-h"}},
      {{"trov"}, {"trov"}},
  };
  for (const auto& c : cases) EXPECT_EQ(entry::rewrite_help(c.in), c.out) << c.in.back();
}

// At least one version flag is needed, and apart from the program name only --json may stand
// beside it. A command word makes the answer false.
TEST(EntryRules, VersionRequest) {
  EXPECT_TRUE(entry::is_version_request({"trov", "--version"}));
  EXPECT_TRUE(entry::is_version_request({"trov", "-V", "--json"}));
  EXPECT_TRUE(entry::is_version_request({"trov", "--json", "-v", "--version"}));
  EXPECT_FALSE(entry::is_version_request({"trov", "--json"}));
  EXPECT_FALSE(entry::is_version_request({"trov"}));
  EXPECT_FALSE(entry::is_version_request({"trov", "--version", "status"}));
}

TEST(EntryRules, WantsJson) {
  EXPECT_TRUE(entry::wants_json({"trov", "--json", "commit"}));
  EXPECT_TRUE(entry::wants_json({"trov", "--filter", "x", "commit"}));
  EXPECT_TRUE(entry::wants_json({"trov", "--filter=x", "commit"}));
  // An empty filter still asks for JSON. What counts is the option name followed by "=", which is
  // why `--filterx` below does not match.
  EXPECT_TRUE(entry::wants_json({"trov", "--filter=", "commit"}));
  EXPECT_TRUE(entry::wants_json({"trov", "--filter=a"}));
  EXPECT_FALSE(entry::wants_json({"trov", "--filterx", "commit"}));
  EXPECT_FALSE(entry::wants_json({"trov", "commit"}));
}

TEST(GitVerbs, Rows) {
  auto commit = git_command_error("commit");
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->code, "git_command");
  EXPECT_EQ(commit->message,
            "`trov commit` is a git command; in trov use `trov new \"<title>\"` to start a changeset, then `trov record`.");
  EXPECT_EQ(commit->hint, "`trov help` lists the commands by group");
  // Stops the test before the lines below dereference the detail as an array.
  ASSERT_TRUE(commit->detail && commit->detail->is_array());
  EXPECT_EQ(commit->detail->as_array()->size(), 3u);
  EXPECT_EQ(*(*commit->detail->as_array())[0].as_string(),
            "Work goes into a changeset: `trov new` starts one and records your edits into it.");

  // Each pair shares one explanation, so the details must be equal and the messages may differ
  // only in the verb. Replacing the first occurrence of one verb with the other has to make them
  // the same.
  for (auto [a, b] : {std::pair{"add", "stage"}, std::pair{"fetch", "pull"}, std::pair{"reset", "restore"}}) {
    auto x = git_command_error(a), y = git_command_error(b);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->detail, y->detail);
    std::string mx = x->message, my = y->message;
    mx.replace(mx.find(a), std::string(a).size(), b);
    EXPECT_EQ(mx, my);
  }
  EXPECT_EQ(git_command_error("clone")->detail->as_array()->size(), 4u);
  for (const char* verb : {"tag", "merge", "stash", "rebase", "branch", "push", "init", "revert", "cherry-pick", "remote"})
    EXPECT_TRUE(git_command_error(verb)) << verb;
  // Apart from "Commit" and the empty string, these are commands of trov itself. An entry for one
  // of them in the git table would refuse a working command.
  for (const char* other : {"Commit", "log", "status", "show", "switch", "diff", ""})
    EXPECT_FALSE(git_command_error(other)) << other;
}

}  // namespace
}  // namespace trov::cli
