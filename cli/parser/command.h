#pragma once

// The static model of the command tree: commands and their arguments as
// plain constexpr data. The tables live in cli/grammar/; the engine in
// cli/parser/parser.h reads them.

#include <cstdint>
#include <span>
#include <string_view>

namespace trov::cli::parser {

// What text an argument's value must be, and what the parser makes of it.
enum class Kind : uint8_t {
  Text,         // any valid UTF-8 text, the empty text included
  Path,         // non-empty UTF-8 text
  Switch,       // no value; present means true
  Bool,         // exactly "true" or "false"
  U32,          // decimal, read as i64, then 0..=4294967295
  I64,          // decimal, optional sign
  U64,          // decimal, optional '+'
  Usize,        // as U64
  SocketAddr,   // 1.2.3.4:80 or [::1]:80
  Priority,     // tasks::parse_priority
  Role,         // parse_role
  SigningKey,   // any UTF-8 text, the empty text included, taken as a path
  MainlineSeq,  // revision::parse_seq
};

// How many values one argument takes.
enum class Shape : uint8_t {
  One,     // one value, given at most once
  Repeat,  // each occurrence adds one value (a positional takes all that remain)
  Flag,    // no value (kind Switch)
};

// Name lists inside the tables (aliases, conflicts, requirements) are one
// string of names separated by single spaces: "rev", "paths view".
using Names = std::string_view;

struct Arg {
  std::string_view id;            // record field name: "ca_cert"
  std::string_view long_name{};   // without dashes: "ca-cert"; empty for a positional or short-only option
  char short_name = 0;            // 'c', or 0
  bool positional = false;        // position = place among the command's positionals
  std::string_view value_name{};  // "CA_CERT"; empty for a switch
  Shape shape = Shape::One;
  Kind kind = Kind::Text;
  bool required = false;
  const char* default_value = nullptr;  // nullptr: none; "" is the empty default
  std::string_view env{};               // environment binding, e.g. "TROV_LOGIN_TOKEN"
  Names conflicts{};                    // ids that must not be given with this one
  Names requires_{};                    // ids that must be given whenever this one is
  Names required_unless{};              // ids whose presence lifts `required`
  Names aliases{};                      // visible further long names
  Names hidden_aliases{};               // accepted, never shown
  Names short_aliases{};                // visible further short names, one letter each
  Names hidden_short_aliases{};         // accepted, never shown
  char delimiter = 0;                   // split each value at this character (',')
  std::string_view help{};
  bool global = false;                  // accepted at every level of the tree (root options)

  constexpr bool takes_value() const { return shape != Shape::Flag; }
};

struct Command;
using Subcommands = std::span<const Command> (*)();

struct Command {
  std::string_view name;
  std::string_view about{};
  std::string_view long_about{};       // shown instead of `about` by --help
  std::string_view after_long_help{};  // shown at the end of --help only
  Names aliases{};                     // visible further names
  Names hidden_aliases{};              // accepted, never shown
  std::string_view record{};           // argument record / group id ("Login"); empty without arguments
  std::span<const Arg> args{};
  Subcommands subcommands = nullptr;   // nullptr: none
  // A command group: a subcommand is required, and given no arguments at
  // all it prints its help (as an error).
  bool group = false;
  std::string_view version{};          // root only

  std::span<const Command> subs() const {
    return subcommands ? subcommands() : std::span<const Command>{};
  }
};

// Environment variables whose values help never shows.
constexpr bool is_secret_env(std::string_view name) {
  return name == "TROV_LOGIN_TOKEN" || name == "TROV_METRICS_TOKEN" || name == "TROV_DATABASE_URL";
}

}  // namespace trov::cli::parser
