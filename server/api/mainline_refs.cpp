/*
 * Manages a project's refs and tags and the attestations on its mainline revisions. The operations
 * come first and take a connection, a caller and plain values; each opens the project with the
 * role or ability it needs before touching its data, and uses the resulting access for the rest.
 * The route handlers below only extract path, query or body and run one operation. Revision text
 * is resolved to a number inside the operation, on the same connection that then uses it.
 */
#include "server/api/mainline_refs.h"

#include <fmt/format.h>

#include "core/names.h"
#include "core/signed_text.h"
#include "server/api/attest.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/db/access.h"
#include "server/db/changesets.h"
#include "server/db/fit.h"
#include "server/db/topics.h"
#include "server/land/refs.h"
#include "server/land/signing.h"

namespace trov::api {

namespace dec = server::http;

ApiResult<std::vector<RefInfo>> list_refs(sql::Conn& conn, const db::Caller& caller, std::string_view project) {
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return refs::list_ref_infos(conn, access.project_id);
}

// The Land ability is checked before the name and revision, so a caller without it gets that
// refusal whatever else is wrong with the request.
ApiResult<RefInfo> set_ref(sql::Conn& conn, const db::Caller& caller, std::string_view project, std::string_view name,
                           const SetRef& body) {
  db::ProjectAccess access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Land));
  if (auto ok = check_name("ref", name); !ok) return std::unexpected(db::bad_request(ok.error().display()));
  // Without a number in the body this is the newest revision at the time of the call, and the tree
  // always comes from the server. A signature is checked against these values: if the client
  // signed revision 41, sent no number and the tip is now 42, the texts below are built for 42 and
  // the signature does not match.
  auto [seq, tree] = TROV_TRY(revision_or_tip(conn, access, body.seq));
  refs::RefUpdate update;
  if (body.signature) {
    if (!body.tag) return std::unexpected(db::bad_request("only tags can be signed"));
    // Both forms of the tag text are offered to the check, made from the same name, number and
    // tree; the v1 form also includes the project's name. The check returns the key's fingerprint,
    // which is stored beside the signature. For an unsigned ref or tag both fields stay unset.
    std::string texts[] = {format_tag_text_v2(name, seq, tree), format_tag_text_v1(access.name, name, seq, tree)};
    update.key_fingerprint = TROV_TRY(
        ops::verify_ssh_signature(conn, caller.user_id, caller.persona, TAG_NAMESPACE, texts, *body.signature));
    update.signature = body.signature;
  }
  update.name = std::string(name);
  update.seq = seq;
  update.tree = tree;
  update.tag = body.tag;
  return refs::set_ref(conn, access, caller, name, update, body.force);
}

ApiResult<RefInfo> delete_ref(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                              std::string_view name) {
  db::ProjectAccess access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Land));
  return refs::delete_ref(conn, caller, access, name);
}

// The project is opened for reading first, and the changeset is then looked up through that
// access, so the text of its id is resolved within this project.
ApiResult<std::vector<RefCheck>> check_changeset(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                 std::string_view changeset, const CheckQuery& query) {
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  db::ChangesetRow row = TROV_TRY(db::find_changeset(conn, caller, access, changeset));
  return db::check_changeset_onto(conn, access, row, query.ref);
}

// The sign-in check comes before the project is opened, and the ability needed depends on the kind
// in the body. The revision text becomes a number once, so "@12" and "12" both give 12, and that
// same number goes through the history check and into the stored attestation even if "tip" has
// moved on by then.
ApiResult<RevisionChecks> attest_revision(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                          std::string_view revision, const AddRevisionAttestation& body) {
  TROV_TRY(require_signed_in(caller));
  db::ProjectAccess access = TROV_TRY(project_for_attestation(conn, caller, project, body.kind));
  uint64_t seq = TROV_TRY(parse_revision(conn, access.project_id, revision));
  TROV_TRY(require_history_complete(conn, access.project_id, seq));
  return refs::add_revision_attestation(conn, caller, access, seq, body);
}

ApiResult<RevisionChecks> revision_checks(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                          std::string_view revision) {
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  uint64_t seq = TROV_TRY(parse_revision(conn, access.project_id, revision));
  // The tree lookup takes a signed number. Without this check 9223372036854775808, one above the
  // largest int64_t, would turn negative in the cast below; it is answered as a revision that does
  // not exist.
  if (seq > static_cast<uint64_t>(INT64_MAX))
    return std::unexpected(db::refusal(404, "not_found", fmt::format("mainline has no revision {}", seq)));
  RevisionChecks out;
  out.seq = seq;
  out.tree = TROV_TRY(db::mainline_tree_at(conn, access.project_id, static_cast<int64_t>(seq)));
  out.attestations = TROV_TRY(refs::list_revision_attestations(conn, access.project_id, seq));
  return out;
}

// The attestation is fetched by revision and id together, so the id alone does not choose it; the
// revision may be given as text such as "tip".
ApiResult<AttestationText> revision_attestation_text(sql::Conn& conn, const db::Caller& caller,
                                                     std::string_view project, std::string_view revision, int64_t id) {
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  uint64_t seq = TROV_TRY(parse_revision(conn, access.project_id, revision));
  return refs::get_revision_attestation(conn, access.project_id, seq, id);
}

}  // namespace trov::api

namespace trov::pages {

// Takes the revision as a number, so nothing is parsed here, but the Read role is still checked,
// as in the API form.
db::ApiResult<api::AttestationText> revision_attestation_text(sql::Conn& conn, const db::Caller& caller,
                                                              std::string_view project, uint64_t seq, int64_t id) {
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return refs::get_revision_attestation(conn, access.project_id, seq, id);
}

}  // namespace trov::pages

namespace trov::api {


http::Response list_refs_route(RouteRequest& q) {
  auto in = extract(q, std::array<std::string_view, 1>{"project"});
  if (!in) return std::move(in).error();
  return answer(run(q, [&](sql::Conn& c) { return list_refs(c, in->caller, in->path[0]); }));
}

// The order of the names given to extract fixes the indexes: path[0] is the project and path[1]
// the ref's name. The body is decoded before set_ref checks the ability, so a malformed body is
// refused first.
http::Response set_ref_route(RouteRequest& q) {
  auto in = extract(q, std::array<std::string_view, 2>{"project", "name"});
  if (!in) return std::move(in).error();
  auto body = json_body_of<SetRef>(q);
  if (!body) return std::move(body).error();
  return answer(run(q, [&](sql::Conn& c) { return set_ref(c, in->caller, in->path[0], in->path[1], *body); }));
}

http::Response delete_ref_route(RouteRequest& q) {
  auto in = extract(q, std::array<std::string_view, 2>{"project", "name"});
  if (!in) return std::move(in).error();
  return answer(run(q, [&](sql::Conn& c) { return delete_ref(c, in->caller, in->path[0], in->path[1]); }));
}

http::Response changeset_check(RouteRequest& q) {
  auto in = extract(q, std::array<std::string_view, 2>{"project", "id"});
  if (!in) return std::move(in).error();
  auto query = query_of<CheckQuery>(q);
  if (!query) return std::move(query).error();
  return answer(run(q, [&](sql::Conn& c) { return check_changeset(c, in->caller, in->path[0], in->path[1], *query); }));
}

http::Response list_revision_attestations(RouteRequest& q) {
  auto in = extract(q, std::array<std::string_view, 2>{"project", "seq"});
  if (!in) return std::move(in).error();
  return answer(run(q, [&](sql::Conn& c) { return revision_checks(c, in->caller, in->path[0], in->path[1]); }));
}

// The seq part of the path stays text until attest_revision parses it, which is why "tip" works in
// the address. The sign-in check is also made there, after the body has been decoded.
http::Response add_revision_attestation(RouteRequest& q) {
  auto in = extract(q, std::array<std::string_view, 2>{"project", "seq"});
  if (!in) return std::move(in).error();
  auto body = json_body_of<AddRevisionAttestation>(q);
  if (!body) return std::move(body).error();
  return answer(
      run(q, [&](sql::Conn& c) { return attest_revision(c, in->caller, in->path[0], in->path[1], *body); }));
}

http::Response get_revision_attestation(RouteRequest& q) {
  auto in = extract(q, std::array<std::string_view, 2>{"project", "seq"});
  if (!in) return std::move(in).error();
  // The attestation number is read apart from the other path values because it must be an integer
  // while extract yields text. A missing value is passed on as empty text rather than read through
  // a null pointer.
  const std::string* raw = q.param("n");
  std::vector<dec::PathParam> params = {{"n", raw ? std::string_view(*raw) : std::string_view()}};
  auto id = dec::path_i64(params, 0);
  if (!id) return dec::rejection_response(id.error());
  return answer(run(
      q, [&](sql::Conn& c) { return revision_attestation_text(c, in->caller, in->path[0], in->path[1], *id); }));
}

}  // namespace trov::api
