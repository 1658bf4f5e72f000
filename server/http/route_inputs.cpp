/*
 * Checks that a request's body or query string decodes, so that malformed input is refused early.
 * A static table maps a method and route pattern to a decoder instantiated for one record type;
 * decode_route_inputs looks the pair up and runs it on the request. The decoded record itself is
 * dropped: the result is either a finished rejection response or nullopt.
 */
#include "server/http/route_inputs.h"

#include <map>
#include <string>
#include <utility>

#include "api/identity_bodies.h"
#include "api/import_bodies.h"
#include "api/queries.h"
#include "api/task_bodies.h"
#include "server/http/decode_request.h"
#include "server/http/router.h"

namespace trov::api {

namespace {

namespace dec = server::http;
using Decoder = std::optional<http::Response> (*)(RouteRequest&);

template <class T>
std::optional<http::Response> body(RouteRequest& q) {
  // Declared before the view and kept to the end of the function, so whatever request_view stores
  // in it outlives the decoding.
  std::string held;
  dec::RequestView view = dec::request_view(q.request, kDefaultBodyLimit, held);
  auto v = dec::json_body<T>(view);
  if (!v) return dec::rejection_response(v.error());
  return std::nullopt;
}

template <class T>
std::optional<http::Response> query(RouteRequest& q) {
  dec::RequestView view;
  // Only the query is filled in, so a route listed with this decoder has its body left unread
  // here.
  view.query = q.request.query;
  auto v = dec::query_params<T>(view);
  if (!v) return dec::rejection_response(v.error());
  return std::nullopt;
}

const std::string P = "/api/v1/projects/{project}";

// A key must equal the registered pattern letter for letter, braces included; with any difference
// the lookup finds nothing and the route goes undecoded.
const std::map<std::pair<std::string, std::string>, Decoder>& decoders() {
  static const std::map<std::pair<std::string, std::string>, Decoder> table = {
      // Only routes whose handlers are still to come: a built handler
      // decodes its own inputs.
      // identity and sign-in
      {{"POST", "/api/v1/auth/device"}, body<DeviceLoginStart>},
      {{"POST", "/api/v1/auth/device/poll"}, body<DevicePoll>},
      // tasks
      {{"POST", P + "/tasks"}, body<NewTask>},
      {{"PATCH", P + "/tasks/{number}"}, body<TaskChange>},
      {{"POST", P + "/tasks/claim"}, body<ClaimTask>},
      {{"PUT", P + "/tasks/{number}/changesets/{changeset}"}, body<LinkTask>},
      // import and transfer
      {{"POST", P + "/import/git"}, body<ImportGit>},
      {{"POST", P + "/import/git/shallow"}, body<ImportShallow>},
      {{"POST", P + "/import/subtree"}, body<ImportSubtree>},
      {{"POST", P + "/import/git/bundle"}, body<BundleStart>},
      // query strings
      {{"PUT", P + "/import/git/bundle/{id}"}, query<PartQuery>},
      {{"GET", P + "/tasks"}, query<TaskQuery>},
      {{"GET", "/git/{repo}/info/refs"}, query<InfoRefsQuery>},
  };
  return table;
}

}  // namespace

std::optional<http::Response> decode_route_inputs(std::string_view method, std::string_view pattern, RouteRequest& q) {
  const auto& table = decoders();
  auto it = table.find({std::string(method), std::string(pattern)});
  if (it == table.end()) return std::nullopt;
  return it->second(q);
}

}  // namespace trov::api
