// The server's route table, in the order of registration.

#include "api/server_root.h"
#include "core/json_record.h"
#include "server/api/identity.h"
#include "server/api/oidc_routes.h"
#include "server/api/users.h"
#include "server/api/pictures.h"
#include "server/api/projects.h"
#include "server/api/changesets.h"
#include "server/api/project_admin.h"
#include "server/api/project_transfer.h"
#include "server/api/landing.h"
#include "server/api/mainline.h"
#include "server/api/mainline_moves.h"
#include "server/api/topics.h"
#include "server/api/mainline_refs.h"
#include "server/api/objects.h"
#include "server/api/event_routes.h"
#include "server/http/route_inputs.h"
#include "server/http/metrics.h"
#include "server/http/router.h"

namespace trov::api {

namespace {

// One path with its methods. The order of the methods is kept up to the `allow` header: {"GET",
// "PUT", "POST"} is answered as "GET,HEAD,PUT,POST".
struct Row {
  const char* path;
  // An initializer_list does not own its elements. Here the braces initialise the member directly
  // inside a static table, which keeps the backing array alive as long as the table. Copying a Row
  // copies only the reference to that array, so rows should stay in such tables and not be
  // assembled at run time.
  std::initializer_list<const char*> methods;
};

// Routes of the JSON API and of git smart HTTP.
const Row kApiRoutes[] = {
    {"/api/v1", {"GET"}},
    {"/api/v1/whoami", {"GET"}},
    {"/api/v1/auth/config", {"GET"}},
    {"/api/v1/auth/oidc", {"POST"}},
    {"/api/v1/admin/oidc", {"GET", "PUT"}},
    {"/api/v1/admin/users/{name}/disable", {"POST"}},
    {"/api/v1/tokens", {"GET", "POST"}},
    {"/api/v1/tokens/{id}", {"DELETE"}},
    {"/api/v1/projects/{project}/namespaces", {"GET"}},
    {"/api/v1/projects/{project}/namespaces/{name}", {"PUT", "DELETE"}},
    {"/api/v1/admin/users", {"GET", "POST"}},
    {"/api/v1/admin/users/{name}/tokens", {"POST"}},
    {"/api/v1/admin/users/{name}/impersonate", {"POST"}},
    {"/api/v1/user/avatar", {"GET", "PUT", "POST"}},
    {"/api/v1/images", {"GET", "POST"}},
    {"/api/v1/personas", {"GET", "POST"}},
    {"/api/v1/projects", {"GET", "POST"}},
    {"/api/v1/projects/{project}", {"GET", "PUT"}},
    {"/api/v1/projects/{project}/members", {"GET", "POST"}},
    {"/api/v1/projects/{project}/rules", {"PUT"}},
    {"/api/v1/projects/{project}/tip", {"GET"}},
    {"/api/v1/projects/{project}/tree", {"GET"}},
    {"/api/v1/projects/{project}/diff", {"GET"}},
    {"/api/v1/projects/{project}/log", {"GET"}},
    {"/api/v1/projects/{project}/import/git", {"GET", "POST"}},
    {"/api/v1/projects/{project}/import/git/shallow", {"POST"}},
    {"/api/v1/projects/{project}/import/git/bundle", {"POST"}},
    {"/api/v1/projects/{project}/import/git/bundle/{id}", {"GET", "PUT"}},
    {"/api/v1/projects/{project}/import/subtree", {"POST"}},
    {"/git/{repo}/info/refs", {"GET"}},
    {"/git/{repo}/git-upload-pack", {"POST"}},
    {"/api/v1/projects/{project}/blame", {"GET"}},
    {"/api/v1/projects/{project}/objects/missing", {"POST"}},
    {"/api/v1/projects/{project}/objects/fetch", {"POST"}},
    {"/api/v1/projects/{project}/objects", {"POST"}},
    {"/api/v1/projects/{project}/encoding/map", {"POST"}},
    {"/api/v1/projects/{project}/changesets", {"GET"}},
    {"/api/v1/projects/{project}/changesets/{id}", {"GET", "PUT", "PATCH"}},
    {"/api/v1/projects/{project}/changesets/{id}/versions", {"GET"}},
    {"/api/v1/projects/{project}/changesets/{id}/projections", {"GET"}},
    {"/api/v1/projects/{project}/changesets/{id}/interdiff", {"GET"}},
    {"/api/v1/projects/{project}/changesets/{id}/archive", {"POST"}},
    {"/api/v1/projects/{project}/changesets/{id}/attestations", {"POST"}},
    {"/api/v1/projects/{project}/changesets/{id}/attestations/{n}", {"GET"}},
    {"/api/v1/projects/{project}/changesets/{id}/check", {"GET"}},
    {"/api/v1/projects/{project}/topics", {"GET", "POST"}},
    {"/api/v1/projects/{project}/topics/{topic}", {"GET", "PUT"}},
    {"/api/v1/projects/{project}/topics/{topic}/attestations", {"POST"}},
    {"/api/v1/projects/{project}/land", {"POST"}},
    {"/api/v1/projects/{project}/reset", {"POST"}},
    {"/api/v1/projects/{project}/unland", {"POST"}},
    {"/api/v1/projects/{project}/roles", {"GET"}},
    {"/api/v1/projects/{project}/roles/{name}", {"PUT", "DELETE"}},
    {"/api/v1/projects/{project}/export", {"GET"}},
    {"/api/v1/projects/{project}/move", {"PUT"}},
    {"/api/v1/import", {"POST"}},
    {"/api/v1/projects/{project}/tasks", {"GET", "POST"}},
    {"/api/v1/projects/{project}/tasks/claim", {"POST"}},
    {"/api/v1/projects/{project}/tasks/tags", {"GET"}},
    {"/api/v1/projects/{project}/tasks/{number}", {"GET", "PATCH", "DELETE"}},
    {"/api/v1/projects/{project}/tasks/{number}/changesets/{changeset}", {"PUT", "DELETE"}},
    {"/api/v1/projects/{project}/changesets/{id}/tasks", {"GET"}},
    {"/api/v1/projects/{project}/changesets/{id}/ready", {"GET"}},
    {"/api/v1/projects/{project}/changesets/{id}/queue", {"POST"}},
    {"/api/v1/projects/{project}/events", {"GET"}},
    {"/api/v1/projects/{project}/events/stream", {"GET"}},
    {"/api/v1/projects/{project}/webhooks", {"GET", "POST"}},
    {"/api/v1/projects/{project}/webhooks/{id}", {"DELETE"}},
    {"/api/v1/keys", {"GET", "POST"}},
    {"/api/v1/keys/{id}", {"DELETE"}},
    {"/api/v1/projects/{project}/refs", {"GET"}},
    {"/api/v1/projects/{project}/refs/{name}", {"PUT", "DELETE"}},
    {"/api/v1/projects/{project}/revisions/{seq}/attestations", {"GET", "POST"}},
    {"/api/v1/projects/{project}/revisions/{seq}/attestations/{n}", {"GET"}},
    {"/api/v1/projects/{project}/views", {"GET"}},
    {"/api/v1/projects/{project}/views/{name}", {"PUT", "DELETE"}},
};

// The command line's device sign-in, which the web router carries.
const Row kWebRoutes[] = {
    {"/api/v1/auth/device", {"POST"}},
    {"/api/v1/auth/device/poll", {"POST"}},
};

// A body limit that replaces the default for one path. It belongs to the route and not to a
// method, so PUT and POST on the avatar path share one value. A path without an entry keeps the
// variant's empty state, which body_limit turns into kDefaultBodyLimit.
struct Limit {
  const char* path;
  // Byte counts are written as uint64_t{...} because the variant's converting constructor refuses
  // a narrowing int. NoLimit{} selects the alternative that body_limit reports as nullopt.
  BodyLimit limit;
};

// An entry can go either way from the default: those for the avatar, the images and bundle/{id}
// lie below it, while the one for objects, 1073741824 bytes, is four times as high. The three
// entries of 268435456 equal kDefaultBodyLimit today and would keep their value if that constant
// changed. Each path must be spelled as in kApiRoutes, since set_limit finds its route by the
// pattern.
const Limit kLimits[] = {
    {"/api/v1/user/avatar", uint64_t{5246976}},
    {"/api/v1/images", uint64_t{10489856}},
    {"/api/v1/projects/{project}/import/git", uint64_t{268435456}},
    {"/api/v1/projects/{project}/import/git/shallow", uint64_t{268435456}},
    {"/api/v1/projects/{project}/import/git/bundle/{id}", uint64_t{16778240}},
    {"/api/v1/projects/{project}/import/subtree", uint64_t{268435456}},
    {"/api/v1/projects/{project}/objects", uint64_t{1073741824}},
    {"/api/v1/import", NoLimit{}},
};

// The routes whose handlers are built, by method and path.
struct Built {
  // Compared as text with the methods in kApiRoutes, so it has to be in upper case as they are.
  const char* method;
  const char* path;
  // A plain function pointer, so only free functions and lambdas without captures fit. handler_for
  // converts it to a RouteHandler on return.
  http::Response (*handler)(RouteRequest&);
};

// Needs no credentials and touches no database.
http::Response server_root(RouteRequest&) {
  // The parameter is there to fit Built::handler and has no name because nothing in the request
  // affects the answer.
  return http::text_response(200, json::to_json(server_info()), "application/json");
}

// A route whose handler is still to come: its inputs are decoded first, as
// they will be for the handler.
RouteHandler not_built_yet(std::string method, std::string pattern) {
  // Both strings are captured by copy, because the router keeps the handler long after this call
  // returns. The captured method is the registered one: a HEAD request that falls back to GET is
  // decoded as GET, while the 501 text names the method of the request itself.
  return [method, pattern](RouteRequest& q) {
    // *refused is an lvalue, so without std::move the response would be copied out of the
    // optional.
    if (auto refused = decode_route_inputs(method, pattern, q)) return std::move(*refused);
    // Reached when the inputs decoded and also when the decoder table has no entry for the route,
    // as for GET on /api/v1/projects/{project}/import/git.
    return not_built(q, pattern);
  };
}

// The order of these entries does not affect routing, since registration follows kApiRoutes. An
// entry takes effect only if kApiRoutes lists the same path and method, because handler_for is
// asked about those pairs alone. Adding one also takes its route away from not_built_yet:
// decode_route_inputs no longer runs for it, and the new handler has to decode its inputs itself.
const Built kBuilt[] = {
    {"GET", "/api/v1", server_root},
    {"GET", "/api/v1/whoami", whoami},
    {"GET", "/api/v1/auth/config", auth_config},
    {"GET", "/api/v1/tokens", list_tokens},
    {"POST", "/api/v1/tokens", create_token},
    {"DELETE", "/api/v1/tokens/{id}", revoke_token},
    {"GET", "/api/v1/projects", list_projects},
    {"POST", "/api/v1/projects", create_project},
    {"GET", "/api/v1/projects/{project}", read_project},
    {"PUT", "/api/v1/projects/{project}/changesets/{id}", put_changeset},
    {"POST", "/api/v1/projects/{project}/land", land},
    // changesets: listing, reading, update, archive and attestations
    {"GET", "/api/v1/projects/{project}/changesets", list_changesets},
    {"GET", "/api/v1/projects/{project}/changesets/{id}", get_changeset},
    {"PATCH", "/api/v1/projects/{project}/changesets/{id}", patch_changeset},
    {"GET", "/api/v1/projects/{project}/changesets/{id}/versions", changeset_versions},
    {"GET", "/api/v1/projects/{project}/changesets/{id}/projections", changeset_projections},
    {"GET", "/api/v1/projects/{project}/changesets/{id}/interdiff", changeset_interdiff},
    {"POST", "/api/v1/projects/{project}/changesets/{id}/archive", archive_changeset},
    {"POST", "/api/v1/projects/{project}/changesets/{id}/attestations", add_changeset_attestation},
    {"GET", "/api/v1/projects/{project}/changesets/{id}/attestations/{n}", get_changeset_attestation},
    // Topics, readiness and the land queue, resets and undone lands.
    {"GET", "/api/v1/projects/{project}/topics", list_topics},
    {"POST", "/api/v1/projects/{project}/topics", create_topic},
    {"GET", "/api/v1/projects/{project}/topics/{topic}", get_topic},
    {"PUT", "/api/v1/projects/{project}/topics/{topic}", put_topic},
    {"POST", "/api/v1/projects/{project}/topics/{topic}/attestations", add_topic_attestation},
    {"GET", "/api/v1/projects/{project}/changesets/{id}/ready", changeset_ready},
    {"POST", "/api/v1/projects/{project}/changesets/{id}/queue", queue_changeset},
    {"POST", "/api/v1/projects/{project}/reset", reset},
    {"POST", "/api/v1/projects/{project}/unland", unland},
    // signing keys, refs and signed tags, revision attestations
    {"GET", "/api/v1/keys", list_keys},
    {"POST", "/api/v1/keys", add_key},
    {"DELETE", "/api/v1/keys/{id}", revoke_key},
    {"GET", "/api/v1/projects/{project}/refs", list_refs_route},
    {"PUT", "/api/v1/projects/{project}/refs/{name}", set_ref_route},
    {"DELETE", "/api/v1/projects/{project}/refs/{name}", delete_ref_route},
    {"GET", "/api/v1/projects/{project}/changesets/{id}/check", changeset_check},
    {"GET", "/api/v1/projects/{project}/revisions/{seq}/attestations", list_revision_attestations},
    {"POST", "/api/v1/projects/{project}/revisions/{seq}/attestations", add_revision_attestation},
    {"GET", "/api/v1/projects/{project}/revisions/{seq}/attestations/{n}", get_revision_attestation},
    // project administration
    {"PUT", "/api/v1/projects/{project}", update_project},
    {"GET", "/api/v1/projects/{project}/members", read_members},
    {"POST", "/api/v1/projects/{project}/members", change_member},
    {"PUT", "/api/v1/projects/{project}/rules", replace_rules},
    {"GET", "/api/v1/projects/{project}/roles", read_roles},
    {"PUT", "/api/v1/projects/{project}/roles/{name}", put_role},
    {"DELETE", "/api/v1/projects/{project}/roles/{name}", remove_role},
    {"GET", "/api/v1/projects/{project}/namespaces", read_namespaces},
    {"PUT", "/api/v1/projects/{project}/namespaces/{name}", put_namespace},
    {"DELETE", "/api/v1/projects/{project}/namespaces/{name}", remove_namespace},
    {"GET", "/api/v1/projects/{project}/views", read_views},
    {"PUT", "/api/v1/projects/{project}/views/{name}", put_view},
    {"DELETE", "/api/v1/projects/{project}/views/{name}", remove_view},
    {"PUT", "/api/v1/projects/{project}/move", put_project_move},
    // Content reads of the mainline.
    {"GET", "/api/v1/projects/{project}/tip", get_tip},
    {"GET", "/api/v1/projects/{project}/tree", get_tree},
    {"GET", "/api/v1/projects/{project}/diff", get_diff},
    {"GET", "/api/v1/projects/{project}/log", get_log},
    {"GET", "/api/v1/projects/{project}/blame", get_blame},
    // Object transfer and the encoding map.
    {"POST", "/api/v1/projects/{project}/objects/missing", objects_missing},
    {"POST", "/api/v1/projects/{project}/objects/fetch", objects_fetch},
    {"POST", "/api/v1/projects/{project}/objects", objects_upload},
    {"POST", "/api/v1/projects/{project}/encoding/map", encoding_map},
    // project export and import
    {"GET", "/api/v1/projects/{project}/export", get_export},
    {"POST", "/api/v1/import", post_import},
    // project events, the live event stream and webhooks
    {"GET", "/api/v1/projects/{project}/events", list_events},
    {"GET", "/api/v1/projects/{project}/events/stream", event_stream},
    {"GET", "/api/v1/projects/{project}/webhooks", read_webhooks},
    {"POST", "/api/v1/projects/{project}/webhooks", post_webhook},
    {"DELETE", "/api/v1/projects/{project}/webhooks/{id}", remove_webhook},
    // OIDC settings and the ID-token sign-in
    {"GET", "/api/v1/admin/oidc", admin_oidc},
    {"PUT", "/api/v1/admin/oidc", set_admin_oidc},
    {"POST", "/api/v1/auth/oidc", oidc_login},
    // personas, administration of users, issued tokens and impersonation
    {"GET", "/api/v1/personas", list_personas},
    {"POST", "/api/v1/personas", create_persona},
    {"GET", "/api/v1/admin/users", admin_list_users},
    {"POST", "/api/v1/admin/users", admin_create_user},
    {"POST", "/api/v1/admin/users/{name}/disable", admin_disable_user},
    {"POST", "/api/v1/admin/users/{name}/tokens", admin_issue_token},
    {"POST", "/api/v1/admin/users/{name}/impersonate", admin_impersonate},
    // uploaded images and the user's avatar
    {"POST", "/api/v1/images", upload_image},
    {"GET", "/api/v1/images", list_images},
    {"GET", "/api/v1/user/avatar", get_avatar},
    {"PUT", "/api/v1/user/avatar", set_avatar},
    {"POST", "/api/v1/user/avatar", upload_avatar},
};

// Chooses the handler of one method and pattern while the table is being built. The linear scan
// runs once per registered method and not per request, so its cost does not reach callers. The
// first matching entry wins.
RouteHandler handler_for(const std::string& method, const std::string& pattern) {
  // method and pattern are std::string, which makes == compare the text; with const char* on both
  // sides it would compare addresses.
  for (const Built& b : kBuilt)
    if (method == b.method && pattern == b.path) return b.handler;
  // A missing or misspelt kBuilt entry raises no error at start-up; it ends here as a 501 route.
  // PATCH on /api/v1/projects/{project}/tasks/{number}, for example, has no entry, so its body is
  // decoded as TaskChange and a request that passes goes on to not_built.
  return not_built_yet(method, pattern);
}

}  // namespace

// Registers in four steps: the API rows, their limits, the web rows, and three endpoints outside
// /api/v1. No step needs a backend, because handlers receive it with each request through
// RouteRequest.
Router build_router() {
  Router r;
  // Each method of a row is a separate add under the same pattern. The first creates the Route and
  // the later ones append to it, so a row with three methods adds one to route_count and three to
  // handler_count.
  for (const Row& row : kApiRoutes)
    for (const char* m : row.methods) {
      // The string only has to last for this turn of the loop: the router and not_built_yet copy
      // what they keep.
      std::string pattern = row.path;
      r.add(pattern, m, handler_for(m, pattern));
    }
  // Has to follow the loop above. set_limit creates the route when the pattern is unknown, so a
  // misspelt path would not fail: it would leave a route that matches but has no methods, and the
  // intended route would stay at the default limit.
  for (const Limit& l : kLimits) r.set_limit(l.path, l.limit);
  // These rows do not go through handler_for, so a kBuilt entry for one of them has no effect
  // unless this loop is changed as well.
  for (const Row& row : kWebRoutes)
    for (const char* m : row.methods) {
      std::string pattern = row.path;
      // The last argument marks the route as part of the web interface. Each add overwrites that
      // flag for the whole route, so all methods of one path must pass the same value.
      r.add(pattern, m, not_built_yet(m, pattern), true);
    }
  // Uses neither the request nor the backend. This endpoint and the next two are wrapped in
  // lambdas because the hosting functions do not take a RouteRequest, and they are added directly,
  // without a kBuilt entry.
  r.add("/healthz", "GET", [](RouteRequest&) { return hosting::healthz(); });
  r.add("/readyz", "GET", [](RouteRequest& q) { return hosting::readyz(q.backend); });
  // Of these three endpoints, only this one is also given the request headers.
  r.add("/metrics", "GET", [](RouteRequest& q) { return hosting::metrics_text(q.backend, q.request.headers); });
  // Returning by value keeps the tree intact even if the router is moved: nodes and routes are on
  // the heap, so the route pointers inside the nodes still hold.
  return r;
}

}  // namespace trov::api
