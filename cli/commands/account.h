/*
 * Holds what was given for these commands as plain data. A command with subcommands wraps a
 * variant, and the alternative it holds tells which subcommand was given. The alternatives sit in
 * one namespace per command, so that names such as `List` and `Add` can recur without a clash.
 * `std::optional` marks what may be left out, while a bare `Text` is an argument that
 * `from_matches` requires.
 */
#pragma once

// The records of the commands about the program itself, the account and the
// server: help, login, logout, whoami, update, token, persona, config, admin
// and serve.

#include <cstdint>
#include <optional>
#include <variant>

#include "cli/commands/work.h"
#include "cli/parser/value_kinds.h"
#include "core/roles.h"

namespace trov::cli::commands {

struct Help {
  Texts command;
  static Conv<Help> from_matches(const At& at);
};

struct Login {
  std::optional<Text> url;
  std::optional<Text> token;
  std::optional<Path> ca_cert;
  static Conv<Login> from_matches(const At& at);
};

struct Logout {
  std::optional<Text> url;
  static Conv<Logout> from_matches(const At& at);
};

// Has no arguments and so no `from_matches`; `Command::from_matches` builds it directly.
struct Whoami {};

struct Update {
  bool check = false;
  std::optional<Text> to;
  bool force = false;
  static Conv<Update> from_matches(const At& at);
};

namespace token {
struct List {};
struct Create {
  Text label;
  std::optional<Role> scope;
  std::optional<Text> for_project;
  std::optional<Text> as_persona;
  std::optional<uint32_t> expires_in_days;
};
struct Revoke {
  int64_t id = 0;
};
}  // namespace token

// A default-built value holds `token::List`, the first alternative, so reordering them changes
// what an untouched `TokenCommand` means.
struct TokenCommand {
  std::variant<token::List, token::Create, token::Revoke> v;
  static Conv<TokenCommand> from_matches(const At& at);
};

namespace persona {
struct List {};
struct Add {
  Text name;
};
struct Default {
  Text name;
};
}  // namespace persona

struct PersonaCommand {
  std::variant<persona::List, persona::Add, persona::Default> v;
  static Conv<PersonaCommand> from_matches(const At& at);
};

namespace config {
struct Get {
  std::optional<Text> name;
};
struct Set {
  Text name;
  Text value;
};
struct Unset {
  Text name;
};
}  // namespace config

struct ConfigCommand {
  std::variant<config::Get, config::Set, config::Unset> v;
  static Conv<ConfigCommand> from_matches(const At& at);
};

namespace user {
struct Add {
  Text name;
  bool admin = false;
  std::optional<Text> email;
};
struct List {};
struct Token {
  Text name;
};
struct Impersonate {
  Text name;
  // A starting value only: `from_matches` reads `hours` as required, and either replaces the 8 or
  // fails.
  uint32_t hours = 8;
  std::optional<Text> persona;
  bool shell = false;
};
struct Disable {
  Text name;
};
struct Enable {
  Text name;
};
}  // namespace user

struct UserCommand {
  std::variant<user::Add, user::List, user::Token, user::Impersonate, user::Disable, user::Enable> v;
  static Conv<UserCommand> from_matches(const At& at);
};

namespace admin {
// A variant inside a variant: `trov admin user list` becomes an `AdminCommand` holding
// `admin::User`, whose `command` holds `user::List`.
struct User {
  UserCommand command;
};
struct Oidc {
  std::optional<Text> issuer;
  std::optional<Text> client_id;
  bool auto_provision = false;
  bool disable = false;
};
}  // namespace admin

struct AdminCommand {
  std::variant<admin::User, admin::Oidc> v;
  static Conv<AdminCommand> from_matches(const At& at);
};

namespace serve {
struct Init {
  Text admin;
  std::optional<Path> data;
  parser::SocketAddress listen;
  std::optional<Text> database;
};
struct MigrateEncoding {
  std::optional<Path> data;
  std::optional<Text> database;
  std::optional<Text> blobs;
  bool no_verify = false;
};
}  // namespace serve

struct ServeCommand {
  std::variant<serve::Init, serve::MigrateEncoding> v;
  // Must name the same words that `from_matches` compares with. `Serve::from_matches` asks here
  // first, so a word handled only there would leave `Serve::command` empty, and a word listed only
  // here would end in the unrecognized-subcommand error.
  static bool has_subcommand(std::string_view word) { return word == "init" || word == "migrate-encoding"; }
  static Conv<ServeCommand> from_matches(const At& at);
};

struct Serve {
  // Empty for a plain `trov serve`; the fields below are filled either way.
  std::optional<ServeCommand> command;
  std::optional<Path> data;
  parser::SocketAddress listen;
  std::optional<Path> tls_cert;
  std::optional<Path> tls_key;
  std::optional<Text> blobs;
  uint32_t rate_limit = 0;
  std::optional<Text> metrics_token;
  bool trust_proxy = false;
  bool log_json = false;
  std::optional<Text> database;
  static Conv<Serve> from_matches(const At& at);
};

}  // namespace trov::cli::commands
