// Connections over plain TCP: HTTP/1.1, or HTTP/2 by prior knowledge.

#include "server/http/net/session.ipp"

namespace trov::http {

void start_plain(std::shared_ptr<Conn> conn, tcp::socket socket) {
  auto strand = conn->strand;
  asio::co_spawn(strand, serve_stream(std::move(conn), std::move(socket), false), asio::detached);
}

}  // namespace trov::http
