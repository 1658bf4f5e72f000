#include "server/http/route_inputs.h"

#include <map>
#include <string>
#include <utility>

#include "api/admin_bodies.h"
#include "api/bodies.h"
#include "api/changeset.h"
#include "api/identity_bodies.h"
#include "api/import_bodies.h"
#include "api/land.h"
#include "api/mainline.h"
#include "api/project.h"
#include "api/queries.h"
#include "api/rules.h"
#include "api/task_bodies.h"
#include "api/topic.h"
#include "server/http/decode_request.h"
#include "server/http/router.h"

namespace trov::api {

namespace {

namespace dec = server::http;
using Decoder = std::optional<http::Response> (*)(RouteRequest&);

template <class T>
std::optional<http::Response> body(RouteRequest& q) {
  std::string held;
  dec::RequestView view = dec::request_view(q.request, kDefaultBodyLimit, held);
  auto v = dec::json_body<T>(view);
  if (!v) return dec::rejection_response(v.error());
  return std::nullopt;
}

template <class T>
std::optional<http::Response> query(RouteRequest& q) {
  dec::RequestView view;
  view.query = q.request.query;
  auto v = dec::query_params<T>(view);
  if (!v) return dec::rejection_response(v.error());
  return std::nullopt;
}

const std::string P = "/api/v1/projects/{project}";

const std::map<std::pair<std::string, std::string>, Decoder>& decoders() {
  static const std::map<std::pair<std::string, std::string>, Decoder> table = {
      // changesets, topics and landing
      {{"PUT", P + "/changesets/{id}"}, body<SubmitChangeset>},
      {{"PATCH", P + "/changesets/{id}"}, body<UpdateChangeset>},
      {{"POST", P + "/changesets/{id}/attestations"}, body<AddAttestation>},
      {{"POST", P + "/changesets/{id}/queue"}, body<QueueRequest>},
      {{"POST", P + "/revisions/{seq}/attestations"}, body<AddRevisionAttestation>},
      {{"POST", P + "/topics"}, body<NewTopic>},
      {{"PUT", P + "/topics/{topic}"}, body<SetTopic>},
      {{"POST", P + "/topics/{topic}/attestations"}, body<AddTopicAttestation>},
      {{"POST", P + "/land"}, body<LandRequest>},
      {{"POST", P + "/reset"}, body<ResetRequest>},
      {{"POST", P + "/unland"}, body<UnlandRequest>},
      // project administration
      {{"POST", "/api/v1/projects"}, body<CreateProject>},
      {{"PUT", P}, body<UpdateProject>},
      {{"POST", P + "/members"}, body<SetMember>},
      {{"PUT", P + "/roles/{name}"}, body<SetProjectRole>},
      {{"PUT", P + "/namespaces/{name}"}, body<SetNamespace>},
      {{"PUT", P + "/rules"}, body<ProjectRules>},
      {{"PUT", P + "/move"}, body<MoveRequest>},
      {{"PUT", P + "/views/{name}"}, body<ViewInfo>},
      {{"PUT", P + "/refs/{name}"}, body<SetRef>},
      {{"POST", P + "/webhooks"}, body<AddWebhook>},
      // identity and sign-in
      {{"POST", "/api/v1/admin/users"}, body<CreateUser>},
      {{"POST", "/api/v1/tokens"}, body<CreateToken>},
      {{"POST", "/api/v1/personas"}, body<CreatePersona>},
      {{"POST", "/api/v1/keys"}, body<AddKey>},
      {{"POST", "/api/v1/auth/oidc"}, body<OidcLogin>},
      {{"PUT", "/api/v1/user/avatar"}, body<SetAvatar>},
      {{"PUT", "/api/v1/admin/oidc"}, body<AuthConfig>},
      {{"POST", "/api/v1/auth/device"}, body<DeviceLoginStart>},
      {{"POST", "/api/v1/auth/device/poll"}, body<DevicePoll>},
      {{"POST", "/api/v1/admin/users/{name}/disable"}, body<DisableUser>},
      {{"POST", "/api/v1/admin/users/{name}/impersonate"}, body<ImpersonateRequest>},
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
      {{"POST", P + "/objects/missing"}, body<HashList>},
      {{"POST", P + "/objects/fetch"}, body<HashList>},
      {{"POST", P + "/encoding/map"}, body<EncodingMapRequest>},
      // query strings
      {{"POST", "/api/v1/images"}, query<UploadQuery>},
      {{"GET", "/api/v1/images"}, query<ImagesQuery>},
      {{"POST", "/api/v1/import"}, query<ImportQuery>},
      {{"GET", P + "/tree"}, query<TreeQuery>},
      {{"GET", P + "/diff"}, query<DiffQuery>},
      {{"GET", P + "/log"}, query<LogQuery>},
      {{"GET", P + "/blame"}, query<BlameQuery>},
      {{"PUT", P + "/import/git/bundle/{id}"}, query<PartQuery>},
      {{"GET", P + "/changesets"}, query<ListQuery>},
      {{"GET", P + "/changesets/{id}"}, query<ShowQuery>},
      {{"GET", P + "/changesets/{id}/interdiff"}, query<InterdiffQuery>},
      {{"GET", P + "/changesets/{id}/check"}, query<CheckQuery>},
      {{"GET", P + "/events"}, query<EventsQuery>},
      {{"GET", P + "/events/stream"}, query<EventsQuery>},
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
