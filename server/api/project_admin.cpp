#include "server/api/project_admin.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/admin_bodies.h"
#include "api/project.h"
#include "api/rules.h"
#include "core/json_record.h"
#include "server/api/route_frame.h"
#include "server/http/decode_request.h"
#include "server/ops/project_ops.h"

namespace trov::api {

namespace {

namespace dec = server::http;

// What every route of the frame extracts: the caller, the project of the
// path and, for the routes that have one, the second path piece.
struct Target {
  db::Caller caller;
  std::string project;
  std::string name;
};

// The caller, then the path pieces, percent-decoded; or the answer refusing
// one of them.
std::expected<Target, http::Response> target_of(RouteRequest& q, bool with_name) {
  auto caller = caller_of(q);
  if (!caller) return std::unexpected(std::move(caller).error());
  Target t{std::move(*caller), {}, {}};
  for (std::string_view key : {std::string_view("project"), std::string_view("name")}) {
    if (key == "name" && !with_name) break;
    const std::string* raw = q.param(key);
    auto text = dec::path_text({key, raw ? std::string_view(*raw) : std::string_view()});
    if (!text) return std::unexpected(dec::rejection_response(text.error()));
    (key == "project" ? t.project : t.name) = std::move(*text);
  }
  return t;
}

// A route without a body: op(conn, target) runs on the blocking pool.
template <class Op>
http::Response without_body(RouteRequest& q, bool with_name, Op op) {
  auto t = target_of(q, with_name);
  if (!t) return std::move(t).error();
  return answer(run(q, [&](sql::Conn& c) { return op(c, *t); }));
}

// A route with a JSON body of type Body: op(conn, target, body).
template <class Body, class Op>
http::Response with_body(RouteRequest& q, bool with_name, Op op) {
  auto t = target_of(q, with_name);
  if (!t) return std::move(t).error();
  std::string held;
  dec::RequestView view = dec::request_view(q.request, kDefaultBodyLimit, held);
  auto body = dec::json_body<Body>(view);
  if (!body) return dec::rejection_response(body.error());
  return answer(run(q, [&](sql::Conn& c) { return op(c, *t, *body); }));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

http::Response update_project(RouteRequest& q) {
  return with_body<UpdateProject>(q, false, [](sql::Conn& c, const Target& t, const UpdateProject& b) {
    return project_ops::set_description(c, t.caller, t.project, view_of(b.description));
  });
}

http::Response read_members(RouteRequest& q) {
  return without_body(q, false,
                      [](sql::Conn& c, const Target& t) { return project_ops::list_members(c, t.caller, t.project); });
}

// The change is committed before the list is read, in an operation of its
// own: a list that then fails answers its failure, and the change stays.
http::Response change_member(RouteRequest& q) {
  auto t = target_of(q, false);
  if (!t) return std::move(t).error();
  std::string held;
  dec::RequestView view = dec::request_view(q.request, kDefaultBodyLimit, held);
  auto body = dec::json_body<SetMember>(view);
  if (!body) return dec::rejection_response(body.error());
  auto changed = run(q, [&](sql::Conn& c) {
    return project_ops::set_member(c, t->caller, t->project, body->user, view_of(body->role));
  });
  if (!changed) return into_response(changed.error());
  return answer(run(q, [&](sql::Conn& c) { return project_ops::list_members(c, t->caller, t->project); }));
}

http::Response replace_rules(RouteRequest& q) {
  return with_body<ProjectRules>(q, false, [](sql::Conn& c, const Target& t, const ProjectRules& rules) {
    return project_ops::set_rules(c, t.caller, t.project, rules);
  });
}

http::Response read_roles(RouteRequest& q) {
  return without_body(q, false,
                      [](sql::Conn& c, const Target& t) { return project_ops::list_roles(c, t.caller, t.project); });
}

http::Response put_role(RouteRequest& q) {
  return with_body<SetProjectRole>(q, true, [](sql::Conn& c, const Target& t, const SetProjectRole& b) {
    return project_ops::set_role(c, t.caller, t.project, t.name, b);
  });
}

http::Response remove_role(RouteRequest& q) {
  return without_body(q, true, [](sql::Conn& c, const Target& t) {
    return project_ops::delete_role(c, t.caller, t.project, t.name);
  });
}

http::Response read_namespaces(RouteRequest& q) {
  return without_body(q, false, [](sql::Conn& c, const Target& t) {
    return project_ops::list_namespaces(c, t.caller, t.project);
  });
}

http::Response put_namespace(RouteRequest& q) {
  return with_body<SetNamespace>(q, true, [](sql::Conn& c, const Target& t, const SetNamespace& b) {
    return project_ops::set_namespace(c, t.caller, t.project, t.name, b);
  });
}

http::Response remove_namespace(RouteRequest& q) {
  return without_body(q, true, [](sql::Conn& c, const Target& t) {
    return project_ops::delete_namespace(c, t.caller, t.project, t.name);
  });
}

http::Response read_views(RouteRequest& q) {
  return without_body(q, false,
                      [](sql::Conn& c, const Target& t) { return project_ops::list_views(c, t.caller, t.project); });
}

// The view's name is the path's; the body's `name` is read but not used.
http::Response put_view(RouteRequest& q) {
  return with_body<ViewInfo>(q, true, [](sql::Conn& c, const Target& t, const ViewInfo& b) {
    return project_ops::set_view(c, t.caller, t.project, t.name, b.paths);
  });
}

http::Response remove_view(RouteRequest& q) {
  return without_body(q, true, [](sql::Conn& c, const Target& t) {
    return project_ops::delete_view(c, t.caller, t.project, t.name);
  });
}

// Answers the move now recorded, or null when it was cleared.
http::Response put_project_move(RouteRequest& q) {
  return with_body<MoveRequest>(q, false, [](sql::Conn& c, const Target& t, const MoveRequest& b) {
    return project_ops::move_project(c, t.caller, t.project, b);
  });
}

}  // namespace trov::api
