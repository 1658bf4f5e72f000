// The parsed command line as typed records: kinds, defaults, list order,
// absent versus false, nested sets and the conversion's own guards.

#include <gtest/gtest.h>

#include "cli/commands/command.h"
#include "cli/grammar/root.h"

namespace trov::cli::commands {
namespace {

// Runs argument lists through the root grammar and checks the typed records that come out. A test
// calls parse, which takes the matches of parser::parse into Cli::from_matches; a failure at
// either stage is reported and gives an empty Cli, so the test goes on. From there get unwraps the
// command that the Cli holds and sub unwraps one level of a nested set, each naming the type it
// expects. The tests share no state. The last one skips parse and fills the levels by hand, since
// it checks the errors of from_matches itself.
Cli parse(std::vector<std::string> args, parser::Env env = {}) {
  auto r = parser::parse(grammar::root_command(), args, env);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return {};
  auto c = Cli::from_matches(*r);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  return c ? *c : Cli{};
}

// Gives the record by value, because callers pass the temporary Cli that parse returns. A missing
// or different command adds a failure and gives a default T, so std::get can't throw and the
// test's later expectations still run, on default values.
template <class T>
T get(const Cli& cli) {
  EXPECT_TRUE(cli.command.has_value());
  if (!cli.command || !std::holds_alternative<T>(cli.command->v)) {
    ADD_FAILURE() << "wrong command";
    return T{};
  }
  return std::get<T>(cli.command->v);
}

// T is named by the caller and Set is deduced, so this works on any set whose variant is called v.
// Deeper nesting is unwrapped by calling it again on the inner record's command.
template <class T, class Set>
T sub(const Set& set) {
  if (!std::holds_alternative<T>(set.v)) {
    ADD_FAILURE() << "wrong subcommand";
    return T{};
  }
  return std::get<T>(set.v);
}

TEST(CommandRecords, GlobalOptionsAndNoCommand) {
  Cli cli = parse({"--json"});
  EXPECT_TRUE(cli.json);
  EXPECT_FALSE(cli.command.has_value());
  // No argument here names a persona: the value comes from the environment map given to the
  // parser.
  Cli g = parse({"status", "--server", "https://s", "-C", "d", "--filter", "id"}, {{"TROV_PERSONA", "bot"}});
  EXPECT_EQ(g.server, "https://s");
  EXPECT_EQ(g.chdir, std::filesystem::path("d"));
  EXPECT_EQ(g.filter, "id");
  EXPECT_EQ(g.persona, "bot");
  EXPECT_EQ(g.command->word(), "status");
  // The grammar and kCommandWords must list the same words in the same order. A new command has to
  // go into both at the same position, and both counts here have to go up with it.
  EXPECT_EQ(kCommandWords.size(), 50u);
  EXPECT_EQ(grammar::root_command().subs().size(), 50u);
  size_t i = 0;
  for (const auto& c : grammar::root_command().subs()) EXPECT_EQ(c.name, kCommandWords[i++]);
}

TEST(CommandRecords, WorktreeCommands) {
  Land land = get<Land>(parse({"land"}));
  EXPECT_TRUE(land.ids.empty());
  EXPECT_FALSE(land.queue || land.dequeue);
  // Positional ids keep the order they were typed in, as do the values of the repeated --path
  // below.
  EXPECT_EQ(get<Land>(parse({"land", "a1", "b2"})).ids, (Texts{"a1", "b2"}));
  EXPECT_EQ(get<Checkout>(parse({"checkout", "demo", "--path", "a", "--path", "b"})).paths, (Texts{"a", "b"}));
  New n = get<New>(parse({"new", "Fix"}));
  EXPECT_EQ(n.title, "Fix");
  EXPECT_EQ(n.description, "");
  EXPECT_FALSE(n.namespace_.has_value());
  Unland u = get<Unland>(parse({"unland", "@12"}));
  EXPECT_EQ(u.reason, "");
  EXPECT_FALSE(u.yes || u.dry_run);
  Log log = get<Log>(parse({"log"}));
  EXPECT_EQ(log.limit, 30u);
  EXPECT_EQ(log.page, 1u);
  Daemon d = get<Daemon>(parse({"daemon"}));
  EXPECT_EQ(d.interval, 30u);
  // Version is optional so that an explicit 0 stays distinct from no version at all; a plain
  // number with default 0 would merge the two.
  EXPECT_FALSE(get<Show>(parse({"show", "af13f842"})).version.has_value());
  EXPECT_EQ(get<Show>(parse({"show", "af13f842", "--version", "0"})).version, 0u);
  // An empty topic that was given is a value, while leaving the option out gives no value. Code
  // that reads the record can tell the two apart only through the optional.
  Edit e = get<Edit>(parse({"edit", "x", "--topic", ""}));
  EXPECT_EQ(e.topic, "");
  EXPECT_FALSE(get<Edit>(parse({"edit", "x"})).topic.has_value());
  Diff diff = get<Diff>(parse({"diff"}));
  EXPECT_FALSE(diff.id.has_value());
  EXPECT_TRUE(diff.paths.empty());
  EXPECT_EQ(get<Switch>(parse({"switch", "af1"})).id, "af1");
  EXPECT_EQ(get<Archive>(parse({"archive", "af1"})).id, "af1");
  EXPECT_TRUE(get<Undo>(parse({"undo", "--list"})).list);
}

TEST(CommandRecords, TopicWorktreeViewImage) {
  auto set = sub<topic::Set>(get<TopicCommand>(parse({"topic", "set", "t", "--after", "a", "--after", "b"})));
  EXPECT_EQ(set.after, (Texts{"a", "b"}));
  EXPECT_TRUE(set.not_after.empty());
  EXPECT_FALSE(set.together.has_value());
  // Together has three states: absent as above, true, or the false given here. Testing it as a
  // plain condition would ask only whether it was given.
  EXPECT_EQ(sub<topic::Set>(get<TopicCommand>(parse({"topic", "set", "x", "--together", "false"}))).together, false);
  auto tn = sub<topic::New>(get<TopicCommand>(parse({"topic", "new", "Release"})));
  EXPECT_EQ(tn.description, "");
  EXPECT_FALSE(tn.separately);
  EXPECT_EQ(sub<image::List>(get<ImageCommand>(parse({"image", "list"}))).limit, 30u);
  EXPECT_TRUE(sub<view::Set>(get<ViewCommand>(parse({"view", "set", "web"}))).paths.empty());
  EXPECT_FALSE(sub<worktree::Remove>(get<WorktreeCommand>(parse({"worktree", "remove", "../wt"}))).force);
}

TEST(CommandRecords, Tasks) {
  auto n = sub<task::New>(get<TaskCommand>(parse({"task", "new", "T"})));
  EXPECT_EQ(n.description, "");
  EXPECT_FALSE(n.priority.has_value());
  EXPECT_FALSE(n.private_ || n.draft || n.completes);
  // A repeated option adds to the list instead of replacing the earlier value.
  EXPECT_EQ(sub<task::List>(get<TaskCommand>(parse({"task", "list", "--tag", "cli", "--tag", "web"}))).tag,
            (Texts{"cli", "web"}));
  EXPECT_FALSE(sub<task::Claim>(get<TaskCommand>(parse({"task", "claim"}))).number.has_value());
  // The number stays text exactly as typed, with its '#', so the conversion doesn't normalise it:
  // "#12" here and "12" below remain different strings.
  EXPECT_EQ(sub<task::Claim>(get<TaskCommand>(parse({"task", "claim", "#12"}))).number, "#12");
  auto close = sub<task::Close>(get<TaskCommand>(parse({"task", "close", "12", "--note", "dup"})));
  EXPECT_EQ(close.number, "12");
  EXPECT_EQ(close.note, "dup");
  EXPECT_FALSE(sub<task::Close>(get<TaskCommand>(parse({"task", "close", "12"}))).note.has_value());
  // The result is dropped on purpose: the record has nothing to compare, and sub itself fails the
  // test when another alternative is held.
  sub<task::Tags>(get<TaskCommand>(parse({"task", "tags"})));
  auto edit = sub<task::Edit>(get<TaskCommand>(parse({"task", "edit", "12", "--tag", "a", "--untag", "b"})));
  EXPECT_EQ(edit.tag, (Texts{"a"}));
  EXPECT_EQ(edit.untag, (Texts{"b"}));
}

TEST(CommandRecords, ProjectAndAutomation) {
  auto rules = sub<project::Rules>(get<ProjectCommand>(parse({"project", "rules"})));
  EXPECT_TRUE(rules.owners.empty() && rules.protect.empty() && rules.path_rules.empty());
  EXPECT_FALSE(rules.public_.has_value() || rules.approvals.has_value() || rules.ready_namespace.has_value());
  EXPECT_EQ(sub<project::Rules>(get<ProjectCommand>(parse({"project", "rules", "--public", "false"}))).public_, false);
  // Two sets are nested here: project holds member, whose own command holds add. Hence sub runs
  // once on the project command and again on member.command.
  auto member = sub<project::Member>(get<ProjectCommand>(parse({"project", "member", "add", "ann"})));
  EXPECT_EQ(sub<member::Add>(member.command).role, "developer");
  EXPECT_EQ(sub<project::Export>(get<ProjectCommand>(parse({"project", "export"}))).output, std::filesystem::path("."));
  EXPECT_EQ(sub<project::Reset>(get<ProjectCommand>(parse({"project", "reset", "12"}))).reason, "");
  auto git = sub<imports::Git>(get<ImportCommand>(parse({"import", "git"})));
  EXPECT_EQ(git.repo, std::filesystem::path("."));
  EXPECT_EQ(git.branch, "HEAD");
  auto st = sub<imports::Subtree>(get<ImportCommand>(parse({"import", "subtree", "../lib", "--into", "vendor/lib"})));
  EXPECT_EQ(st.commit, "HEAD");
  EXPECT_FALSE(st.url.has_value());
  Watch w = get<Watch>(parse({"watch"}));
  EXPECT_FALSE(w.after.has_value() || w.count.has_value());
  // Unlike a task's number, a key's id is converted: the text "7" arrives as the integer 7.
  EXPECT_EQ(sub<key::Remove>(get<KeyCommand>(parse({"key", "remove", "7"}))).id, 7);
}

TEST(CommandRecords, AccountAndServer) {
  EXPECT_TRUE(get<Help>(parse({"help"})).command.empty());
  EXPECT_EQ(get<Help>(parse({"help", "task", "claim"})).command, (Texts{"task", "claim"}));
  auto tc = sub<token::Create>(get<TokenCommand>(parse({"token", "create"})));
  EXPECT_EQ(tc.label, "");
  EXPECT_FALSE(tc.scope.has_value());
  // The words viewer and read are two spellings of one role, so both give Role::Read.
  EXPECT_EQ(sub<token::Create>(get<TokenCommand>(parse({"token", "create", "--scope", "viewer"}))).scope, Role::Read);
  EXPECT_EQ(sub<token::Create>(get<TokenCommand>(parse({"token", "create", "--scope", "read"}))).scope, Role::Read);
  auto admin = sub<admin::User>(get<AdminCommand>(parse({"admin", "user", "impersonate", "ann"})));
  auto imp = sub<user::Impersonate>(admin.command);
  EXPECT_EQ(imp.hours, 8u);
  EXPECT_FALSE(imp.persona.has_value() || imp.shell);
  Serve serve = get<Serve>(parse({"serve"}));
  // The subcommand of serve is optional, so a bare serve is valid and leaves command empty, where
  // a set such as topic reports an error.
  EXPECT_FALSE(serve.command.has_value());
  EXPECT_EQ(serve.rate_limit, 0u);
  EXPECT_EQ(serve.listen.port, 7878);
  EXPECT_EQ(serve.listen.addr[0], 127);
  // Both serve and its init subcommand carry a listen address of their own, and each gets the
  // default port when none is given.
  Serve init = get<Serve>(parse({"serve", "init", "--admin", "ann"}));
  ASSERT_TRUE(init.command.has_value());
  auto i = sub<serve::Init>(*init.command);
  EXPECT_EQ(i.admin, "ann");
  EXPECT_EQ(i.listen.port, 7878);
  EXPECT_EQ(init.listen.port, 7878);
  EXPECT_FALSE(sub<config::Get>(get<ConfigCommand>(parse({"config", "get"}))).name.has_value());
  EXPECT_EQ(get<Update>(parse({"update", "--to", "v1"})).to, "v1");
}

TEST(CommandRecords, ConversionGuards) {
  // A level without the subcommand that a set needs.
  parser::ParseResult r;
  // Level 0 is the root and level 1 the topic command. With only two levels there is nothing after
  // topic for the set to choose from.
  r.levels.resize(2);
  static const parser::Command topic{.name = "topic"};
  r.levels[1].command = &topic;
  At at{&r, 1};
  auto missing = TopicCommand::from_matches(at);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  static const parser::Command bogus{.name = "bogus"};
  // The same at is used again after this resize. It points to r and holds an index, not a pointer
  // into levels, so it sees the added level even if the vector moved its elements.
  r.levels.resize(3);
  r.levels[2].command = &bogus;
  auto unknown = TopicCommand::from_matches(at);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "the subcommand 'bogus' wasn't recognized");

  // A record whose required fields have no values names the first of them.
  At bare{&r, 2};
  // Level 2 still belongs to bogus, yet the error is about id: a plain record looks up its values
  // and doesn't check the command's name.
  auto mv = Move::from_matches(bare);
  ASSERT_FALSE(mv.has_value());
  EXPECT_EQ(mv.error().message, "the following required argument was not provided: id");
}

}  // namespace
}  // namespace trov::cli::commands
