#pragma once

// The route table: path patterns of literal segments and {name} parameters,
// one handler per method, and the body limit of each route. A literal segment
// beats a parameter at the same position; matching is exact.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/http/backend.h"
#include "server/http/message.h"

namespace trov::api {

using PathParams = std::vector<std::pair<std::string, std::string>>;

// What a handler gets: the request, its path parameters and the server state.
struct RouteRequest {
  http::Request& request;
  const PathParams& params;
  server::Backend& backend;
  const std::atomic<bool>& stopping;
  const std::string* param(std::string_view name) const;
};

// The handler of one method of one route: a plain synchronous function run on
// the blocking pool; it authenticates the caller itself where it needs one.
using RouteHandler = std::function<http::Response(RouteRequest&)>;

// The router-wide body limit (256 MiB).
inline constexpr uint64_t kDefaultBodyLimit = 268435456;

struct NoLimit {};
using BodyLimit = std::variant<std::monostate, uint64_t, NoLimit>;  // default, bytes, none

struct Route {
  std::string pattern;
  std::vector<std::pair<std::string, RouteHandler>> methods;  // registration order
  BodyLimit limit;
  bool web = false;  // a route of the web user interface
};

struct Match {
  const Route* route = nullptr;
  PathParams params;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void add(std::string_view pattern, std::string_view method, RouteHandler handler, bool web = false);
  void set_limit(std::string_view pattern, BodyLimit limit);
  std::optional<Match> match(std::string_view path) const;
  // The body limit of a path: its route's, else the router-wide one; nothing when switched off.
  std::optional<uint64_t> body_limit(std::string_view path) const;
  // The handler of a method on a matched route (HEAD falls back to GET).
  static const RouteHandler* handler(const Route& route, std::string_view method);
  // The `allow` header of a route: its methods in order, HEAD after GET.
  static std::string allow(const Route& route);
  size_t route_count() const;
  size_t handler_count() const;

 private:
  struct Node;
  Route& route_for(std::string_view pattern);
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
};

// A handler that a later part of the server builds: 501 `not_implemented`
// after the caller's credentials have been checked.
http::Response not_built(RouteRequest& r, std::string_view pattern);

// The whole table of the server, with `/api/v1`, who-am-I, the sign-in
// settings, the token routes and the health and metrics
// endpoints built and every other handler answering 501.
Router build_router();

}  // namespace trov::api
