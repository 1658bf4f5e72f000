#pragma once

// The network side of `trov serve`: accepts connections on one address, speaks
// HTTP/1.1 and HTTP/2 (h2c by the client preface; h2 by ALPN over TLS 1.3),
// runs every request's handler on a blocking pool, and shuts down gracefully.
// Only plain types here: the Asio, Beast, nghttp2 and OpenSSL types stay in
// this folder's .cpp files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/http/message.h"

namespace trov::http {

struct TlsFiles {
  std::filesystem::path cert;  // PEM chain, the server's own certificate first
  std::filesystem::path key;   // PEM private key
};

struct ListenOptions {
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address
  uint16_t port = 7878;            // 0: any free port
  std::optional<TlsFiles> tls;
  unsigned io_threads = 4;
  unsigned pool_threads = 32;
  // Connections still open this long after shutdown began are closed.
  std::chrono::milliseconds drain_limit = std::chrono::seconds(30);
  // Shut down on SIGINT and SIGTERM.
  bool stop_on_signals = true;
};

class Listener {
 public:
  // Binds the address (and loads the TLS files); nothing is served yet.
  static std::expected<std::unique_ptr<Listener>, std::string> bind(Handler& app, const ListenOptions& options);
  ~Listener();

  uint16_t port() const;
  // Called once when shutdown begins (a signal or request_stop).
  void on_shutdown(std::function<void()> f);
  // Serves until shutdown has drained; returns on the calling thread.
  void run();
  // Begins a graceful shutdown from any thread.
  void request_stop();
  // Set while shutting down: streamed bodies end when they see it.
  const std::atomic<bool>& stopping() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trov::http
