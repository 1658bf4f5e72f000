#include "server/serve.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/uuid.h"
#include "server/data_dir_backend.h"
#include "server/http/app.h"
#include "server/http/hosting.h"
#include "server/http/log.h"
#include "server/http/net/listener.h"
#include "server/http/workers.h"

namespace trov::server {

namespace {

void print_err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The first-run setup code: random, kept in memory for the life of the process.
std::string new_setup_code() {
  std::string code = Uuid::new_v4().to_string();
  std::erase(code, '-');
  return code;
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

std::expected<void, std::string> serve(const ServeOptions& options) {
  if (options.blobs) return std::unexpected(std::string("external blob stores (--blobs) are not supported by this build yet"));
  if (options.database)
    return std::unexpected(std::string("PostgreSQL databases (--database) are not supported by this build yet"));
  if (auto r = DataDirBackend::prepare(options.data); !r) return std::unexpected(r.error());
  DataDirBackend backend(options.data / "trov.db");
  // No admin can have a web password before the account tables exist.
  std::optional<std::string> setup_code = new_setup_code();

  hosting::configure({options.metrics_token, options.hosting_extra, options.rate_limit, options.trust_proxy});

  http::ListenOptions lo;
  lo.host = options.host;
  lo.port = options.port;
  if (options.tls) lo.tls = http::TlsFiles{options.tls->first, options.tls->second};
  std::string scheme = options.tls ? "https" : "http";
  auto notice = [&](uint16_t port) {
    std::string addr = shown_address(options.host, port);
    if (setup_code)
      print_err(fmt::format(
          "trov serve: no admin has a web password yet. Set one at:\n\n    {}://{}/-/setup?code={}\n\n(the code "
          "works until it is used or the server restarts)\n",
          scheme, addr, *setup_code));
    else
      print_err(fmt::format("trov serve: web UI at {}://{}/\n", scheme, addr));
  };
  // A fixed port is shown before binding; with port 0 the one chosen is shown.
  if (options.port != 0) notice(options.port);

  Workers workers;
  std::unique_ptr<api::App> app;
  std::atomic<bool> stopping{false};
  app = std::make_unique<api::App>(api::build_router(), backend, stopping);
  auto listener = http::Listener::bind(*app, lo);
  if (!listener) return std::unexpected(listener.error());
  if (options.port == 0) notice((*listener)->port());
  (*listener)->on_shutdown([&stopping] {
    stopping = true;
    log::info("trov_server", "shutting down: finishing in-flight requests");
  });
  (*listener)->run();
  workers.stop();
  listener->reset();
  print_err("Server stopped.\n");
  return {};
}

}  // namespace trov::server
