/*
 * Turns the parser's matches into the typed records of the account and server commands. Each
 * `from_matches` gets the level of its own command and reads the fields there by argument id. The
 * group commands first take the subcommand's name from `at`, then read that subcommand's fields
 * one level down, from `s`. A failed required read leaves through `TROV_TRY` with the parse error,
 * so a caller gets a whole record or none.
 */
#include "cli/commands/account.h"

#include "core/expected.h"

namespace trov::cli::commands {

Conv<Help> Help::from_matches(const At& at) { return Help{list_text(at, "command")}; }

// The fields are filled by position, in the order `Login` declares them. `url` and `token` have
// the same type, so swapping their declarations would still compile and put the token in `url`.
Conv<Login> Login::from_matches(const At& at) {
  return Login{opt_text(at, "url"), opt_text(at, "token"), opt_path(at, "ca_cert")};
}

Conv<Logout> Logout::from_matches(const At& at) { return Logout{opt_text(at, "url")}; }

// Filled by position too: `check` and `force` are both bools, so the order here must stay that of
// the struct.
Conv<Update> Update::from_matches(const At& at) {
  return Update{flag(at, "check"), opt_text(at, "to"), flag(at, "force")};
}

Conv<TokenCommand> TokenCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  // Usable only once `subcommand_name` has succeeded: `next()` does no check, and reading a level
  // past the last one would index out of range.
  At s = at.next();
  if (name == "list") return TokenCommand{token::List{}};
  if (name == "create") {
    token::Create r;
    r.label = TROV_TRY(req_text(s, "label"));
    r.scope = opt_role(s, "scope");
    r.for_project = opt_text(s, "for_project");
    r.as_persona = opt_text(s, "as_persona");
    r.expires_in_days = opt_u32(s, "expires_in_days");
    return TokenCommand{std::move(r)};
  }
  if (name == "revoke") return TokenCommand{token::Revoke{TROV_TRY(req_i64(s, "id"))}};
  // The error takes `at`, not `s`, so its path ends at `token` and the unknown name appears only
  // as the word.
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<PersonaCommand> PersonaCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "list") return PersonaCommand{persona::List{}};
  if (name == "add") return PersonaCommand{persona::Add{TROV_TRY(req_text(s, "name"))}};
  if (name == "default") return PersonaCommand{persona::Default{TROV_TRY(req_text(s, "name"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<ConfigCommand> ConfigCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  // The name may be left out here, while `set` and `unset` fail without it.
  if (name == "get") return ConfigCommand{config::Get{opt_text(s, "name")}};
  if (name == "set") {
    config::Set r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.value = TROV_TRY(req_text(s, "value"));
    return ConfigCommand{std::move(r)};
  }
  if (name == "unset") return ConfigCommand{config::Unset{TROV_TRY(req_text(s, "name"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<UserCommand> UserCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "add") {
    user::Add r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.admin = flag(s, "admin");
    r.email = opt_text(s, "email");
    return UserCommand{std::move(r)};
  }
  if (name == "list") return UserCommand{user::List{}};
  if (name == "token") return UserCommand{user::Token{TROV_TRY(req_text(s, "name"))}};
  if (name == "impersonate") {
    user::Impersonate r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.hours = TROV_TRY(req_u32(s, "hours"));
    r.persona = opt_text(s, "persona");
    r.shell = flag(s, "shell");
    return UserCommand{std::move(r)};
  }
  if (name == "disable") return UserCommand{user::Disable{TROV_TRY(req_text(s, "name"))}};
  if (name == "enable") return UserCommand{user::Enable{TROV_TRY(req_text(s, "name"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<AdminCommand> AdminCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  // `s` is passed on as it is, since `UserCommand` looks for its own subcommand below it: for
  // `trov admin user add`, `at` is depth 1, `s` is depth 2 and `add` is found at depth 3.
  if (name == "user") return AdminCommand{admin::User{TROV_TRY(UserCommand::from_matches(s))}};
  if (name == "oidc") {
    admin::Oidc r;
    r.issuer = opt_text(s, "issuer");
    r.client_id = opt_text(s, "client_id");
    r.auto_provision = flag(s, "auto_provision");
    r.disable = flag(s, "disable");
    return AdminCommand{std::move(r)};
  }
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<ServeCommand> ServeCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "init") {
    serve::Init r;
    r.admin = TROV_TRY(req_text(s, "admin"));
    r.data = opt_path(s, "data");
    r.listen = TROV_TRY(req_socket(s, "listen"));
    r.database = opt_text(s, "database");
    return ServeCommand{std::move(r)};
  }
  if (name == "migrate-encoding") {
    serve::MigrateEncoding r;
    r.data = opt_path(s, "data");
    r.database = opt_text(s, "database");
    r.blobs = opt_text(s, "blobs");
    r.no_verify = flag(s, "no_verify");
    return ServeCommand{std::move(r)};
  }
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<Serve> Serve::from_matches(const At& at) {
  Serve r;
  // The subcommand is optional, so it is tested first: `ServeCommand::from_matches` answers its
  // absence with an error. It gets `at` rather than `at.next()` because it steps down by itself.
  if (const parser::Level* sub = at.sub(); sub && ServeCommand::has_subcommand(sub->name()))
    r.command = TROV_TRY(ServeCommand::from_matches(at));
  // From here on the values come from the level of `serve` itself, also when a subcommand was
  // given. `init` has its own `data`, `listen` and `database` one level down, and neither set
  // fills the other. `listen` and `rate_limit` must be present here in both cases.
  r.data = opt_path(at, "data");
  r.listen = TROV_TRY(req_socket(at, "listen"));
  r.tls_cert = opt_path(at, "tls_cert");
  r.tls_key = opt_path(at, "tls_key");
  r.blobs = opt_text(at, "blobs");
  r.rate_limit = TROV_TRY(req_u32(at, "rate_limit"));
  r.metrics_token = opt_text(at, "metrics_token");
  r.trust_proxy = flag(at, "trust_proxy");
  r.log_json = flag(at, "log_json");
  r.database = opt_text(at, "database");
  return r;
}

}  // namespace trov::cli::commands
