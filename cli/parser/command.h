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

  // Builders for the tables: pos("id", "ID").need().h("..."), and so on.
  constexpr Arg need() const { Arg a = *this; a.required = true; return a; }
  constexpr Arg many() const { Arg a = *this; a.shape = Shape::Repeat; return a; }
  constexpr Arg k(Kind kind_) const { Arg a = *this; a.kind = kind_; return a; }
  constexpr Arg sh(char c) const { Arg a = *this; a.short_name = c; return a; }
  constexpr Arg dflt(const char* v) const { Arg a = *this; a.default_value = v; return a; }
  constexpr Arg bind(std::string_view var) const { Arg a = *this; a.env = var; return a; }
  constexpr Arg conflicts_with(Names n) const { Arg a = *this; a.conflicts = n; return a; }
  constexpr Arg needs(Names n) const { Arg a = *this; a.requires_ = n; return a; }
  constexpr Arg unless(Names n) const { Arg a = *this; a.required_unless = n; return a; }
  constexpr Arg alias(Names n) const { Arg a = *this; a.aliases = n; return a; }
  constexpr Arg hidden_alias(Names n) const { Arg a = *this; a.hidden_aliases = n; return a; }
  constexpr Arg short_alias(Names n) const { Arg a = *this; a.short_aliases = n; return a; }
  constexpr Arg hidden_short(Names n) const { Arg a = *this; a.hidden_short_aliases = n; return a; }
  constexpr Arg delim(char c) const { Arg a = *this; a.delimiter = c; return a; }
  constexpr Arg h(std::string_view text) const { Arg a = *this; a.help = text; return a; }
  constexpr Arg everywhere() const { Arg a = *this; a.global = true; return a; }
};

// A positional argument: one value, text, optional unless .need().
constexpr Arg pos(std::string_view id, std::string_view value_name) {
  Arg a;
  a.id = id;
  a.positional = true;
  a.value_name = value_name;
  return a;
}

// An option taking one value: text, optional unless .need().
constexpr Arg opt(std::string_view id, std::string_view long_name, std::string_view value_name) {
  Arg a;
  a.id = id;
  a.long_name = long_name;
  a.value_name = value_name;
  return a;
}

// A switch: no value, true when given.
constexpr Arg sw(std::string_view id, std::string_view long_name) {
  Arg a;
  a.id = id;
  a.long_name = long_name;
  a.shape = Shape::Flag;
  a.kind = Kind::Switch;
  return a;
}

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
