/*
 * Connects the changeset routes to the operations in changeset_ops. A handler first collects the
 * caller, the path values and any query or body, and returns at the first one refused, so the
 * operation never starts on a malformed request. The operation then runs inside run(), which
 * supplies the connection, and answer() turns its result or error into the response. Listing
 * builds its response by hand, because it also carries a total.
 */
#include "server/api/changesets.h"

#include <vector>

#include "api/bodies.h"
#include "api/changeset.h"
#include "api/changeset_records.h"
#include "api/queries.h"
#include "core/json_record.h"
#include "server/api/route_frame.h"
#include "server/ops/changeset_ops.h"

namespace trov::api {

namespace dec = server::http;

http::Response list_changesets(RouteRequest& q) {
  auto caller = caller_of(q);
  // Refusals from these extraction steps are returned as they are, while an error from run() below
  // still has to pass through into_response.
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto query = query_of<ListQuery>(q);
  if (!query) return std::move(query.error());
  // The lambda borrows the locals by reference, which holds because run() hands back the finished
  // result before they go out of scope.
  auto r = run(q, [&](sql::Conn& c) { return changeset_ops::list_changesets_op(c, *caller, *project, *query); });
  if (!r) return into_response(r.error());
  // The objects are generic JSON: their keys come out in ascending order.
  http::Response out =
      http::text_response(200, json::to_string(r->body, json::Style{.sort_keys = true}), "application/json");
  // The total comes from the operation beside the body, so it is added once the response exists.
  out.headers.set("x-total-count", std::to_string(r->total));
  return out;
}

// Here and below, path[0] is the project and path[1] the changeset, in the order of
// kChangesetPath. They are passed on by position, so a change to that order must be followed in
// each call.
http::Response get_changeset(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  auto query = query_of<ShowQuery>(q);
  if (!query) return std::move(query.error());
  return answer(run(q, [&](sql::Conn& c) { return changeset_ops::get_changeset_op(c, p->caller, p->path[0], p->path[1], *query); }));
}

http::Response patch_changeset(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  // The body is decoded before run(), so one that does not decode changes nothing.
  auto body = json_body_of<UpdateChangeset>(q);
  if (!body) return std::move(body.error());
  return answer(
      run(q, [&](sql::Conn& c) { return changeset_ops::patch_changeset_op(c, p->caller, p->path[0], p->path[1], *body); }));
}

http::Response changeset_versions(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  return answer(run(q, [&](sql::Conn& c) { return changeset_ops::changeset_versions_op(c, p->caller, p->path[0], p->path[1]); }));
}

http::Response changeset_projections(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  return answer(
      run(q, [&](sql::Conn& c) { return changeset_ops::changeset_projections_op(c, p->caller, p->path[0], p->path[1]); }));
}

http::Response changeset_interdiff(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  auto query = query_of<InterdiffQuery>(q);
  if (!query) return std::move(query.error());
  return answer(run(q, [&](sql::Conn& c) {
    // The two ends go in as separate arguments, `from` before `to`; the order tells the operation
    // which side is which.
    return changeset_ops::changeset_interdiff_op(c, p->caller, p->path[0], p->path[1], query->from, query->to);
  }));
}

// Reads neither query nor body: the caller and the path are all the operation gets.
http::Response archive_changeset(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  return answer(run(q, [&](sql::Conn& c) { return changeset_ops::archive_changeset_op(c, p->caller, p->path[0], p->path[1]); }));
}

http::Response add_changeset_attestation(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  auto body = json_body_of<AddAttestation>(q);
  if (!body) return std::move(body.error());
  return answer(run(q, [&](sql::Conn& c) {
    return changeset_ops::add_changeset_attestation_op(c, p->caller, p->path[0], p->path[1], *body);
  }));
}

http::Response get_changeset_attestation(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  std::vector<dec::PathParam> raw;
  for (const auto& [name, value] : q.params) raw.push_back({name, value});
  // The attestation number is the last path value of the route, so the parameters are copied in
  // their order and the last one is parsed. A value added to the route after it would be read in
  // its place.
  auto n = dec::path_i64(raw, raw.size() - 1);
  // A number that does not parse gets the HTTP layer's own rejection, not an ApiError body.
  if (!n) return dec::rejection_response(n.error());
  return answer(run(q, [&](sql::Conn& c) {
    return changeset_ops::get_changeset_attestation_op(c, p->caller, p->path[0], p->path[1], *n);
  }));
}

}  // namespace trov::api
