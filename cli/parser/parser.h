#pragma once

// The command-line engine: matches arguments against a static command tree
// (cli/parser/command.h), enforces every rule of it, and renders usage
// lines and help pages. The environment comes in as a map, so nothing here
// reads the process environment.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser/command.h"

namespace trov::cli::parser {

using Env = std::map<std::string, std::string, std::less<>>;

// Where a value came from. Values from the command line or the environment
// count as given for conflicts, requirements and required arguments; a
// default never conflicts.
enum class Source : uint8_t { CommandLine, Env, Default };

// One parsed value. `text` is the value as given (after any delimiter
// split); the number fields hold the result of the numeric kinds, `flag` the
// result of Switch and Bool. Priority and MainlineSeq fill `u`, and so does
// Role (the value of trov::Role from parse_role).
struct Value {
  Kind kind = Kind::Text;
  Source source = Source::CommandLine;
  std::string text;
  bool flag = false;
  int64_t i = 0;
  uint64_t u = 0;
};

// The matched values of one level of the tree (the root, then one level per
// command name given).
struct Level {
  const Command* command = nullptr;
  // One entry per argument that has a value, keyed by argument id. Global
  // options are kept at the root level wherever they were given.
  std::map<std::string_view, std::vector<Value>, std::less<>> values;

  std::string_view name() const { return command ? command->name : std::string_view{}; }
  bool has(std::string_view id) const;                 // any value (given, env or default)
  const std::vector<Value>* get(std::string_view id) const;
  std::optional<Source> source(std::string_view id) const;

  bool flag(std::string_view id) const;                // a switch: false when absent
  std::optional<std::string> text(std::string_view id) const;  // text, path, signing key, role
  std::vector<std::string> texts(std::string_view id) const;   // repeatable: empty when absent
  std::optional<bool> yes_no(std::string_view id) const;       // true|false
  std::optional<int64_t> i64(std::string_view id) const;
  std::optional<uint64_t> u64(std::string_view id) const;      // u64, usize, mainline seq
  std::optional<uint32_t> u32(std::string_view id) const;
  std::optional<uint8_t> priority(std::string_view id) const;
};

struct ParseResult {
  // levels[0] is the root; levels[1] the top-level command, if any; and so on.
  std::vector<Level> levels;

  const Level& root() const { return levels.front(); }
  // The top-level command's level, or nullptr when none was named.
  const Level* command() const { return levels.size() > 1 ? &levels[1] : nullptr; }
  const Level* sub(size_t depth) const { return depth < levels.size() ? &levels[depth] : nullptr; }
  // The names of the commands given, below the root: {"task", "claim"}.
  std::vector<std::string_view> path() const;
};

enum class ErrorKind : uint8_t {
  HelpShort,           // -h: `help` holds the short help; exit 0
  HelpLong,            // --help: `help` holds the long help; exit 0
  GroupHelp,           // a command group given no arguments: `help` holds its help; exit 2
  MissingSubcommand,   // a group given arguments but no subcommand
  UnknownCommand,      // `word` is not a subcommand of the command at `path`
  UnknownArgument,     // an unknown option, or a positional beyond those declared
  MissingValue,        // an option that takes a value given none
  EmptyValue,          // a path given the empty text
  UnexpectedValue,     // a switch given `=value`
  Repeated,            // a one-value option or a switch given twice
  Conflict,            // `word` cannot be used with `other`
  MissingRequired,     // `word` lists the missing arguments' display forms
  InvalidValue,        // `word` is the value, `reason` why the kind refused it
  InvalidUtf8,
};

struct ParseError {
  ErrorKind kind;
  // The command names from the root to the command the error belongs to,
  // the root included: {"trov", "task"}.
  std::vector<std::string> path;
  // The offending word: the unknown command or argument, the refused value,
  // the missing argument's display form ("<TITLE>", "--task <NUMBER>").
  std::string word;
  // The argument concerned, in its display form ("--hours <HOURS>"), where
  // there is one; for a conflict the other argument.
  std::string argument;
  std::string other;
  std::string reason;   // the value kind's reason for InvalidValue
  std::string message;  // the one-line message, without "error: "
  std::string usage;    // the usage line of the command at `path`
  std::string help;     // the help page for the three help kinds

  bool is_help_request() const { return kind == ErrorKind::HelpShort || kind == ErrorKind::HelpLong; }
  // 0 for a help request, 2 for every breach of the grammar.
  int exit_status() const { return is_help_request() ? 0 : 2; }
  // The parser's whole report as printed: the help page for the help kinds;
  // otherwise "error: <message>", the usage line and a pointer to --help.
  std::string report() const;
};

// Matches `args` (the process arguments after the program name) against
// the tree under `root`. Options bound to environment variables read `env`.
std::expected<ParseResult, ParseError> parse(const Command& root, std::span<const std::string> args,
                                              const Env& env);

// The chain of commands from the root that `words` name, by name or alias;
// on the first word that is not a subcommand, an UnknownCommand error.
std::expected<std::vector<const Command*>, ParseError> find(const Command& root,
                                                            std::span<const std::string> words);

// Renderers. `chain` is the commands from the root down to the one shown.
// Help shows global options of the root under every command, environment
// bindings with their values (never for credentials), defaults and aliases.
std::string usage_line(std::span<const Command* const> chain);
std::string short_help(std::span<const Command* const> chain, const Env& env);
std::string long_help(std::span<const Command* const> chain, const Env& env);

// The display form of an argument in messages: "--hours <HOURS>", "<TITLE>",
// "[PATHS]...", "--empty", "-C <DIR>".
std::string display_arg(const Arg& arg);

}  // namespace trov::cli::parser
