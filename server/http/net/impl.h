#pragma once

// Inside the listener: the shared state of the server and of one connection.
// Included only by this folder's .cpp files (it brings in Asio and OpenSSL).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "server/http/net/listener.h"

namespace trov::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::any_io_executor;  // a strand of the io_context

struct Conn {
  Listener::Impl& server;
  Strand strand;
  std::string peer;
  bool https = false;
  // Set by the session while it runs, called on the strand: a graceful stop
  // (an idle HTTP/1.1 connection closes, HTTP/2 sends GOAWAY) and a forced close.
  std::function<void()> shutdown;
  std::function<void()> force_close;
};

struct Listener::Impl {
  Impl(Handler& app, const ListenOptions& options);

  Handler& app;
  ListenOptions options;
  asio::io_context ioc;
  asio::thread_pool pool;
  // The acceptor, the signals and the drain timer live on one strand: the
  // accept loop, shutdown and the end of the last connection never race.
  Strand control;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer drain_timer;
  std::unique_ptr<asio::ssl::context> tls;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;
  std::function<void()> shutdown_hook;

  void accept();
  void begin_shutdown();  // on the io_context
  void finished(const std::shared_ptr<Conn>& conn);
  // Runs one of the connections' stop actions on each connection's strand.
  void for_each_conn(std::function<void()> Conn::*action);
};

// One accepted connection, to its end. Plain and TLS live in their own files.
void start_plain(std::shared_ptr<Conn> conn, tcp::socket socket);
void start_tls(std::shared_ptr<Conn> conn, tcp::socket socket, asio::ssl::context& tls);
std::expected<std::unique_ptr<asio::ssl::context>, std::string> make_tls_context(const TlsFiles& files);

}  // namespace trov::http
