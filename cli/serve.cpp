/*
 * Carries out `trov serve`: it sets up a new server's data, migrates stored objects to encoding 2,
 * or starts the server, depending on the subcommand. The handler at the end sets the log format
 * first, then dispatches; with no subcommand it copies the parsed options into ServeOptions and
 * hands them to the server library. Library failures come back wrapped as CommandError.
 */
#include "cli/serve.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "server/db_init.h"
#include "server/encoding/migrate.h"
#include "server/http/log.h"
#include "platform/discard.h"
#include "server/serve.h"

namespace trov::cli {

namespace {

// INET6_ADDRSTRLEN has room for either family. The v6 flag decides whether inet_ntop reads 4 or 16
// bytes of addr, so it must match how the address was filled.
std::string host_text(const parser::SocketAddress& a) {
  char out[INET6_ADDRSTRLEN];
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.addr.data(), out, sizeof out);
  return out;
}

std::string listen_text(const parser::SocketAddress& a) {
  return server::shown_address(host_text(a), a.port);
}

CommandResult<CommandOutput> init(const commands::serve::Init& c) {
  std::filesystem::path data = c.data ? *c.data : server::default_data_dir();
  auto r = db::init_server(data, c.admin, c.database);
  if (!r) return std::unexpected(CommandError::other(r.error()));
  std::string url = fmt::format("http://{}/", listen_text(c.listen));
  // Repeats the data directory used above, default included, so that the printed command opens the
  // same data. The database URL is shown only as a placeholder, not as the value given.
  std::string serve_cmd = fmt::format("trov serve --data {}{}", data.string(),
                                      c.database ? " --database <url>" : "");
  CommandOutput out;
  out.markdown = fmt::format(
      "Admin token (shown once — keep it safe):\n\n    {}\n\nNext steps:\n\n"
      "1. Start the server: `{}`\n"
      "2. Sign in with the token: `trov login {} --token <token>`\n"
      "3. Create a project: `trov project create <name>`\n"
      "4. Add people: `trov admin user add <name>` (each gets a token of their own)\n",
      r->token, serve_cmd, url);
  json::Object o;
  o.push_back({"admin", Json(r->admin)});
  o.push_back({"database", Json(r->db_file.string())});
  o.push_back({"token", Json(r->token)});
  out.value = Json(std::move(o));
  return out;
}

// Refuses --blobs before touching any data, then builds the text and the JSON from separate paths:
// the text from the callback, the JSON from the returned reports.
CommandResult<CommandOutput> migrate_encoding(const commands::serve::MigrateEncoding& c) {
  if (c.blobs)
    return std::unexpected(
        CommandError::other("external blob stores (--blobs) are not supported by this build yet"));
  std::filesystem::path data = c.data ? *c.data : server::default_data_dir();
  std::string lines;
  // Passed to migrate_server as its report callback. It appends to `lines` by reference, so
  // `lines` can be read only after that call returns.
  auto shown = [&](const encoding::MigrationReport& r) {
    std::string line = fmt::format("- {}: {} trees, {} changes and {} graphs rewritten, {} already current", r.project,
                                   r.trees, r.changes, r.graphs, r.current);
    if (r.unconverted) line += fmt::format(", {} left as they were (something they name is missing)", r.unconverted);
    // The verified counts are shown only when verification was asked for; with --no-verify they
    // would say nothing.
    if (!c.no_verify) line += fmt::format("; verified {} revisions and {} graphs", r.verified_seqs, r.verified_graphs);
    lines += line + "\n";
  };
  auto reports = encoding::migrate_server(data, c.database, !c.no_verify, shown);
  if (!reports) return std::unexpected(CommandError::other(reports.error()));
  CommandOutput out;
  out.markdown = reports->empty() ? "Nothing to migrate: every project is in object encoding 2.\n"
                                  : fmt::format("Migrated {} project(s) to object encoding 2:\n\n{}", reports->size(), lines);
  json::Value all = json::Value::array();
  for (const auto& r : *reports) {
    auto v = json::parse(encoding::report_json(r));
    // A report whose JSON text does not parse is left out of the array, though the count in the
    // heading still includes it.
    if (v) all.push(std::move(*v));
  }
  out.value = std::move(all);
  return out;
}

}  // namespace

CommandResult<CommandOutput> serve(const commands::Serve& c) {
  // Server logs go to standard error (never into the printed token or JSON).
  log::use_json(c.log_json);
  // A subcommand returns from this block, so the process-wide setting below changes only when a
  // server is about to start.
  if (c.command) {
    if (auto* i = std::get_if<commands::serve::Init>(&c.command->v)) return init(*i);
    if (auto* m = std::get_if<commands::serve::MigrateEncoding>(&c.command->v)) return migrate_encoding(*m);
    return std::unexpected(not_available("serve"));
  }
  // A server outlives every request: what it is done with is freed.
  platform::set_process_ends_with_command(false);
  server::ServeOptions o;
  o.data = c.data ? *c.data : server::default_data_dir();
  // TLS needs both files, so o.tls is filled only when certificate and key are both given.
  if (c.tls_cert && c.tls_key) o.tls = std::make_pair(*c.tls_cert, *c.tls_key);
  o.blobs = c.blobs;
  o.database = c.database;
  o.metrics_token = c.metrics_token;
  o.rate_limit = c.rate_limit;
  o.trust_proxy = c.trust_proxy;
  o.host = host_text(c.listen);
  o.port = c.listen.port;
  if (auto r = server::serve(o); !r) return std::unexpected(CommandError::other(r.error()));
  CommandOutput out;
  out.printed = true;
  return out;
}

}  // namespace trov::cli
