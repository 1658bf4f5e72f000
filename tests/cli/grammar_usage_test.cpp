// The usage line of every command, as the help pages show it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/grammar/root.h"
#include "cli/parser/parser.h"

namespace {

using namespace trov::cli;

// Two tests read this table: one compares each line exactly, the other checks that the paths cover
// the command tree. A new command therefore needs a line here, and a group needs one for itself as
// well as one for each subcommand. The order of the lines does not matter to either test. `trov
// serve` both runs by itself and has subcommands, so its line ends with their names in brackets
// instead of <COMMAND>.
const char* const kUsage[] = {
    "trov help [COMMAND]...",
    "trov login [URL] [--token <TOKEN>] [--ca-cert <CA_CERT>]",
    "trov logout [URL]",
    "trov whoami",
    "trov checkout <PROJECT> [DIR] [--view <VIEW>] [--path <PATH>]...",
    "trov status",
    "trov diff [--changeset <ID>] [PATHS]...",
    "trov new <TITLE> [--description <DESCRIPTION>] [--topic <TOPIC>] [--namespace <NAMESPACE>] [--empty] [--after <AFTER>] [--task <NUMBER>] [--completes] [--ready]",
    "trov record [PATHS]... [--changeset <ID>] [--title <TITLE>] [--note <NOTE>] [--force]",
    "trov switch <ID>",
    "trov apply <ID>",
    "trov unapply <ID>",
    "trov sync [--no-git-history]",
    "trov goto <REV>",
    "trov land [IDS]... [--topic <TOPIC>] [--queue] [--dequeue]",
    "trov unland <LANDS>... [--yes] [--dry-run] [--reason <REASON>]",
    "trov resolve <ID> [--mine] [--theirs] [--merge]",
    "trov check [ID] [--ref <REFERENCE>]",
    "trov topic <COMMAND>",
    "trov topic list",
    "trov topic show <TOPIC>",
    "trov topic new <NAME> [--description <DESCRIPTION>] [--separately]",
    "trov topic set <TOPIC> [--name <NAME>] [--description <DESCRIPTION>] [--together <TOGETHER>] [--after <TOPIC>]... [--not-after <TOPIC>]...",
    "trov image <COMMAND>",
    "trov image upload <FILES>... [--alt <ALT>]",
    "trov image list [--limit <LIMIT>]",
    "trov list [--state <STATE>] [--mine] [--topic <TOPIC>] [--ready] [--draft] [--by <USER|NAMESPACE>] [--against <SET>]",
    "trov show <REV> [--version <VERSION>] [--diff] [--projections] [--details]",
    "trov edit <ID> [--title <TITLE>] [--description <DESCRIPTION>] [--topic <TOPIC>] [--stack <STACK>]",
    "trov move <ID> <NAMESPACE> [--history]",
    "trov namespace <COMMAND>",
    "trov namespace list",
    "trov namespace set <NAME> [--grant <PRINCIPAL:ACCESS>]... [--unlisted]",
    "trov namespace delete <NAME>",
    "trov token <COMMAND>",
    "trov token list",
    "trov token create [--label <LABEL>] [--scope <SCOPE>] [--for-project <FOR_PROJECT>] [--as <AS_PERSONA>] [--expires-in-days <EXPIRES_IN_DAYS>]",
    "trov token revoke <ID>",
    "trov archive <ID>",
    "trov attest <KIND> [--changeset <ID>] [--topic <TOPIC>] [--fail] [--title <TITLE>] [--details <TEXT>] [--details-file <PATH>] [--sign <KEY>]",
    "trov ready [ID] [--mark]",
    "trov draft [ID]",
    "trov key <COMMAND>",
    "trov key add <FILE> [--label <LABEL>] [--persona <PERSONA>]",
    "trov key list",
    "trov key remove <ID>",
    "trov import <COMMAND>",
    "trov import git [REPO] [--branch <BRANCH>] [--create] [--adopt] [--shallow]",
    "trov import subtree <REPO> --into <INTO> [--commit <COMMIT>] [--url <URL>]",
    "trov undo [--list]",
    "trov redo",
    "trov update [--check] [--to <VERSION>] [--force]",
    "trov daemon [--interval <INTERVAL>] [--record] [--once]",
    "trov events [--after <AFTER>]",
    "trov watch [--after <AFTER>] [--count <COUNT>]",
    "trov webhook <COMMAND>",
    "trov webhook add <URL> [--event <EVENTS>]... [--secret <SECRET>]",
    "trov webhook list",
    "trov webhook remove <ID>",
    "trov log [PATH] [--limit <LIMIT>] [--search <SEARCH>] [--by <BY>] [--since <SINCE>] [--until <UNTIL>] [--page <PAGE>]",
    "trov blame <PATH> [--seq <SEQ>]",
    "trov worktree <COMMAND>",
    "trov worktree add <DIR> [--view <VIEW>]",
    "trov worktree list",
    "trov worktree remove <DIR> [--force]",
    "trov ref <COMMAND>",
    "trov ref list",
    "trov ref set <NAME> [--seq <SEQ>] [--tag] [--sign <KEY>] [--force]",
    "trov ref delete <NAME>",
    "trov ref rule <NAME> [--require <REQUIRE>]... [--advance] [--clear]",
    "trov ref verify <NAME>",
    "trov view <COMMAND>",
    "trov view list",
    "trov view set <NAME> [PATHS]...",
    "trov view delete <NAME>",
    "trov persona <COMMAND>",
    "trov persona list",
    "trov persona add <NAME>",
    "trov persona default <NAME>",
    "trov config <COMMAND>",
    "trov config get [NAME]",
    "trov config set <NAME> <VALUE>",
    "trov config unset <NAME>",
    "trov admin <COMMAND>",
    "trov serve [--data <DATA>] [--listen <LISTEN>] [--tls-cert <TLS_CERT>] [--tls-key <TLS_KEY>] [--blobs <BLOBS>] [--rate-limit <RATE_LIMIT>] [--metrics-token <METRICS_TOKEN>] [--trust-proxy] [--log-json] [--database <DATABASE>] [init | migrate-encoding]",
    "trov serve init --admin <ADMIN> [--data <DATA>] [--listen <LISTEN>] [--database <DATABASE>]",
    "trov serve migrate-encoding [--data <DATA>] [--database <DATABASE>] [--blobs <BLOBS>] [--no-verify]",
    "trov project <COMMAND>",
    "trov project create <NAME> [--description <DESCRIPTION>]",
    "trov project list",
    "trov project show [NAME]",
    "trov project member <COMMAND>",
    "trov project member add <USER> [--role <ROLE>]",
    "trov project member remove <USER>",
    "trov project member list",
    "trov project role <COMMAND>",
    "trov project role list",
    "trov project role add <NAME> [--can <CAN>]... [--description <DESCRIPTION>]",
    "trov project role remove <NAME>",
    "trov project require [KINDS]...",
    "trov project reset <REV> [--yes] [--dry-run] [--reason <REASON>]",
    "trov project export [--output <OUTPUT>]",
    "trov project import <FILE> [--as <NAME>] [--map-user <OLD=NEW>]... [--create-users] [--replace] [--yes]",
    "trov project migrate [TO] [--as <NAME>] [--map-user <OLD=NEW>]... [--create-users] [--keep <DIR>] [--yes] [--cancel]",
    "trov project rules [--owner <PATH=USERS>]... [--clear-owners] [--protect <PROTECT>]... [--unprotect <UNPROTECT>]... [--shared-to-land <SHARED_TO_LAND>] [--ready-namespace <NAMESPACE>] [--public <PUBLIC>] [--approvals <APPROVALS>] [--path-rule <PATH=KINDS>]... [--clear-path-rules] [--signed <SIGNED>]",
    "trov task tags",
    "trov task <COMMAND>",
    "trov task list [--state <STATE>] [--type <TYPE>] [--search <SEARCH>] [--mine] [--parent <NUMBER>] [--subtasks] [--tag <TAG>]...",
    "trov task tags",
    "trov task show <NUMBER>",
    "trov task new <TITLE> [--description <DESCRIPTION>] [--writeup <FILE>] [--type <TYPE>] [--priority <PRIORITY>] [--visibility <VISIBILITY>] [--private] [--draft] [--changeset <CHANGESET>] [--completes] [--parent <NUMBER>] [--for <WHO>] [--tag <TAG>]...",
    "trov task split <NUMBER> <FILE> [--for <WHO>] [--type <TYPE>] [--priority <PRIORITY>] [--draft] [--tag <TAG>]...",
    "trov task edit <NUMBER> [--title <TITLE>] [--description <DESCRIPTION>] [--writeup <FILE>] [--type <TYPE>] [--priority <PRIORITY>] [--visibility <VISIBILITY>] [--parent <NUMBER>] [--no-parent] [--for <WHO>] [--tag <TAG>]... [--untag <TAG>]... [--note <NOTE>]",
    "trov task claim [NUMBER] [--type <TYPE>] [--parent <NUMBER>]",
    "trov task release <NUMBER> [--note <NOTE>]",
    "trov task complete <NUMBER> [--note <NOTE>]",
    "trov task close <NUMBER> [--note <NOTE>]",
    "trov task invalid <NUMBER> [--note <NOTE>]",
    "trov task ready <NUMBER> [--note <NOTE>]",
    "trov task draft <NUMBER> [--note <NOTE>]",
    "trov task reopen <NUMBER> [--note <NOTE>]",
    "trov task note <NUMBER> <TEXT>",
    "trov task link <NUMBER> [CHANGESET] [--completes]",
    "trov task unlink <NUMBER> [CHANGESET]",
    "trov task delete <NUMBER>",
    "trov admin user <COMMAND>",
    "trov admin user add <NAME> [--admin] [--email <EMAIL>]",
    "trov admin user list",
    "trov admin user token <NAME>",
    "trov admin user impersonate <NAME> [--hours <HOURS>] [--persona <PERSONA>] [--shell]",
    "trov admin user disable <NAME>",
    "trov admin user enable <NAME>",
    "trov admin oidc [--issuer <ISSUER>] [--client-id <CLIENT_ID>] [--auto-provision] [--disable]",
};

// The command words of a usage line: those after "trov" up to the first argument.
std::vector<std::string> command_words(const std::string& line) {
  // Cuts the line at spaces and stops at the first word that looks like an argument. "trov topic
  // show <TOPIC>" drops "trov", keeps "topic" and "show", and ends at "<TOPIC>".
  std::vector<std::string> words;
  size_t pos = 0;
  bool first = true;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    // The last word has no space after it, so it runs to the end of the line. The position then
    // moves past the size, which ends the loop.
    if (end == std::string::npos) end = line.size();
    std::string w = line.substr(pos, end - pos);
    pos = end + 1;
    // The program name is left out because the lookup and the path comparison below both start
    // beneath the root.
    if (first) {
      first = false;
      continue;
    }
    // The empty test has to come first, since the others read the first character. The dash ends a
    // line such as "trov serve init --admin <ADMIN>" after "init", and the bracket keeps the
    // subcommand names at the end of the `trov serve` line from being taken as part of its path.
    if (w.empty() || w[0] == '<' || w[0] == '[' || w[0] == '-') break;
    words.push_back(w);
  }
  return words;
}

TEST(GrammarUsage, EveryUsageLineMatches) {
  const auto& root = grammar::root_command();
  for (const char* expected : kUsage) {
    auto words = command_words(expected);
    // The result is the chain of commands from the root down, not just the last one, because the
    // usage line prints the full path.
    auto chain = parser::find(root, words);
    // Must stop the test here, as the next line dereferences the chain. A listed command that the
    // tree does not have fails at this point.
    ASSERT_TRUE(chain.has_value()) << expected;
    EXPECT_EQ(parser::usage_line(*chain), expected);
  }
}

// Every command of the tree has its usage line above, and nothing else is listed.
TEST(GrammarUsage, EveryCommandIsCovered) {
  std::set<std::string> listed;
  for (const char* line : kUsage) {
    std::string path;
    // Joins the words with single spaces, giving for example "project member add", the same form
    // in which the tree walk below builds its paths.
    for (const auto& w : command_words(line)) path += (path.empty() ? "" : " ") + w;
    listed.insert(path);
  }
  std::set<std::string> tree;
  // Points into the command tree without owning anything, so the commands that subs() hands out
  // have to outlive the walk.
  struct Item {
    const parser::Command* command;
    std::string path;
  };
  std::vector<Item> stack;
  // Starts with the children of the root, not the root itself, since the listed paths leave out
  // "trov" too.
  for (const auto& c : grammar::root_command().subs()) stack.push_back({&c, std::string(c.name)});
  while (!stack.empty()) {
    // Copied before the pop, which destroys the stacked item; the pushes below may also move the
    // storage. Siblings are visited last to first, which makes no difference once the paths are in
    // a set.
    Item it = stack.back();
    stack.pop_back();
    tree.insert(it.path);
    for (const auto& s : it.command->subs()) stack.push_back({&s, it.path + " " + std::string(s.name)});
  }
  // Comparing both sets in full catches a command without a usage line as well as a line whose
  // command is gone.
  EXPECT_EQ(listed, tree);
}

// Every text of the tree reaches a help page: each argument's help and
// visible aliases in its command's long help, each subcommand's about in its
// parent's short help, each long about and after-long-help in the long help.
TEST(GrammarUsage, EveryHelpTextIsShown) {
  // Left empty, so the pages are rendered without settings from the environment of whoever runs
  // the tests.
  const parser::Env env;
  // Each entry is a whole chain from the root to one command, because the help functions need the
  // path and not only the command. The walk begins with the root alone, so the root's own pages
  // are checked too.
  std::vector<std::vector<const parser::Command*>> stack{{&grammar::root_command()}};
  size_t commands = 0;
  while (!stack.empty()) {
    auto chain = stack.back();
    stack.pop_back();
    ++commands;
    const parser::Command& c = *chain.back();
    std::string long_page = parser::long_help(chain, env);
    std::string short_page = parser::short_help(chain, env);
    std::string name;
    for (const auto* x : chain) name += std::string(x->name) + " ";
    // The long text belongs to the long page only, and its absence from the short page is checked
    // as well. Empty texts have to be skipped: an empty string is found at position 0 of any page,
    // so the absence check would fail for them.
    if (!c.long_about.empty()) {
      EXPECT_NE(long_page.find(c.long_about), std::string::npos) << name;
      EXPECT_EQ(short_page.find(c.long_about), std::string::npos) << name;
    }
    if (!c.about.empty()) EXPECT_NE(short_page.find(c.about), std::string::npos) << name;
    // Follows the same rule as the long about: present on the long page, absent from the short
    // one, and skipped when empty.
    if (!c.after_long_help.empty()) {
      EXPECT_NE(long_page.find(c.after_long_help), std::string::npos) << name;
      EXPECT_EQ(short_page.find(c.after_long_help), std::string::npos) << name;
    }
    for (const auto& a : c.args) {
      if (!a.help.empty()) EXPECT_NE(long_page.find(a.help), std::string::npos) << name << a.id;
      // The field is searched as one piece with two dashes in front, so this check fits an
      // argument with a single alias.
      if (!a.aliases.empty()) EXPECT_NE(long_page.find("--" + std::string(a.aliases)), std::string::npos) << name;
    }
    for (const auto& s : c.subs()) {
      if (!s.about.empty()) EXPECT_NE(short_page.find(s.about), std::string::npos) << name << s.name;
      // The two leading spaces look for the name as an indented entry of the command list; the
      // same word inside a sentence, after a single space, would not match.
      EXPECT_NE(short_page.find("  " + std::string(s.name)), std::string::npos) << name << s.name;
      // Extends a copy, so that the chain stays as it is for the next sibling.
      auto next = chain;
      next.push_back(&s);
      stack.push_back(next);
    }
  }
  // Guards the walk itself. If the tree came back with hardly any subcommands, the loop would end
  // early and the checks above would pass without having looked at much.
  EXPECT_GT(commands, 100u);
  // Fixes the exact length of the root text, so any edit that makes it longer or shorter has to
  // update this number.
  EXPECT_EQ(grammar::root_about.size(), 337u);
}

TEST(GrammarUsage, TopLevelCommandsInDisplayOrder) {
  // The coverage test compares sets and cannot notice a changed order, so the order is fixed here.
  // A new top-level command needs a place in this list as well as a usage line above.
  const char* order[] = {"help", "login", "logout", "whoami", "checkout", "status", "diff", "new", "record",
                         "switch", "apply", "unapply", "sync", "goto", "land", "unland", "resolve", "check",
                         "topic", "task", "image", "list", "show", "edit", "move", "namespace", "token",
                         "archive", "attest", "ready", "draft", "key", "import", "undo", "redo", "update",
                         "daemon", "events", "watch", "webhook", "log", "blame", "worktree", "project", "ref",
                         "view", "persona", "config", "admin", "serve"};
  auto subs = grammar::root_command().subs();
  // Has to be fatal: with more commands than names, the loop below would read past the end of the
  // array.
  ASSERT_EQ(subs.size(), std::size(order));
  for (size_t i = 0; i < subs.size(); ++i) EXPECT_EQ(subs[i].name, order[i]);
}

}  // namespace
