// Server commands (`serve` and its subcommands) and server administration.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// A macro so that serve and init can describe --database in the same words. migrate-encoding has
// its own text, since it looks for a database that already exists.
#define TROV_DATABASE_HELP                                                                                         \
  "Keep metadata in Postgres instead of SQLite in the data directory (postgres://<user>:<password>@<host>/db; TLS " \
  "unless sslmode=disable)"

// The first string of an option is its id, the second its long flag. needs() takes ids, hence
// tls_key and not tls-key. The certificate and the key name each other, so that neither is given
// alone. The data directory has no dflt() because its default depends on the user and on
// XDG_DATA_HOME, which a constant table cannot hold.
constexpr Arg serve_args[] = {
    opt("data", "data", "DATA")
        .k(Kind::Path)
        .bind("TROV_SERVER_DATA")
        .h("Data directory (holds trov.db; created if missing). Default: a per-user data directory, e.g. "
           "~/.local/share/trov/server ($XDG_DATA_HOME/trov/server when set)"),
    opt("listen", "listen", "LISTEN").k(Kind::SocketAddr).dflt("127.0.0.1:7878"),
    opt("tls_cert", "tls-cert", "TLS_CERT")
        .k(Kind::Path)
        .needs("tls_key")
        .h("PEM certificate chain; enables HTTPS (TLS 1.3, post-quantum key exchange)"),
    opt("tls_key", "tls-key", "TLS_KEY").k(Kind::Path).needs("tls_cert"),
    opt("blobs", "blobs", "BLOBS")
        .bind("TROV_BLOBS")
        .h("Keep file contents outside the database: file:///dir or "
           "s3://bucket/prefix?region=us-east-1[&endpoint=https://...]"),
    opt("rate_limit", "rate-limit", "RATE_LIMIT")
        .k(Kind::U32)
        .dflt("0")
        .bind("TROV_RATE_LIMIT")
        .h("Requests per second per caller (token, or address when signed out); 0 = no limit"),
    opt("metrics_token", "metrics-token", "METRICS_TOKEN")
        .bind("TROV_METRICS_TOKEN")
        .h("Bearer token required for /metrics (default: open)"),
    sw("trust_proxy", "trust-proxy")
        .bind("TROV_TRUST_PROXY")
        .h("Trust X-Forwarded-For for client addresses (behind a load balancer)"),
    sw("log_json", "log-json").bind("TROV_LOG_JSON").h("Log one JSON object per line (for log pipelines)"),
    opt("database", "database", "DATABASE").bind("TROV_DATABASE_URL").h(TROV_DATABASE_HELP),
};

// Data and database have the same bindings as in serve_args, so one environment leads both
// commands to the same store. The default listen address has to stay equal to the one in
// serve_args, or the printed instructions name an address the server does not use.
constexpr Arg init_args[] = {
    opt("admin", "admin", "ADMIN").need(),
    opt("data", "data", "DATA").k(Kind::Path).bind("TROV_SERVER_DATA"),
    opt("listen", "listen", "LISTEN")
        .k(Kind::SocketAddr)
        .dflt("127.0.0.1:7878")
        .h("Address the server will listen on (used in the printed instructions)"),
    opt("database", "database", "DATABASE").bind("TROV_DATABASE_URL").h(TROV_DATABASE_HELP),
};

// The rewrite reads the first versions of new files from the blob store, so a server that runs
// with --blobs needs the same value here. Checking is the default; the switch only turns it off.
constexpr Arg migrate_encoding_args[] = {
    opt("data", "data", "DATA").k(Kind::Path).bind("TROV_SERVER_DATA"),
    opt("database", "database", "DATABASE").bind("TROV_DATABASE_URL").h("The server's Postgres database, if it uses one"),
    opt("blobs", "blobs", "BLOBS")
        .bind("TROV_BLOBS")
        .h("The server's external blob store, if it uses one (new files' first versions are read from it)"),
    sw("no_verify", "no-verify")
        .h("Skip checking each project (every revision's files, every graph state rendered) before committing it"),
};

constexpr Command serve_subcommands_table[] = {
    {.name = "init",
     .about = "Create the database and the first admin user; prints their token",
     .record = "Init",
     .args = init_args},
    {.name = "migrate-encoding",
     .about = "Rewrite a server's trees and graphs in the compact binary encoding (schema v19). Run it with the server "
              "stopped, after a backup; it resumes where it stopped if interrupted",
     .record = "MigrateEncoding",
     .args = migrate_encoding_args},
};

// Command takes the address of a function for its subcommands, so each table gets one. The span
// points at an array with static storage and stays valid for the whole run.
std::span<const Command> serve_subcommands() { return serve_subcommands_table; }

// admin user ...

constexpr Arg name_arg[] = {pos("name", "NAME").need()};

constexpr Arg user_add_args[] = {
    pos("name", "NAME").need(),
    sw("admin", "admin"),
    opt("email", "email", "EMAIL").h("Email used to match single sign-on identities"),
};

// Kind::U32 only asks for a whole number. The limit of 72 hours is help text in this table, so a
// new limit has to be written here too.
constexpr Arg impersonate_args[] = {
    pos("name", "NAME").need(),
    opt("hours", "hours", "HOURS").k(Kind::U32).dflt("8").h("How long the token lasts (at most 72)"),
    opt("persona", "persona", "PERSONA").h("Act as this persona of theirs (default `human`)"),
    sw("shell", "shell").h("Print only `export TROV_TOKEN=...`, for `eval`"),
};

// token, disable and enable take one name and share name_arg; their record names tell them apart.
// list takes no arguments, so it has neither a record nor args.
constexpr Command user_subcommands_table[] = {
    {.name = "add", .about = "Create a user and print their first token", .record = "Add", .args = user_add_args},
    {.name = "list"},
    {.name = "token", .about = "Issue a new token for a user", .record = "Token", .args = name_arg},
    {.name = "impersonate",
     .about = "Act as a user from the command line (server admins): a token for them that expires by itself. Not for "
              "another server admin. Use it with `export TROV_TOKEN=<token>`, or `eval \"$(trov admin user "
              "impersonate <name> --shell)\"`; `unset TROV_TOKEN` to be yourself again. On the web, \"View as\" on a "
              "project's members does the same",
     .record = "Impersonate",
     .args = impersonate_args},
    {.name = "disable",
     .about = "Block a user from signing in (their tokens stop working)",
     .record = "Disable",
     .args = name_arg},
    {.name = "enable", .record = "Enable", .args = name_arg},
};

std::span<const Command> user_subcommands() { return user_subcommands_table; }

// Nothing here is required, so the command also parses with no flags at all, which leaves room for
// just showing the settings.
constexpr Arg oidc_args[] = {
    opt("issuer", "issuer", "ISSUER"),
    opt("client_id", "client-id", "CLIENT_ID"),
    sw("auto_provision", "auto-provision").h("Create trov users on first sign-in"),
    sw("disable", "disable").h("Turn single sign-on off"),
};

constexpr Command admin_subcommands_table[] = {
    {.name = "user", .subcommands = &user_subcommands, .group = true},
    {.name = "oidc", .about = "Show or configure single sign-on (OIDC)", .record = "Oidc", .args = oidc_args},
};

std::span<const Command> admin_subcommands() { return admin_subcommands_table; }

// serve has a record and args as well as subcommands, and no group flag, because it also acts on
// its own: trov serve runs the server, trov serve init goes to the subcommand. admin is only a
// group. Designated initializers must follow the order of the fields in Command: args, then
// subcommands, then group.
constexpr Command commands[] = {
    {.name = "admin", .about = "Server administration (admins only)", .subcommands = &admin_subcommands, .group = true},
    {.name = "serve",
     .about = "Run a trov server, or set one up with `trov serve init`",
     .record = "Serve",
     .args = serve_args,
     .subcommands = &serve_subcommands},
};

}  // namespace

std::span<const Command> server_commands() { return commands; }

}  // namespace trov::cli::grammar
