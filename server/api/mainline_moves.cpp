/*
 * Connects the routes for resetting, unlanding, readiness and queueing to their operations, with
 * the shared route templates doing the extraction and answering.
 */
#include "server/api/mainline_moves.h"

#include "api/bodies.h"
#include "server/api/route_frame.h"
#include "server/ops/mainline_moves.h"
#include "server/ops/readiness.h"

namespace trov::api {

http::Response reset(RouteRequest& q) {
  return body_route<ResetRequest>(
      q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p, const ResetRequest& b) {
        return run_reset(c, who, p[0], b);
      },
      Runs::OnMainline);
}

http::Response unland(RouteRequest& q) {
  return body_route<UnlandRequest>(
      q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p, const UnlandRequest& b) {
        return run_unland(c, who, p[0], b);
      },
      Runs::OnMainline);
}

// Only reads, so it uses path_route without asking for the mainline, unlike its three neighbours.
http::Response changeset_ready(RouteRequest& q) {
  return path_route(q, kChangesetPath, [](sql::Conn& c, const db::Caller& who, const ChangesetPath& p) {
    return changeset_readiness(c, who, p[0], p[1]);
  });
}

// The queued flag is passed on as sent, so this one route carries both values of it to the
// operation.
http::Response queue_changeset(RouteRequest& q) {
  return body_route<QueueRequest>(
      q, kChangesetPath, [](sql::Conn& c, const db::Caller& who, const ChangesetPath& p, const QueueRequest& b) {
        return queue_changeset_op(c, who, p[0], p[1], b.queued);
      },
      Runs::OnMainline);
}

}  // namespace trov::api
