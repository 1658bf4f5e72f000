/*
 * Accepts a new changeset version and lands changesets, translating between the JSON records of
 * the API and the types of the land operations. Both handlers ask to run on the mainline rather
 * than through the plain run used for reads. An error inside an operation leaves its lambda early,
 * so results are converted only after success.
 */
#include "server/api/landing.h"

#include "api/bodies.h"
#include "api/changeset_records.h"
#include "api/land.h"
#include "core/json_record.h"
#include "server/api/changeset_info.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/http/auth.h"
#include "server/http/blocking.h"
#include "server/http/decode_request.h"
#include "server/land/land.h"
#include "server/land/submit.h"

namespace trov::api {

namespace {

// Copies the body field by field; a later entry in versions for the same id would replace an
// earlier one.
ops::LandRequest land_request_of(const LandRequest& body) {
  ops::LandRequest req;
  req.changesets = body.changesets;
  req.topic = body.topic;
  for (const auto& [id, version] : body.versions) req.versions[id] = version;
  return req;
}

// The sequence and task numbers are cast to the unsigned types of the API record, and the last
// field of each landed entry is left empty.
LandResult land_result_of(const ops::LandResult& r) {
  LandResult out;
  out.seq = uint64_t(r.seq);
  out.tree = r.tree;
  for (const auto& l : r.landed) out.landed.push_back({l.id, l.title, l.owner, std::nullopt});
  out.files_changed = r.files_changed;
  out.rebased = r.rebased;
  out.newly_conflicted = r.newly_conflicted;
  for (const auto& t : r.tasks_completed) out.tasks_completed.push_back({uint64_t(t.number), t.title});
  return out;
}

}  // namespace

http::Response put_changeset(RouteRequest& q) {
  auto p = extract(q, kChangesetPath);
  if (!p) return std::move(p.error());
  auto body = json_body_of<SubmitChangeset>(q);
  if (!body) return std::move(body.error());
  // Submitting needs the whole uuid, so a short id is refused with a bad request. This comes after
  // the body is decoded, so a body error is answered first.
  auto id = Uuid::parse(p->path[1]);
  if (!id) return into_response(bad_request("submit needs a full changeset uuid"));
  auto r = run_on_mainline(q, [&](sql::Conn& c) -> db::ApiResult<SubmitResult> {
    auto done = TROV_TRY(ops::submit_request(c, p->caller, p->path[0], *id, *body));
    return SubmitResult{changeset_info_from_row(done.changeset), {}};
  });
  return answer(r);
}

http::Response land(RouteRequest& q) {
  return body_route<LandRequest>(q, kProjectPath,
                                 [](sql::Conn& c, const db::Caller& who, const ProjectPath& p,
                                    const LandRequest& body) -> db::ApiResult<LandResult> {
                                   auto done = TROV_TRY(ops::land_request(c, who, p[0], land_request_of(body)));
                                   return land_result_of(done);
                                 },
                                 Runs::OnMainline);
}

}  // namespace trov::api
