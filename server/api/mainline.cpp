/*
 * Answers the read requests on a project's mainline. Apart from the tip, which has no query
 * record, each read first gathers its caller, project and query through inputs_of, then hands them
 * to one read operation with a connection. The log and blame reads also get a stop context made
 * from the request's gone state, so the operation can learn that the client has left.
 */
#include "server/api/mainline.h"

#include <string>

#include "api/queries.h"
#include "server/api/route_frame.h"
#include "server/ops/mainline_ops.h"

namespace trov::api {

namespace {

// The caller and the project of the path, then the query record, in that
// order; the answer refusing the first that fails.
template <class Query>
struct Inputs {
  Extracted<1> path;
  Query query;
};

// The path is extracted before the query is decoded, so when both are bad the path's refusal is
// the one sent. Both values are moved into the result, which then owns them for the whole read.
template <class Query>
std::expected<Inputs<Query>, http::Response> inputs_of(RouteRequest& q) {
  auto path = extract(q, kProjectPath);
  if (!path) return std::unexpected(std::move(path.error()));
  auto query = query_of<Query>(q);
  if (!query) return std::unexpected(std::move(query.error()));
  return Inputs<Query>{std::move(*path), std::move(*query)};
}

// A read with its query record: op(conn, caller, project, query).
template <class Query, class Op>
http::Response query_route(RouteRequest& q, Op op) {
  auto in = inputs_of<Query>(q);
  if (!in) return std::move(in.error());
  return answer(run(q, [&](sql::Conn& c) { return op(c, in->path.caller, in->path.path[0], in->query); }));
}

}  // namespace

http::Response get_tip(RouteRequest& q) {
  return path_route(q, kProjectPath, [](sql::Conn& c, const db::Caller& caller, const ProjectPath& p) {
    return mainline_ops::read_tip(c, caller, p[0]);
  });
}

http::Response get_tree(RouteRequest& q) { return query_route<TreeQuery>(q, mainline_ops::read_tree); }

http::Response get_diff(RouteRequest& q) { return query_route<DiffQuery>(q, mainline_ops::read_diff); }

// Builds its response by hand instead of using answer, because the read returns headers beside the
// entries: only the entries become the JSON body, and the headers are set on the response.
http::Response get_log(RouteRequest& q) {
  auto in = inputs_of<LogQuery>(q);
  if (!in) return std::move(in.error());
  auto stop = sql::StopContext::request(q.request.gone);
  auto r = run(q, [&](sql::Conn& c) {
    return mainline_ops::read_log(c, in->path.caller, in->path.path[0], in->query, stop);
  });
  if (!r) return into_response(r.error());
  http::Response out = http::text_response(200, json::to_json(r->entries), "application/json");
  for (const auto& [name, value] : r->headers) out.headers.set(name, value);
  return out;
}

http::Response get_blame(RouteRequest& q) {
  // Captured by reference through two lambdas, so it has to live in this handler until query_route
  // returns.
  auto stop = sql::StopContext::request(q.request.gone);
  return query_route<BlameQuery>(q, [&](sql::Conn& c, const db::Caller& caller, const std::string& project,
                                        const BlameQuery& query) {
    return mainline_ops::read_blame(c, caller, project, query, stop);
  });
}

}  // namespace trov::api
