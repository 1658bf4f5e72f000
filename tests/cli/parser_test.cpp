// The command-line engine against the real command tree: value kinds,
// shapes, conflicts, requirements, environment bindings, help and errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/grammar/root.h"
#include "cli/parser/parser.h"
#include "cli/parser/value_kinds.h"
#include "core/utf8.h"
#include "lib/revision.h"
#include "lib/tasks/priority.h"

namespace {

using namespace trov::cli::parser;
using trov::cli::grammar::root_command;

// Feeds argument lists to the parser with the real command tree and checks the levels, values or
// error that come back. Tests go through ok or fails, which call run, record a failed expectation
// together with the command line, and hand back the result or the error. Values are then read from
// the level that owns the option: leaf for the deepest command, root() for the global options. The
// environment is an argument too, empty unless a test supplies one. Help pages are rendered by
// help_of without a parse, and the last tests call the value parsers directly.
std::expected<ParseResult, ParseError> run(std::vector<std::string> args, const Env& env = {}) {
  return parse(root_command(), args, env);
}

// The level of the deepest command given.
const Level& leaf(const ParseResult& r) { return r.levels.back(); }

ParseResult ok(std::vector<std::string> args, const Env& env = {}) {
  auto r = run(args, env);
  std::string line;
  for (const auto& a : args) line += a + " ";
  // ASSERT macros work only in functions that return void, so a wrong outcome is recorded here and
  // the caller goes on with an empty ParseResult.
  EXPECT_TRUE(r.has_value()) << line << "-> " << (r ? "" : r.error().message);
  return r ? *r : ParseResult{};
}

ParseError fails(std::vector<std::string> args, const Env& env = {}) {
  auto r = run(args, env);
  std::string line;
  for (const auto& a : args) line += a + " ";
  EXPECT_FALSE(r.has_value()) << line << "parsed";
  // The mirror of ok: if the line parsed after all, the caller gets a default ParseError, and its
  // own checks on kind or word come on top of the failure recorded above.
  return r ? ParseError{} : r.error();
}

std::string help_of(std::vector<std::string> words, const Env& env, bool long_form) {
  // find walks the words down from the root and gives the chain of commands, which the help
  // functions need to show inherited options. No words at all give the page of trov itself.
  auto chain = find(root_command(), words);
  EXPECT_TRUE(chain.has_value());
  return long_form ? long_help(*chain, env) : short_help(*chain, env);
}

// ---- The help command and help options -------------------------------------

TEST(Parser, HelpCommandTakesWords) {
  auto r = ok({"help"});
  EXPECT_EQ(r.path(), std::vector<std::string_view>{"help"});
  EXPECT_TRUE(leaf(r).texts("command").empty());
  // The words after help are collected as values of its command argument and not parsed as
  // commands, so the deepest level is still help and not claim.
  r = ok({"help", "task", "claim"});
  EXPECT_EQ(leaf(r).texts("command"), (std::vector<std::string>{"task", "claim"}));
}

TEST(Parser, HelpOptionsPrintHelpWithStatusZero) {
  // A request for help ends the parse, so it arrives through the error side of the result. Only
  // the kind and the exit status of 0 set it apart from a real mistake, which exits with 2.
  auto e = fails({"status", "--help"});
  EXPECT_EQ(e.kind, ErrorKind::HelpLong);
  EXPECT_EQ(e.exit_status(), 0);
  EXPECT_NE(e.report().find("Show applied changesets and unrecorded edits"), std::string::npos);

  e = fails({"topic", "-h"});
  EXPECT_EQ(e.kind, ErrorKind::HelpShort);
  EXPECT_EQ(e.exit_status(), 0);

  // -h wins over a missing required argument before it is checked.
  e = fails({"new", "-h"});
  EXPECT_EQ(e.kind, ErrorKind::HelpShort);

  // An explicit --help on a group gives HelpLong, not the error that a bare group ends in, and the
  // page names the subcommands.
  e = fails({"project", "--help"});
  EXPECT_EQ(e.kind, ErrorKind::HelpLong);
  EXPECT_NE(e.help.find("migrate"), std::string::npos);
}

TEST(Parser, GroupsWithoutArgumentsPrintHelpAsError) {
  // A bare group prints its help but still exits with 2, so a script that forgot the subcommand
  // sees a failure.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"topic"}, {"image"}, {"task"}, {"admin"}, {"admin", "user"}, {"project", "member"}, {"config"}}) {
    auto e = fails(args);
    EXPECT_EQ(e.kind, ErrorKind::GroupHelp) << args.back();
    EXPECT_EQ(e.exit_status(), 2);
    EXPECT_NE(e.report().find("Usage: trov"), std::string::npos);
  }
  // Any argument after the group, even a global switch, changes the kind: the user typed more than
  // the bare name, and the answer is MissingSubcommand instead of the GroupHelp above.
  auto e = fails({"topic", "--json"});
  EXPECT_EQ(e.kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(e.exit_status(), 2);
  // serve is no group: it runs without a subcommand.
  auto r = ok({"serve"});
  EXPECT_EQ(r.path(), std::vector<std::string_view>{"serve"});
}

TEST(Parser, UnknownSubcommandCarriesPathAndWord) {
  // Groups have no help subcommand of their own, so the word is unknown like any other. The path
  // holds the commands matched before it, starting with trov, and does not include the word
  // itself.
  auto e = fails({"project", "help"});
  EXPECT_EQ(e.kind, ErrorKind::UnknownCommand);
  EXPECT_EQ(e.word, "help");
  EXPECT_EQ(e.path, (std::vector<std::string>{"trov", "project"}));

  // The first word already fails, so -m is never reported although no command has been found that
  // could own it.
  e = fails({"commit", "-m", "x"});
  EXPECT_EQ(e.kind, ErrorKind::UnknownCommand);
  EXPECT_EQ(e.word, "commit");
  EXPECT_EQ(e.path, std::vector<std::string>{"trov"});
  EXPECT_EQ(e.exit_status(), 2);

  // A word that is not UTF-8 comes back in a form that is.
  e = fails({std::string("st\xffus")});
  // The byte 0xFF occurs in no UTF-8 text. It is replaced by one U+FFFD, and the letters on both
  // sides stay.
  EXPECT_EQ(e.word, "st\uFFFDus");
  EXPECT_TRUE(trov::is_utf8(e.report()));

  auto f = find(root_command(), std::vector<std::string>{"task", "nosuch"});
  // ASSERT ends the test here because error() may be read only when the result holds no value. The
  // word and path match what a parse reports for the same mistake.
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().word, "nosuch");
  EXPECT_EQ(f.error().path, (std::vector<std::string>{"trov", "task"}));
}

// ---- Global options --------------------------------------------------------

TEST(Parser, GlobalOptionsAtEveryLevel) {
  // Global options may stand before or after the command. Both orders have to store their values
  // at the root level, where callers look for them whatever the command is.
  auto a = ok({"status", "--json", "--filter", "id"});
  auto b = ok({"--json", "--filter", "id", "status"});
  for (const auto* r : {&a, &b}) {
    EXPECT_TRUE(r->root().flag("json"));
    EXPECT_EQ(r->root().text("filter"), "id");
  }
  auto r = ok({"task", "claim", "-C", "../x", "--persona", "bot"});
  EXPECT_EQ(r.root().text("chdir"), "../x");
  EXPECT_EQ(r.root().text("persona"), "bot");

  // Not every top-level option is global: --version is refused after status. The id chdir is no
  // spelling either, since the option is given as -C and --chdir is unknown.
  EXPECT_EQ(fails({"status", "--version"}).kind, ErrorKind::UnknownArgument);
  EXPECT_EQ(fails({"--chdir", "../x", "status"}).kind, ErrorKind::UnknownArgument);
  for (const char* v : {"-v", "-V", "--version"}) EXPECT_TRUE(ok({v}).root().flag("version")) << v;
  // An empty command line is not an error. It gives a result whose command() is null, so a caller
  // has to test for that before using it.
  EXPECT_EQ(ok({}).command(), nullptr);
}

TEST(Parser, CommandOptionHidesGlobalOfSameName) {
  auto r = ok({"key", "add", "id.pub", "--persona", "bot"});
  EXPECT_EQ(leaf(r).text("persona"), "bot");
  // The value belongs to the command's own option and must not show up at the root as well, or
  // code reading the global persona would act on it.
  EXPECT_FALSE(r.root().has("persona"));
  // `show --version` is the command's own u32 option.
  EXPECT_EQ(leaf(ok({"show", "@12", "--version", "3"})).u32("version"), 3u);
  // After show, --version wants a number. Without one the error is a missing value; the parser
  // does not fall back to the top-level switch of that name.
  EXPECT_EQ(fails({"show", "x", "--version"}).kind, ErrorKind::MissingValue);
}

// ---- Value kinds -----------------------------------------------------------

struct KindCase {
  std::vector<std::string> args;
  // The key under which the parsed value is stored, which can differ from the spelling: -n is
  // stored as limit. Read only for accepted rows.
  std::string id;
  bool accepted;
  std::string expect;  // the value (as text of the number) or a piece of the reason
};

// Each kind is tried through a whole command line, so a row also proves that the option is bound
// to that kind. Numeric rows sit on both sides of a limit: 4294967295 passes as u32 and 4294967296
// is refused with the allowed range. 99999999999999999999 does not even fit in 64 bits and gets
// the shorter message about size.
TEST(Parser, ValueKinds) {
  // Rows to keep in mind when changing a kind: an address needs a numeric host and a port up to
  // 65535, so localhost:7878 and port 65536 fail. Booleans are exactly true or false in lower
  // case. Roles are case-sensitive and stored as 0 to 2, with viewer and read both 0. A mainline
  // revision may carry @, + and leading zeros, so @007 is 7. A priority drops outer spaces and
  // repeated P, so PP2 is 2, while 007 is read as 7 and is out of range.
  const KindCase cases[] = {
      // u32
      {{"show", "x", "--version", "4294967295"}, "version", true, "4294967295"},
      {{"show", "x", "--version", "+7"}, "version", true, "7"},
      {{"show", "x", "--version", "4294967296"}, "version", false, "4294967296 is not in 0..=4294967295"},
      {{"show", "x", "--version", "-1"}, "version", false, "-1 is not in 0..=4294967295"},
      {{"show", "x", "--version", "seven"}, "version", false, "invalid digit found in string"},
      {{"show", "x", "--version="}, "version", false, "cannot parse integer from empty string"},
      {{"show", "x", "--version", "99999999999999999999"}, "version", false, "number too large"},
      // i64
      {{"events", "--after", "-5"}, "after", true, "-5"},
      {{"events", "--after", "-9223372036854775808"}, "after", true, "-9223372036854775808"},
      {{"events", "--after", "-9223372036854775809"}, "after", false, "number too small"},
      {{"events", "--after", "yesterday"}, "after", false, "invalid digit"},
      // u64 / usize
      {{"log", "--page", "18446744073709551615"}, "page", true, "18446744073709551615"},
      {{"log", "--page", "18446744073709551616"}, "page", false, "number too large"},
      {{"log", "--page", "-1"}, "page", false, "invalid digit"},
      {{"log", "-n", "0"}, "limit", true, "0"},
      {{"log", "-n", "five"}, "limit", false, "invalid digit"},
      {{"daemon", "--interval", "1.5"}, "interval", false, "invalid digit"},
      // socket address
      {{"serve", "--listen", "0.0.0.0:8080"}, "listen", true, "0.0.0.0:8080"},
      {{"serve", "--listen", "[::1]:9000"}, "listen", true, "[::1]:9000"},
      {{"serve", "--listen", "localhost:7878"}, "listen", false, "invalid socket address syntax"},
      {{"serve", "--listen", "127.0.0.1"}, "listen", false, "invalid socket address syntax"},
      {{"serve", "--listen", ":7878"}, "listen", false, "invalid socket address syntax"},
      {{"serve", "--listen", "127.0.0.1:65536"}, "listen", false, "invalid socket address syntax"},
      // true|false
      {{"topic", "set", "t", "--together", "false"}, "together", true, "false"},
      {{"project", "rules", "--public", "true"}, "public", true, "true"},
      {{"project", "rules", "--public", "True"}, "public", false, "possible values: true, false"},
      {{"project", "rules", "--public", "yes"}, "public", false, "possible values"},
      {{"project", "rules", "--public", "1"}, "public", false, "possible values"},
      // mainline seq
      {{"blame", "f", "--seq", "@007"}, "seq", true, "7"},
      {{"blame", "f", "--seq", "@+5"}, "seq", true, "5"},
      {{"blame", "f", "--seq", "18446744073709551615"}, "seq", true, "18446744073709551615"},
      {{"blame", "f", "--seq", "tip"}, "seq", false, "\"tip\" is not a mainline revision (write @12 or 12)"},
      {{"project", "reset", "@"}, "rev", false, "\"@\" is not a mainline revision"},
      {{"project", "reset", "12"}, "rev", true, "12"},
      // role
      {{"token", "create", "--scope", "viewer"}, "scope", true, "0"},
      {{"token", "create", "--scope", "read"}, "scope", true, "0"},
      {{"token", "create", "--scope", "developer"}, "scope", true, "1"},
      {{"token", "create", "--scope", "admin"}, "scope", true, "2"},
      {{"token", "create", "--scope", "Read"}, "scope", false, "unknown role \"Read\" (use viewer, developer or admin)"},
      {{"token", "create", "--scope", ""}, "scope", false, "unknown role \"\""},
      // priority
      {{"task", "new", "t", "-p", " P1 "}, "priority", true, "1"},
      {{"task", "edit", "12", "--priority=PP2"}, "priority", true, "2"},
      {{"task", "split", "28", "plan.md", "-p", "007"}, "priority", false,
       "priority 7 is out of range: 0 is the most urgent, 4 the least"},
      {{"task", "new", "t", "--priority=-1"}, "priority", false, "-1 is not a priority (0-4 or P0-P4)"},
      {{"task", "new", "t", "--priority="}, "priority", false, " is not a priority (0-4 or P0-P4)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    if (c.accepted) {
      // ASSERT leaves the test at the first accepted row that is refused, because the next lines
      // dereference r. The streamed message is evaluated only on that failure, so error() is not
      // touched when the parse succeeded.
      ASSERT_TRUE(r.has_value()) << line << r.error().message;
      // get returns the list of values stored for the id; each accepted row gives its option once,
      // so the first value is the only one.
      const Value& v = leaf(*r).get(c.id)->front();
      std::string got;
      // Each value keeps its content in the field that fits its kind. The default branch reads the
      // unsigned field, which holds plain numbers as well as revisions, roles and priorities:
      // admin comes out as 2 and @+5 as 5. A new kind with a field of its own needs a case here.
      switch (v.kind) {
        case Kind::I64: got = std::to_string(v.i); break;
        case Kind::Bool: got = v.flag ? "true" : "false"; break;
        case Kind::SocketAddr: got = v.text; break;
        default: got = std::to_string(v.u);
      }
      EXPECT_EQ(got, c.expect) << line;
    } else {
      ASSERT_FALSE(r.has_value()) << line;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue) << line;
      // Only a piece of the reason is compared, so one row can test the full sentence and others
      // just the telling words.
      EXPECT_NE(r.error().reason.find(c.expect), std::string::npos) << line << "reason: " << r.error().reason;
      EXPECT_EQ(r.error().exit_status(), 2);
    }
  }
}

TEST(Parser, PathTextAndSigningKeyValues) {
  // A path may not be empty, whether it is an option's value or a positional. This is an error of
  // its own kind, EmptyValue, not InvalidValue.
  EXPECT_EQ(fails({"attest", "tests", "--details-file", ""}).kind, ErrorKind::EmptyValue);
  EXPECT_EQ(fails({"checkout", "demo", ""}).kind, ErrorKind::EmptyValue);
  EXPECT_EQ(leaf(ok({"attest", "tests", "--sign", ""})).text("sign"), "");
  // The tilde comes back as typed; the parser does not expand it.
  EXPECT_EQ(leaf(ok({"attest", "tests", "--sign", "~/k"})).text("sign"), "~/k");
  // An empty text is a value and differs from an absent option: here has() would be true, on the
  // next line it is false. Code that treats the two alike could not tell clearing a topic from
  // leaving it.
  EXPECT_EQ(leaf(ok({"edit", "x", "--topic", ""})).text("topic"), "");
  EXPECT_FALSE(leaf(ok({"edit", "x"})).has("topic"));
  // An argument that is not UTF-8 is refused when it is a text value; replacement characters are
  // used only for display in errors.
  EXPECT_EQ(fails({"new", std::string("\xff\xfe")}).kind, ErrorKind::InvalidUtf8);
}

// ---- Shapes ----------------------------------------------------------------

TEST(Parser, OneValueOptionsAndSwitchesOnlyOnce) {
  // A second --topic is refused even though its value differs; neither the first nor the last
  // wins. The error names the option in its usage form, without the values.
  auto e = fails({"new", "fix", "--topic", "a", "--topic", "b"});
  EXPECT_EQ(e.kind, ErrorKind::Repeated);
  EXPECT_EQ(e.word, "--topic <TOPIC>");
  EXPECT_EQ(fails({"record", "--force", "--force"}).kind, ErrorKind::Repeated);
  // Repeatable options keep every value, in order, commas included.
  auto r = ok({"checkout", "demo", "--path", "a", "--path", "b,c"});
  EXPECT_EQ(leaf(r).texts("paths"), (std::vector<std::string>{"a", "b,c"}));
  // The one option with a delimiter splits at commas.
  r = ok({"project", "role", "add", "planner", "--can", "tasks,manage-tasks", "--can", "check"});
  // Splitting and repeating add up: two uses of --can give three values in one list, in the order
  // typed.
  EXPECT_EQ(leaf(r).texts("can"), (std::vector<std::string>{"tasks", "manage-tasks", "check"}));
}

TEST(Parser, PositionalsAndHyphens) {
  // Options may stand between positionals. Since --force is a switch it takes nothing, and
  // h3f9a12c goes to paths as the second entry.
  auto r = ok({"record", "a.txt", "--force", "h3f9a12c"});
  EXPECT_EQ(leaf(r).texts("paths"), (std::vector<std::string>{"a.txt", "h3f9a12c"}));
  EXPECT_TRUE(leaf(r).flag("force"));
  // The positionals a command declares set the limit: one for logout, none for status. The first
  // word beyond the limit is the one reported, as twice is for task note.
  EXPECT_EQ(fails({"logout", "a", "b"}).kind, ErrorKind::UnknownArgument);
  EXPECT_EQ(fails({"status", "extra"}).kind, ErrorKind::UnknownArgument);
  EXPECT_EQ(fails({"task", "note", "12", "done", "twice"}).word, "twice");
  // A leading hyphen never starts a positional; after `--` it may.
  auto e = fails({"token", "revoke", "-3"});
  // The rule is about positionals only. An option's value may begin with a hyphen, as in events
  // --after -5 in the value table.
  EXPECT_EQ(e.kind, ErrorKind::UnknownArgument);
  EXPECT_EQ(e.word, "-3");
  EXPECT_EQ(leaf(ok({"token", "revoke", "--", "-3"})).i64("id"), -3);
  // A lone hyphen is a value (standard input).
  EXPECT_EQ(leaf(ok({"task", "split", "28", "-"})).text("file"), "-");
  EXPECT_EQ(leaf(ok({"task", "new", "t", "--writeup", "-"})).text("writeup"), "-");
  // An unknown option is named without its value.
  e = fails({"check", "--id=secret"});
  EXPECT_EQ(e.kind, ErrorKind::UnknownArgument);
  EXPECT_EQ(e.word, "--id");
  EXPECT_EQ(e.report().find("secret"), std::string::npos);
}

TEST(Parser, SwitchesTakeNoValue) {
  auto e = fails({"task", "edit", "12", "--no-parent=true"});
  // Even true is refused: the form with an equals sign is an error for a switch, whatever the
  // value says.
  EXPECT_EQ(e.kind, ErrorKind::UnexpectedValue);
  EXPECT_EQ(fails({"new", "fix", "--empty=false"}).kind, ErrorKind::UnexpectedValue);
  // This one looks like a switch but takes true or false, so leaving out the value is an error and
  // does not mean true.
  EXPECT_EQ(fails({"topic", "set", "t", "--together"}).kind, ErrorKind::MissingValue);
  // Short options: attached values and clusters.
  EXPECT_EQ(leaf(ok({"log", "-n5"})).u64("limit"), 5u);
  // With a short option an equals sign is a separator and not part of the value, so -d=text gives
  // text.
  EXPECT_EQ(leaf(ok({"edit", "x", "-d=text"})).text("description"), "text");
  EXPECT_EQ(fails({"admin", "user", "add", "ann", "-a"}).kind, ErrorKind::UnknownArgument);
}

// ---- Aliases ---------------------------------------------------------------

TEST(Parser, Aliases) {
  // Every spelling stores its value under the one id, so command code reads a single key and need
  // not know which was typed.
  for (const char* spelling : {"-c", "-r", "--rev", "--changeset"})
    EXPECT_EQ(leaf(ok({"diff", spelling, "@12"})).text("id"), "@12") << spelling;
  // An alias belongs to the command that declares it; --rev means nothing to record.
  EXPECT_EQ(fails({"record", "--rev", "x"}).kind, ErrorKind::UnknownArgument);
  EXPECT_EQ(leaf(ok({"log", "--grep", "fix"})).text("search"), "fix");
  // For log, --after is another name for --since and takes free text, so yesterday is accepted.
  // The --after of events is a separate option with an integer kind and refuses the same word.
  EXPECT_EQ(leaf(ok({"log", "--after", "yesterday"})).text("since"), "yesterday");
  EXPECT_EQ(leaf(ok({"attest", "tests", "--note", "ok"})).text("title"), "ok");

  auto r = ok({"task", "breakdown", "28", "plan.md"});
  // name() gives the command's own name and not the alias typed, so code that picks the handler
  // needs to know only split.
  EXPECT_EQ(leaf(r).name(), "split");
  EXPECT_EQ(leaf(r).text("parent"), "28");
  r = ok({"project", "role", "set", "reviewer", "--can", "approve,tasks"});
  EXPECT_EQ(leaf(r).name(), "add");

  // Visible aliases are shown; hidden ones never.
  EXPECT_NE(help_of({"task"}, {}, false).find("breakdown"), std::string::npos);
  std::string role = help_of({"project", "role"}, {}, false);
  // The two spaces are how a listing begins a subcommand entry, which keeps the search from
  // hitting set inside other words.
  EXPECT_EQ(role.find("  set"), std::string::npos);
  EXPECT_EQ(role.find("aliases"), std::string::npos);
  EXPECT_NE(help_of({"diff"}, {}, false).find("--rev"), std::string::npos);
  // The first -V on the page has to be the one in the phrase (`-V` too), two characters after its
  // start. An entry for -V listed earlier would give a smaller position and fail. A page without
  // either also fails, because adding 2 to npos wraps round to 1.
  EXPECT_EQ(help_of({}, {}, true).find("-V"), help_of({}, {}, true).find("(`-V` too)") + 2);
}

// ---- Conflicts, requirements and defaults ----------------------------------

struct RuleCase {
  std::vector<std::string> args;
  ErrorKind kind;
};

// The first two rows give the same pair in both orders, since a conflict must not depend on which
// option comes first. Requirements can run one way or both: --completes needs --task, while
// --tls-cert and --tls-key need each other. Others rest on a switch, such as --sign on --tag for
// ref set, and project migrate needs either an address or --cancel.
TEST(Parser, ConflictsAndRequirements) {
  const RuleCase refused[] = {
      {{"checkout", "demo", "--view", "docs", "--path", "src"}, ErrorKind::Conflict},
      {{"checkout", "demo", "--path", "src", "--view", "docs"}, ErrorKind::Conflict},
      {{"land", "--queue", "--topic", "t"}, ErrorKind::Conflict},
      {{"land", "--dequeue", "--topic", "t"}, ErrorKind::Conflict},
      {{"land", "--queue", "--dequeue"}, ErrorKind::Conflict},
      {{"unland", "@12", "--yes", "--dry-run"}, ErrorKind::Conflict},
      {{"list", "--draft", "--ready"}, ErrorKind::Conflict},
      {{"attest", "tests", "-c", "x", "--topic", "t"}, ErrorKind::Conflict},
      {{"attest", "tests", "--details", "x", "--details-file", "f"}, ErrorKind::Conflict},
      {{"task", "new", "t", "--private", "--visibility", "public"}, ErrorKind::Conflict},
      {{"task", "edit", "12", "--no-parent", "--parent", "3"}, ErrorKind::Conflict},
      {{"task", "claim", "12", "--parent", "28"}, ErrorKind::Conflict},
      {{"ref", "set", "prod", "--tag", "--force"}, ErrorKind::Conflict},
      {{"ref", "rule", "stable", "--clear", "--advance"}, ErrorKind::Conflict},
      {{"project", "reset", "12", "--dry-run", "--yes"}, ErrorKind::Conflict},
      {{"project", "migrate", "https://b", "--cancel"}, ErrorKind::Conflict},
      {{"project", "migrate", "--cancel", "--keep", "d"}, ErrorKind::Conflict},
      {{"new", "fix", "--completes"}, ErrorKind::MissingRequired},
      {{"serve", "--tls-cert", "chain.pem"}, ErrorKind::MissingRequired},
      {{"serve", "--tls-key", "key.pem"}, ErrorKind::MissingRequired},
      {{"ref", "set", "release", "--sign", "key.pem"}, ErrorKind::MissingRequired},
      {{"project", "import", "dump.tar.zst", "--yes"}, ErrorKind::MissingRequired},
      {{"project", "migrate"}, ErrorKind::MissingRequired},
      {{"checkout"}, ErrorKind::MissingRequired},
      {{"unland"}, ErrorKind::MissingRequired},
      {{"image", "upload"}, ErrorKind::MissingRequired},
      {{"import", "subtree", "../lib"}, ErrorKind::MissingRequired},
      {{"serve", "init"}, ErrorKind::MissingRequired},
  };
  for (const auto& c : refused) {
    auto e = fails(c.args);
    EXPECT_EQ(e.kind, c.kind) << c.args[0] << " " << e.message;
    EXPECT_EQ(e.exit_status(), 2);
  }
  // Most of these complete a refused line above: adding --task, the second TLS file, --tag or
  // --replace makes it valid. The claim row shows that --parent is fine as long as no task number
  // is given with it.
  const std::vector<std::string> accepted[] = {
      {"new", "fix", "--task", "12", "--completes"},
      {"serve", "--tls-cert", "chain.pem", "--tls-key", "key.pem"},
      {"ref", "set", "release", "--tag", "--sign", "key.pem"},
      {"project", "import", "dump.tar.zst", "--replace", "--yes"},
      {"project", "migrate", "--cancel", "--yes"},
      {"unland", "@12", "--dry-run"},  // the default reason is no conflict
      {"land", "a1", "--topic", "t"},
      {"resolve", "af13f842", "--mine", "--theirs"},
      {"task", "claim", "--type", "bug", "--parent", "28"},
  };
  // The result is dropped because ok itself records the failure.
  for (const auto& a : accepted) ok(a);
}

TEST(Parser, ConflictReportsNameArgumentsNotValues) {
  // The word hush marks the values, so one search through the report shows whether either has
  // leaked into it.
  auto e = fails({"checkout", "demo", "--view", "hush-view", "--path", "hush-path"});
  EXPECT_EQ(e.word, "--view <VIEW>");
  EXPECT_EQ(e.other, "--path <PATH>");
  EXPECT_EQ(e.report().find("hush"), std::string::npos);
  e = fails({"new", "fix", "--completes"});
  // For an unmet requirement the error names the argument that is absent, --task, and not
  // --completes, which asked for it.
  EXPECT_EQ(e.word, "--task <NUMBER>");
  EXPECT_EQ(e.path, (std::vector<std::string>{"trov", "new"}));
  // Here --data is valid, so what remains is the missing --admin. Path and usage line both name
  // the full chain down to init, because serve alone would be valid without it.
  e = fails({"serve", "init", "--data", "/srv"});
  EXPECT_EQ(e.word, "--admin <ADMIN>");
  EXPECT_EQ(e.path, (std::vector<std::string>{"trov", "serve", "init"}));
  EXPECT_NE(e.report().find("Usage: trov serve init --admin <ADMIN>"), std::string::npos);
}

TEST(Parser, DefaultsAndAbsentValues) {
  auto r = ok({"new", "fix"});
  EXPECT_EQ(leaf(r).text("description"), "");
  // A default is stored like a given value, so text() works either way; source() is what tells
  // them apart. An option without a default, such as topic below, is simply absent.
  EXPECT_EQ(leaf(r).source("description"), Source::Default);
  EXPECT_FALSE(leaf(r).flag("empty"));
  EXPECT_FALSE(leaf(r).has("topic"));
  r = ok({"log"});
  // Defaults are read through the same typed getters as given values, so 30 is available as a
  // number.
  EXPECT_EQ(leaf(r).u64("limit"), 30u);
  EXPECT_EQ(leaf(r).u64("page"), 1u);
  r = ok({"import", "git"});
  EXPECT_EQ(leaf(r).text("repo"), ".");
  EXPECT_EQ(leaf(r).text("branch"), "HEAD");
  EXPECT_EQ(leaf(ok({"admin", "user", "impersonate", "ann"})).u32("hours"), 8u);
  // This role is read as text, unlike --scope of token create, whose value is stored as a number.
  EXPECT_EQ(leaf(ok({"project", "member", "add", "alice"})).text("role"), "developer");
  EXPECT_EQ(leaf(ok({"project", "export"})).text("output"), ".");
  r = ok({"serve"});
  EXPECT_EQ(leaf(r).text("listen"), "127.0.0.1:7878");
  EXPECT_EQ(leaf(r).u32("rate_limit"), 0u);
  EXPECT_FALSE(leaf(r).flag("trust_proxy"));
}

TEST(Parser, ServeOptionsBelongToTheCommandBeforeThem) {
  auto r = ok({"serve", "--listen", "0.0.0.0:8080", "init", "--admin", "alice"});
  // Levels are counted from the root: 0 is trov, 1 is serve and 2 is init. The indexes below
  // depend on that, so a wrong count ends the test.
  ASSERT_EQ(r.levels.size(), 3u);
  EXPECT_EQ(r.levels[1].text("listen"), "0.0.0.0:8080");
  // Both commands have a --listen of their own. The one typed before init stays with serve, and
  // init falls back to its default, so a value is not passed down to a subcommand.
  EXPECT_EQ(r.levels[2].text("listen"), "127.0.0.1:7878");
  EXPECT_EQ(r.levels[2].text("admin"), "alice");
  // The option exists on serve, but once init has been read only the options of init and the
  // global ones are accepted.
  EXPECT_EQ(fails({"serve", "init", "--admin", "alice", "--rate-limit", "5"}).kind, ErrorKind::UnknownArgument);
}

// ---- Environment bindings --------------------------------------------------

TEST(Parser, EnvironmentBindings) {
  // The order of precedence is checked here: a value on the command line beats the variable, and
  // the variable fills in only when the option is not given. Without either the option is absent.
  Env env{{"TROV_LOGIN_TOKEN", "tok-env"}, {"TROV_PROJECT", "web"}};
  auto r = ok({"login"}, env);
  EXPECT_EQ(leaf(r).text("token"), "tok-env");
  EXPECT_EQ(leaf(r).source("token"), Source::Env);
  EXPECT_EQ(leaf(ok({"login", "--token", "tok-cli"}, env)).text("token"), "tok-cli");
  EXPECT_FALSE(leaf(ok({"login"})).has("token"));

  // A variable bound to a global option fills the root level, whatever the command.
  EXPECT_EQ(ok({"status"}, env).root().text("project"), "web");
  EXPECT_EQ(ok({"status", "--project", "api"}, env).root().text("project"), "api");

  Env server{{"TROV_DATABASE_URL", "postgres://u:p@h/db"}, {"TROV_SERVER_DATA", "/srv"}};
  // Values on the line are not handed from serve to its subcommands, so each of the three commands
  // needs its own binding to these variables.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"serve"}, {"serve", "init", "--admin", "a"}, {"serve", "migrate-encoding"}}) {
    auto s = ok(args, server);
    EXPECT_EQ(leaf(s).text("database"), "postgres://u:p@h/db");
    EXPECT_EQ(leaf(s).text("data"), "/srv");
  }
}

TEST(Parser, EnvironmentValuesParseByKind) {
  // A variable goes through the same value kind as the option, so 12 arrives as a number and many
  // is an InvalidValue.
  EXPECT_EQ(leaf(ok({"serve"}, {{"TROV_RATE_LIMIT", "12"}})).u32("rate_limit"), 12u);
  auto e = fails({"serve"}, {{"TROV_RATE_LIMIT", "many"}});
  EXPECT_EQ(e.kind, ErrorKind::InvalidValue);
  // With the option given, the variable is not used and its bad content does no harm.
  ok({"serve", "--rate-limit", "10"}, {{"TROV_RATE_LIMIT", "many"}});
  // A bad variable matters only to the command it is bound to.
  ok({"status"}, {{"TROV_RATE_LIMIT", "many"}});

  // A switch takes no value on the command line, but its variable must say true or false. The word
  // false turns it off; merely being set is not enough, and 1 or yes is an error.
  EXPECT_TRUE(leaf(ok({"serve"}, {{"TROV_TRUST_PROXY", "true"}})).flag("trust_proxy"));
  EXPECT_FALSE(leaf(ok({"serve"}, {{"TROV_TRUST_PROXY", "false"}})).flag("trust_proxy"));
  for (const char* bad : {"1", "yes"}) {
    auto f = fails({"serve"}, {{"TROV_LOG_JSON", bad}});
    EXPECT_EQ(f.kind, ErrorKind::InvalidValue) << bad;
    EXPECT_NE(f.reason.find("true, false"), std::string::npos);
  }
}

TEST(Parser, HelpShowsBindingsButNeverSecrets) {
  // Values beginning with hush must not appear on any page, while the names of their variables
  // must. The blob and server addresses are the counterpart: for them the page shows name and
  // value together.
  Env env{{"TROV_LOGIN_TOKEN", "hush-login"},
          {"TROV_METRICS_TOKEN", "hush-metrics"},
          {"TROV_DATABASE_URL", "postgres://hush"},
          {"TROV_BLOBS", "file:///blobs"},
          {"TROV_SERVER", "https://example.test"}};
  std::string login = help_of({"login"}, env, true);
  EXPECT_NE(login.find("TROV_LOGIN_TOKEN"), std::string::npos);
  EXPECT_EQ(login.find("hush"), std::string::npos);
  EXPECT_NE(login.find("TROV_SERVER=https://example.test"), std::string::npos);
  for (bool long_form : {false, true}) {
    std::string serve = help_of({"serve"}, env, long_form);
    EXPECT_NE(serve.find("TROV_METRICS_TOKEN"), std::string::npos);
    EXPECT_NE(serve.find("TROV_DATABASE_URL"), std::string::npos);
    EXPECT_EQ(serve.find("hush"), std::string::npos);
    EXPECT_NE(serve.find("TROV_BLOBS=file:///blobs"), std::string::npos);
    // The subcommand is checked as well because it has its own binding to the database address.
    EXPECT_EQ(help_of({"serve", "init"}, env, long_form).find("hush"), std::string::npos);
  }
  // The same through a parse that asks for help.
  EXPECT_EQ(fails({"serve", "--help"}, env).report().find("hush"), std::string::npos);
}

// ---- Help pages ------------------------------------------------------------

TEST(Parser, LongAndShortHelp) {
  // The long page holds the explanation and the example; the short one must leave out both.
  std::string long_attest = help_of({"attest"}, {}, true);
  std::string short_attest = help_of({"attest"}, {}, false);
  EXPECT_NE(long_attest.find("An attestation has a title and details."), std::string::npos);
  EXPECT_NE(long_attest.find("Example:\n\n"), std::string::npos);
  EXPECT_EQ(short_attest.find("Example:"), std::string::npos);
  EXPECT_EQ(short_attest.find("An attestation has"), std::string::npos);

  std::string task = help_of({"task"}, {}, true);
  // Comments in the examples line up in one column. Here 14 characters and 19 spaces make 33, and
  // for task claim and image list 15 and 18 make 33 too, so the padding must survive rendering
  // unchanged.
  EXPECT_NE(task.find("trov task list" + std::string(19, ' ') + "# open ones"), std::string::npos);
  EXPECT_NE(task.find("trov task claim" + std::string(18, ' ') + "# take the most"), std::string::npos);
  std::string image = help_of({"image"}, {}, true);
  EXPECT_NE(image.find("trov image list" + std::string(18, ' ') + "# your uploads"), std::string::npos);

  // Global options and defaults show in a subcommand's help.
  std::string log = help_of({"log"}, {}, false);
  EXPECT_NE(log.find("--json"), std::string::npos);
  EXPECT_NE(log.find("[default: 30]"), std::string::npos);
  // Every subcommand is listed in the group's help, in display order.
  std::string project = help_of({"project"}, {}, false);
  size_t at = 0;
  for (const char* name : {"create", "list", "show", "member", "role", "require", "reset", "export", "import",
                           "migrate", "rules"}) {
    // Each search starts at the previous hit, so a name that is listed too early is not found. The
    // spaces around the name keep it from matching part of a longer word. After one miss the start
    // is npos, and the remaining names fail as well.
    size_t next = project.find(std::string("  ") + name + " ", at);
    EXPECT_NE(next, std::string::npos) << name;
    at = next;
  }
}

// ---- The borrowed value parsers --------------------------------------------

TEST(ValueParsers, MainlineSeq) {
  EXPECT_EQ(trov::revision::parse_seq("@12"), 12u);
  EXPECT_EQ(trov::revision::parse_seq("0"), 0u);
  // A sign or an @ without digits is refused, as are a minus, a space after the @ and
  // 18446744073709551616, which is one more than 64 bits can hold.
  for (const char* bad : {"", "@", "+", "-", "@-1", "1.5", "18446744073709551616", "@ 1"})
    EXPECT_FALSE(trov::revision::parse_seq(bad).has_value()) << bad;
  // The input is quoted in the message, so a quotation mark inside it is escaped with a backslash.
  EXPECT_EQ(trov::revision::parse_seq("a\"b").error(), "\"a\\\"b\" is not a mainline revision (write @12 or 12)");
}

TEST(ValueParsers, Priority) {
  using trov::tasks::parse_priority;
  // Trimming covers Unicode spaces as well, here the no-break space and the ideographic space. P
  // counts in either case and may be repeated.
  for (const char* one : {"1", "P1", "p1", "+1", "01", " 1 ", "\u00a0P1\u3000", "pP1"})
    EXPECT_EQ(parse_priority(one), 1) << one;
  EXPECT_EQ(parse_priority("5").error(), "priority 5 is out of range: 0 is the most urgent, 4 the least");
  // The two messages meet at the limit of an 8-bit number: 255 is still read as a number and is
  // out of range, while 256 is not accepted as a number at all.
  EXPECT_EQ(parse_priority("255").error(), "priority 255 is out of range: 0 is the most urgent, 4 the least");
  EXPECT_EQ(parse_priority("256").error(), "256 is not a priority (0-4 or P0-P4)");
  // The message repeats the input untrimmed, which is why two spaces follow the word high.
  EXPECT_EQ(parse_priority(" high ").error(), " high  is not a priority (0-4 or P0-P4)");
  for (const char* bad : {"P", "", "+", "-1", "1.5", "1 2"}) EXPECT_FALSE(parse_priority(bad).has_value()) << bad;
}

TEST(ValueParsers, Integers) {
  EXPECT_EQ(parse_i64("+0"), 0);
  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64("9223372036854775808").error(), "number too large to fit in target type");
  // A lone sign counts as a bad digit; only input with no characters gets the message about an
  // empty string, as below.
  EXPECT_EQ(parse_i64("-").error(), "invalid digit found in string");
  // Unsigned kinds refuse a minus even before zero, where the value itself would fit.
  EXPECT_EQ(parse_u64("-0").error(), "invalid digit found in string");
  EXPECT_EQ(parse_u32("").error(), "cannot parse integer from empty string");
  // C0 80 is an overlong form of the zero character and ED A0 80 encodes a surrogate. Both follow
  // the bit pattern of UTF-8 but are not valid, so a check of lead and continuation bytes alone
  // would let them through.
  EXPECT_FALSE(trov::is_utf8("\xc0\x80"));
  EXPECT_FALSE(trov::is_utf8("\xed\xa0\x80"));
  EXPECT_TRUE(trov::is_utf8("gr\xc3\xbc\xc3\x9f"));
}

}  // namespace
