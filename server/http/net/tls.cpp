// Connections over TLS 1.3: HTTP/2 when ALPN chose h2, else HTTP/1.1.

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <fstream>
#include <sstream>

#include "server/http/net/session.ipp"

namespace trov::http {

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;

// The stream lives in this coroutine's frame, and both the timer and force_close refer to it there
// until the handshake ends.
awaitable<void> handshake_then_serve(std::shared_ptr<Conn> conn, TlsStream stream) {
  error_code ec;
  asio::steady_timer limit(conn->strand);
  limit.expires_after(std::chrono::seconds(10));
  // Closing the socket makes the pending handshake complete with an error, so a silent client is
  // let go after 10 seconds through the ec branch below.
  limit.async_wait([&stream](error_code e) {
    if (!e) {
      error_code ignored;
      stream.next_layer().close(ignored);
    }
  });
  conn->force_close = [&stream] {
    error_code ignored;
    stream.next_layer().close(ignored);
  };
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  limit.cancel();
  // The lambda refers to the local stream, which is about to be moved into the session.
  conn->force_close = nullptr;
  if (ec) {
    // No session will run for this connection, so it must leave the set here or a shutdown would
    // wait for it until the drain limit.
    conn->server.finished(conn);
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  // The name is not null-terminated, hence the length test first. Without ALPN len is 0, which
  // selects HTTP/1.1.
  bool h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  auto serving = serve_stream(std::move(conn), std::move(stream), h2);  // named first (see on_pool)
  co_await std::move(serving);
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  // Each name follows its length byte: 1 + 2 for h2 and 1 + 8 for http/1.1 make 12 bytes. The
  // literal's final null is why the size passed is sizeof - 1.
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  // Our list comes first, so its order decides: a client offering both gets h2. With no common
  // name the handshake goes on without ALPN.
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The error text names the path, since it is what the caller of bind gets back. An empty file
// gives an empty string, not an error.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("reading {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("reading {}: read error", path.string()));
  return ss.str();
}

std::string ssl_error_text(const boost::system::system_error& e) { return e.code().message(); }

}  // namespace

std::expected<std::unique_ptr<asio::ssl::context>, std::string> make_tls_context(const TlsFiles& files) {
  auto cert = read_file(files.cert);
  if (!cert) return std::unexpected(cert.error());
  auto key = read_file(files.key);
  if (!key) return std::unexpected(key.error());
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // The post-quantum hybrid first when this OpenSSL knows it.
  if (SSL_CTX_set1_groups_list(native, "X25519MLKEM768:X25519:P-256") != 1) {
    // An unknown group name fails the whole list, so the shorter one is tried. The queued error is
    // cleared first, because ERR_get_error below returns the oldest entry.
    ERR_clear_error();
    if (SSL_CTX_set1_groups_list(native, "X25519:P-256") != 1)
      return std::unexpected(std::string("setting the TLS key-exchange groups failed"));
  }
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // These Asio calls throw on a bad PEM; the catch blocks turn that into an error naming the file.
  try {
    ctx->use_certificate_chain(asio::buffer(*cert));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(fmt::format("reading {}: {}", files.cert.string(), ssl_error_text(e)));
  }
  try {
    ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(fmt::format("reading {}: {}", files.key.string(), ssl_error_text(e)));
  }
  // Confirms that the private key belongs to the certificate loaded above, so a mismatched pair
  // stops the bind rather than each handshake.
  if (SSL_CTX_check_private_key(native) != 1) {
    unsigned long err = ERR_get_error();
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    return std::unexpected(std::string(text));
  }
  SSL_CTX_set_alpn_select_cb(native, &select_alpn, nullptr);
  return ctx;
}

void start_tls(std::shared_ptr<Conn> conn, tcp::socket socket, asio::ssl::context& tls) {
  // Copied out first: conn is moved in the same call, and argument evaluation order is
  // unspecified.
  auto strand = conn->strand;
  asio::co_spawn(strand, handshake_then_serve(std::move(conn), TlsStream(std::move(socket), tls)), asio::detached);
}

}  // namespace trov::http
