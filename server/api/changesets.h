#pragma once

// The handlers that list, read, update, archive and attest changesets. Each
// extracts the caller, its path values and its query or JSON body, runs one
// operation on the blocking pool and answers 200 with JSON or the ApiError.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

// GET /api/v1/projects/{project}/changesets, with `x-total-count`.
http::Response list_changesets(RouteRequest& q);
// GET, PATCH /api/v1/projects/{project}/changesets/{id}
http::Response get_changeset(RouteRequest& q);
http::Response patch_changeset(RouteRequest& q);
// GET .../changesets/{id}/versions, /projections, /interdiff
http::Response changeset_versions(RouteRequest& q);
http::Response changeset_projections(RouteRequest& q);
http::Response changeset_interdiff(RouteRequest& q);
// POST .../changesets/{id}/archive
http::Response archive_changeset(RouteRequest& q);
// POST .../changesets/{id}/attestations, GET .../changesets/{id}/attestations/{n}
http::Response add_changeset_attestation(RouteRequest& q);
http::Response get_changeset_attestation(RouteRequest& q);

}  // namespace trov::api
