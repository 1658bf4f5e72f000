#pragma once

// The HTTP application: the router wrapped in the middleware layers, outermost
// first: client version, request accounting, the read-only mark and the
// object-encoding check; web routes also get the cross-site form check and the
// security headers.

#include <atomic>

#include "server/http/backend.h"
#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

class App : public http::Handler {
 public:
  App(Router router, server::Backend& backend, const std::atomic<bool>& stopping)
      : router_(std::move(router)), backend_(backend), stopping_(stopping) {}

  std::optional<uint64_t> body_limit(std::string_view path) const override { return router_.body_limit(path); }
  http::Response handle(http::Request& request) override;

 private:
  http::Response inner(http::Request& request, const std::optional<Match>& match);
  Router router_;
  server::Backend& backend_;
  const std::atomic<bool>& stopping_;
};

// Whether the request must be refused for lack of a declared object encoding.
bool needs_encoding_check(const http::Request& request);
http::Response encoding_refusal();

// The read-only flag of the request whose handler runs on this thread: true
// for GET and HEAD; false outside a request.
bool request_is_read_only();

// The web layer's cross-site form check: a POST whose origin is not this site.
bool same_origin(const http::Request& request, bool trust_proxy);
void add_security_headers(http::Response& response);

}  // namespace trov::api
