#include "server/api/mainline_moves.h"

#include "api/bodies.h"
#include "server/api/route_frame.h"
#include "server/ops/mainline_moves.h"
#include "server/ops/readiness.h"

namespace trov::api {

namespace {

// The project's POST whose JSON body is handed to `op` with the caller and
// the project name.
template <class Body, class Op>
http::Response project_post(RouteRequest& q, Op op) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto body = body_value<Body>(q);
  if (!body) return std::move(body.error());
  return answer(run(q, [&](sql::Conn& c) { return op(c, *caller, *project, *body); }));
}

}  // namespace

http::Response reset(RouteRequest& q) { return project_post<ResetRequest>(q, run_reset); }

http::Response unland(RouteRequest& q) { return project_post<UnlandRequest>(q, run_unland); }

http::Response changeset_ready(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto id = path_value(q, "id");
  if (!id) return std::move(id.error());
  return answer(run(q, [&](sql::Conn& c) { return changeset_readiness(c, *caller, *project, *id); }));
}

http::Response queue_changeset(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto id = path_value(q, "id");
  if (!id) return std::move(id.error());
  auto body = body_value<QueueRequest>(q);
  if (!body) return std::move(body.error());
  return answer(run(q, [&](sql::Conn& c) { return queue_changeset_op(c, *caller, *project, *id, body->queued); }));
}

}  // namespace trov::api
