// The accept loop, the signals and the drain of `trov serve`.

#include "server/http/net/listener.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <thread>
#include <vector>

#include "server/http/net/impl.h"

namespace trov::http {

// Members initialise in their declaration order in impl.h: ioc must exist before control, and
// control before the three objects built on it. A thread count of 0 becomes 1.
Listener::Impl::Impl(Handler& a, const ListenOptions& o)
    : app(a),
      options(o),
      ioc(static_cast<int>(std::max(1u, o.io_threads))),
      pool(std::max(1u, o.pool_threads)),
      control(asio::make_strand(ioc)),
      acceptor(control),
      signals(control),
      drain_timer(control) {}

void Listener::Impl::accept() {
  // The new socket gets a strand of its own, so one connection's handlers run one at a time while
  // different connections spread over the io threads.
  acceptor.async_accept(asio::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) return;
      accept();  // a failed accept (out of descriptors, a reset) does not stop the server
      return;
    }
    // A connection accepted just as shutdown began is dropped here: its socket closes with this
    // handler and it does not enter conns.
    if (stopping) return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ep = socket.remote_endpoint(ignored);
    Strand strand = socket.get_executor();
    auto conn = std::shared_ptr<Conn>(new Conn{*this, strand, ignored ? std::string() : ep.address().to_string(),
                                               tls != nullptr, nullptr, nullptr});
    // An IPv4 client on an IPv6 socket shows up as "::ffff:" plus a dotted address; cutting those
    // 7 characters leaves plain IPv4. The '.' test leaves other forms untouched.
    if (conn->peer.starts_with("::ffff:") && conn->peer.find('.') != std::string::npos)
      conn->peer = conn->peer.substr(7);
    {
      std::lock_guard lock(mu);
      // Registered before the session starts, so that finished() has an entry to erase and a
      // shutdown can reach it.
      conns.insert(conn);
    }
    if (tls)
      start_tls(conn, std::move(socket), *tls);
    else
      start_plain(conn, std::move(socket));
    accept();
  });
}

// Copies the set under the lock and posts after releasing it. Each shared_ptr copy keeps its
// connection alive until the action has run on its strand.
void Listener::Impl::for_each_conn(std::function<void()> Conn::*action) {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(mu);
    open.assign(conns.begin(), conns.end());
  }
  for (auto& c : open)
    asio::post(c->strand, [c, action] {
      // A copy: the action may clear the connection's own slot while it runs.
      std::function<void()> f = (*c).*action;
      // A slot may be empty: during a TLS handshake only force_close is set.
      if (f) f();
    });
}

void Listener::Impl::begin_shutdown() {
  // A second signal or request_stop ends here, so the hook runs once.
  if (stopping.exchange(true)) return;
  if (shutdown_hook) shutdown_hook();
  boost::system::error_code ec;
  // Ending the pending accept and signal wait matters because ioc.run() returns only when no work
  // is left.
  acceptor.close(ec);
  signals.cancel(ec);
  for_each_conn(&Conn::shutdown);
  drain_timer.expires_after(options.drain_limit);
  drain_timer.async_wait([this](boost::system::error_code e) {
    if (e) return;
    // Reached only when the limit expires uncancelled. With the default 30 s, connections are
    // forced closed at 30 s and the io_context stops at 30.5 s.
    for_each_conn(&Conn::force_close);
    // Work still out on the blocking pool must not hold the process past the bound.
    auto last = std::make_shared<asio::steady_timer>(control, std::chrono::milliseconds(500));
    last->async_wait([this, last](boost::system::error_code) { ioc.stop(); });
  });
  bool empty;
  {
    std::lock_guard lock(mu);
    empty = conns.empty();
  }
  // With no connection left, no finished() call would come to cancel the timer, and run() would
  // wait out the whole drain_limit.
  if (empty) drain_timer.cancel();
}

void Listener::Impl::finished(const std::shared_ptr<Conn>& conn) {
  bool last;
  {
    std::lock_guard lock(mu);
    conns.erase(conn);
    last = conns.empty();
  }
  // Runs on a connection's strand, so the cancel is posted to control, which owns the timer. It
  // therefore lands after begin_shutdown has armed it.
  if (last && stopping) asio::post(control, [this] { drain_timer.cancel(); });
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  // Queued handlers are dropped and running ones are waited for, while the Impl they may use still
  // exists.
  impl_->pool.stop();
  impl_->pool.join();
}

std::expected<std::unique_ptr<Listener>, std::string> Listener::bind(Handler& app, const ListenOptions& options) {
  auto impl = std::make_unique<Impl>(app, options);
  if (options.tls) {
    auto ctx = make_tls_context(*options.tls);
    if (!ctx) return std::unexpected(ctx.error());
    impl->tls = std::move(*ctx);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) return std::unexpected(fmt::format("{} is not an IP address", options.host));
  tcp::endpoint ep(address, options.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::port() const {
  boost::system::error_code ec;
  // With port 0 in the options this is the port the system chose; on a closed acceptor it is 0.
  return impl_->acceptor.local_endpoint(ec).port();
}

void Listener::on_shutdown(std::function<void()> f) { impl_->shutdown_hook = std::move(f); }

const std::atomic<bool>& Listener::stopping() const { return impl_->stopping; }

void Listener::request_stop() {
  // Before run() the request simply stays queued until the io_context runs.
  asio::post(impl_->control, [impl = impl_.get()] { impl->begin_shutdown(); });
}

void Listener::run() {
  Impl& s = *impl_;
  if (s.options.stop_on_signals) {
    boost::system::error_code ec;
    s.signals.add(SIGINT, ec);
    s.signals.add(SIGTERM, ec);
    s.signals.async_wait([&s](boost::system::error_code e, int) {
      if (!e) s.begin_shutdown();
    });
  }
  s.accept();
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread serves too: io_threads = 4 starts three more.
  for (unsigned i = 1; i < std::max(1u, s.options.io_threads); ++i) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : threads) t.join();
}

}  // namespace trov::http
