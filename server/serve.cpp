#include "server/serve.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/uuid.h"
#include "server/db/open.h"
#include "server/db_backend.h"
#include "server/db_init.h"
#include "server/db_webhooks.h"
#include "server/http/app.h"
#include "server/http/hosting.h"
#include "server/http/log.h"
#include "server/http/net/listener.h"
#include "server/http/workers.h"
#include "server/pack_worker.h"

namespace trov::server {

namespace {

void print_err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The first-run setup code of this process: random, in memory only.
const std::string& process_setup_code() {
  static const std::string code = [] {
    std::string c = Uuid::new_v4().to_string();
    std::erase(c, '-');
    return c;
  }();
  return code;
}

struct StartFacts {
  std::string server_id;
  std::optional<std::string> setup_code;
};

// The server id, and the setup code while no enabled admin has a web password.
std::expected<StartFacts, std::string> read_start_facts(const sql::Db& db) {
  auto r = sql::run_blocking(db, sql::StopContext::none(), false, [](sql::Conn& c) -> sql::DbResult<StartFacts> {
    StartFacts f;
    f.server_id = TROV_TRY(db::server_id(c));
    int64_t admins = TROV_TRY(sql::query_row(
        c, "SELECT COUNT(*) FROM users WHERE is_admin = 1 AND disabled = 0 AND password_hash IS NOT NULL", {},
        [](const sql::Row& row) { return row.get_i64(0); }));
    if (admins == 0) f.setup_code = process_setup_code();
    return f;
  });
  if (!r) return std::unexpected(r.error().display());
  return std::move(*r);
}

}  // namespace

std::filesystem::path default_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "trov" / "server";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::filesystem::path(h) / ".local" / "share" / "trov" / "server";
  return "trov-data";
}

std::string shown_address(const std::string& host, uint16_t port) {
  if (host == "0.0.0.0" || host == "::") return fmt::format("127.0.0.1:{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Uploads, pack writes and fetch replies fill buffers of tens of megabytes on
// whichever pool thread runs them. glibc gives each such thread an arena of
// its own and keeps what is freed there for that thread, so over a long
// upload every pool thread comes to hold the high-water mark of the requests
// it happened to run: the process grows with the amount uploaded, not with
// the work in flight. A few shared arenas, and large buffers handed back to
// the system when freed, keep it at the size of the requests running.
namespace {
void bound_allocator() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}
}  // namespace

std::expected<void, std::string> serve(const ServeOptions& options) {
  bound_allocator();
  if (options.blobs)
    return std::unexpected(std::string("external blob stores (--blobs) are not supported by this build yet"));
  auto db = open_database(options.data, options.database);
  if (!db) return std::unexpected(db.error());
  auto facts = read_start_facts(*db);
  if (!facts) return std::unexpected(facts.error());
  DbBackend backend(*db);

  hosting::configure({options.metrics_token, options.hosting_extra, options.rate_limit, options.trust_proxy});

  http::ListenOptions lo;
  lo.host = options.host;
  lo.port = options.port;
  if (options.tls) lo.tls = http::TlsFiles{options.tls->first, options.tls->second};
  std::string scheme = options.tls ? "https" : "http";
  auto notice = [&](uint16_t port) {
    std::string addr = shown_address(options.host, port);
    if (facts->setup_code)
      print_err(fmt::format(
          "trov serve: no admin has a web password yet. Set one at:\n\n    {}://{}/-/setup?code={}\n\n(the code "
          "works until it is used or the server restarts)\n",
          scheme, addr, *facts->setup_code));
    else
      print_err(fmt::format("trov serve: web UI at {}://{}/\n", scheme, addr));
  };
  // A fixed port is shown before binding; with port 0 the one chosen is shown.
  if (options.port != 0) notice(options.port);

  // Background workers, stopped before serve returns. Pack maintenance waits
  // TROV_PACK_MAINTAIN_DELAY, then runs every TROV_PACK_MAINTAIN_EVERY
  // seconds; it does not run when packs are off. Webhook delivery sends side
  // by side, so one slow endpoint holds up only its own webhook.
  DbWebhookStore webhook_rows(*db);
  api::WebhookDeliverer deliverer(webhook_rows, 8, std::chrono::seconds(10));
  Workers workers;
  if (packs_on(*db))
    workers.start({"maintaining packs", std::chrono::milliseconds(0), [&db = *db](const std::atomic<bool>& stop) {
                     maintain_packs(db, stop);
                     return std::expected<void, std::string>();
                   }});
  workers.start({"delivering webhooks", std::chrono::seconds(1), [&deliverer](const std::atomic<bool>&) {
                   deliverer.pass();
                   return std::expected<void, std::string>();
                 }});
  std::atomic<bool> stopping{false};
  api::App app(api::build_router(), backend, stopping);
  auto listener = http::Listener::bind(app, lo);
  if (!listener) return std::unexpected(listener.error());
  if (options.port == 0) notice((*listener)->port());
  (*listener)->on_shutdown([&stopping] {
    stopping = true;
    log::info("trov_server", "shutting down: finishing in-flight requests");
  });
  (*listener)->run();
  workers.stop();
  deliverer.stop();
  listener->reset();
  print_err("Server stopped.\n");
  return {};
}

}  // namespace trov::server
