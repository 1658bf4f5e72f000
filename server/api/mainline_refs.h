#pragma once

// Refs, signed tags and revision attestations over the JSON API: the
// operations (one unit of work each, run on the blocking pool) and the
// handlers around them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/admin_bodies.h"
#include "api/attest.h"
#include "api/bodies.h"
#include "api/changeset.h"
#include "api/land.h"
#include "api/mainline.h"
#include "api/queries.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/http/message.h"
#include "server/http/router.h"
#include "server/sql/conn.h"

namespace trov::api {

using db::ApiResult;

// Read role: every ref of the project, refs before tags, each by name.
ApiResult<std::vector<RefInfo>> list_refs(sql::Conn& conn, const db::Caller& caller, std::string_view project);
// Land ability: sets a ref or makes a tag (a signed one needs the signature
// of one of the caller's registered keys over the tag's text).
ApiResult<RefInfo> set_ref(sql::Conn& conn, const db::Caller& caller, std::string_view project, std::string_view name,
                           const SetRef& body);
ApiResult<RefInfo> delete_ref(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                              std::string_view name);
// Read role: whether the changeset applies cleanly on the tip and each ref.
ApiResult<std::vector<RefCheck>> check_changeset(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                 std::string_view changeset, const CheckQuery& query);

// A signed-in caller with the check ability (approve for kind "approve")
// records an attestation of a revision ("@12", "12", "tip").
ApiResult<RevisionChecks> attest_revision(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                          std::string_view revision, const AddRevisionAttestation& body);
// Read role: the revision's attestations as stored, `moved` empty.
ApiResult<RevisionChecks> revision_checks(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                          std::string_view revision);
// Read role: one attestation of the revision with its details.
ApiResult<AttestationText> revision_attestation_text(sql::Conn& conn, const db::Caller& caller,
                                                     std::string_view project, std::string_view revision, int64_t id);

}  // namespace trov::api

namespace trov::pages {

// The web page's form of api::revision_attestation_text: the revision is a
// number from the route.
db::ApiResult<api::AttestationText> revision_attestation_text(sql::Conn& conn, const db::Caller& caller,
                                                              std::string_view project, uint64_t seq, int64_t id);

}  // namespace trov::pages

namespace trov::api {

// The names the changeset handlers know these operations by.
inline constexpr auto& add_revision_attestation_op = attest_revision;
inline constexpr auto& list_revision_attestations_op = revision_checks;
inline constexpr auto& get_revision_attestation_op = revision_attestation_text;
inline constexpr auto& changeset_check_op = check_changeset;

http::Response list_refs_route(RouteRequest& q);   // GET /api/v1/projects/{project}/refs
http::Response set_ref_route(RouteRequest& q);     // PUT /api/v1/projects/{project}/refs/{name}
http::Response delete_ref_route(RouteRequest& q);  // DELETE /api/v1/projects/{project}/refs/{name}
http::Response changeset_check(RouteRequest& q);   // GET /api/v1/projects/{project}/changesets/{id}/check
// GET and POST /api/v1/projects/{project}/revisions/{seq}/attestations
http::Response list_revision_attestations(RouteRequest& q);
http::Response add_revision_attestation(RouteRequest& q);
// GET /api/v1/projects/{project}/revisions/{seq}/attestations/{n}
http::Response get_revision_attestation(RouteRequest& q);

}  // namespace trov::api
