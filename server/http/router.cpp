/*
 * Keeps the routes in a tree with one level per path segment and resolves a path by walking it.
 * Registration goes through route_for, which creates missing nodes and returns the one Route of a
 * pattern, so methods and limits added in separate calls meet in the same object. A lookup returns
 * a pointer to that Route with the parameter values, and the handler, `allow` and limit queries
 * read from it. The Router owns the routes, so a Match must not outlive it.
 */
#include "server/http/router.h"

#include <map>

#include <fmt/format.h>

#include "server/http/auth.h"

namespace trov::api {

// A node without a route is only a step towards longer patterns. The route pointer does not own:
// routes_ does, and because each Route is allocated on its own, its address holds while routes_
// grows.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  Route* route = nullptr;
};

const std::string* RouteRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

namespace {

// Empty segments are kept: "/a/" gives "a" and "", so a trailing slash makes a different path.
// Without a leading slash there are no segments at all. The views point into the caller's path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
// Defaulted here because destroying root_ needs the complete Node, which the header only declares.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Route& Router::route_for(std::string_view pattern) {
  Node* n = root_.get();
  for (std::string_view seg : segments(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      // The first pattern to reach this position names the parameter, so patterns that share the
      // position must use the same name.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param->param_name = std::string(seg.substr(1, seg.size() - 2));
      }
      n = n->param.get();
    } else {
      auto it = n->literal.find(seg);
      if (it == n->literal.end()) it = n->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  if (!n->route) {
    routes_.push_back(std::make_unique<Route>());
    routes_.back()->pattern = std::string(pattern);
    n->route = routes_.back().get();
  }
  return *n->route;
}

void Router::add(std::string_view pattern, std::string_view method, RouteHandler handler, bool web) {
  Route& r = route_for(pattern);
  r.methods.emplace_back(std::string(method), std::move(handler));
  r.web = web;
}

void Router::set_limit(std::string_view pattern, BodyLimit limit) { route_for(pattern).limit = limit; }

std::optional<Match> Router::match(std::string_view path) const {
  auto segs = segments(path);
  if (segs.empty()) return std::nullopt;
  // Depth-first over the segments with an explicit stack: literal children
  // first, the parameter child when the literal way finds no route.
  struct Frame {
    const Node* node;
    size_t depth;
    bool param_tried;
    bool literal_tried;
  };
  std::vector<Frame> stack{{root_.get(), 0, false, false}};
  while (!stack.empty()) {
    // A push may reallocate the stack and leave f dangling, so the flags are set before it and
    // `continue` follows it at once.
    Frame& f = stack.back();
    if (f.depth == segs.size()) {
      if (f.node->route) {
        Match m;
        m.route = f.node->route;
        // stack[0] is the root and consumed no segment, so the node in stack[i] was reached
        // through segs[i - 1].
        for (size_t i = 1; i < stack.size(); ++i) {
          const Node* child = stack[i].node;
          if (!child->param_name.empty() && stack[i - 1].node->param.get() == child)
            m.params.emplace_back(child->param_name, std::string(segs[i - 1]));
        }
        return m;
      }
      // Backtracks to the parent, which may still try its parameter child. With the patterns
      // "/t/claim" and "/t/{n}/x", the path "/t/claim/x" first enters the literal "claim", fails
      // there, and then matches with n = "claim".
      stack.pop_back();
      continue;
    }
    std::string_view seg = segs[f.depth];
    if (!f.literal_tried) {
      f.literal_tried = true;
      auto it = f.node->literal.find(seg);
      if (it != f.node->literal.end()) {
        stack.push_back({it->second.get(), f.depth + 1, false, false});
        continue;
      }
    }
    if (!f.param_tried) {
      f.param_tried = true;
      if (f.node->param && !seg.empty()) {
        stack.push_back({f.node->param.get(), f.depth + 1, false, false});
        continue;
      }
    }
    stack.pop_back();
  }
  return std::nullopt;
}

std::optional<uint64_t> Router::body_limit(std::string_view path) const {
  auto m = match(path);
  if (!m) return kDefaultBodyLimit;
  if (std::holds_alternative<uint64_t>(m->route->limit)) return std::get<uint64_t>(m->route->limit);
  if (std::holds_alternative<NoLimit>(m->route->limit)) return std::nullopt;
  return kDefaultBodyLimit;
}

const RouteHandler* Router::handler(const Route& route, std::string_view method) {
  // The exact method is sought through the whole list first, so a registered HEAD wins over GET
  // wherever it stands.
  for (const auto& [m, h] : route.methods)
    if (m == method) return &h;
  if (method == "HEAD")
    for (const auto& [m, h] : route.methods)
      if (m == "GET") return &h;
  return nullptr;
}

std::string Router::allow(const Route& route) {
  std::string out;
  for (const auto& [m, h] : route.methods) {
    if (!out.empty()) out += ',';
    out += m;
    if (m == "GET") out += ",HEAD";
  }
  return out;
}

size_t Router::route_count() const { return routes_.size(); }

size_t Router::handler_count() const {
  size_t n = 0;
  for (const auto& r : routes_) n += r->methods.size();
  return n;
}

http::Response not_built(RouteRequest& r, std::string_view pattern) {
  // Credentials come first, so a caller who fails the check gets that error and not the 501.
  auto caller = authenticate_request(r.request, r.backend);
  if (!caller) return into_response(caller.error());
  return into_response(
      make_error(501, "not_implemented", fmt::format("{} {} is not available on this server yet", r.request.method, pattern)));
}

}  // namespace trov::api
