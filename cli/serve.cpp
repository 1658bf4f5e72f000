#include "cli/serve.h"

#include <arpa/inet.h>

#include "server/http/log.h"
#include "server/serve.h"

namespace trov::cli {

namespace {

std::string host_text(const parser::SocketAddress& a) {
  char out[INET6_ADDRSTRLEN];
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.addr.data(), out, sizeof out);
  return out;
}

}  // namespace

CommandResult<CommandOutput> serve(const commands::Serve& c) {
  log::use_json(c.log_json);
  server::ServeOptions o;
  o.data = c.data ? *c.data : server::default_data_dir();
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
