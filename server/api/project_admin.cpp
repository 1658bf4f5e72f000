/*
 * Connects the administration routes of a project to the operations in project_ops. Most handlers
 * differ only in the path they name, in whether they decode a body and in the operation their
 * lambda calls; path_route and body_route do the shared work around it. In the lambdas p[0] is the
 * project and, on the two-piece routes, p[1] is the role, namespace or view. change_member runs
 * two operations in a row, so it goes through the same steps by hand.
 */
#include "server/api/project_admin.h"

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/admin_bodies.h"
#include "api/project.h"
#include "api/rules.h"
#include "core/json_record.h"
#include "server/api/route_frame.h"
#include "server/ops/project_ops.h"

namespace trov::api {

namespace {

// The path of the routes with a second piece after the project.
inline constexpr std::array<std::string_view, 2> kNamedPath = {"project", "name"};
using NamedPath = std::array<std::string, 2>;

// Keeps an absent value apart from an empty string: none stays none, while "" becomes an empty
// view. The view borrows the string, so the decoded body must outlive the operation that receives
// it, as it does in both callers.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

http::Response update_project(RouteRequest& q) {
  return body_route<UpdateProject>(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p,
                                                        const UpdateProject& b) {
    // A body without a description reaches the operation as none, not as empty text, so the two
    // cases stay distinguishable there.
    return project_ops::set_description(c, who, p[0], view_of(b.description));
  });
}

http::Response read_members(RouteRequest& q) {
  return path_route(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p) {
    return project_ops::list_members(c, who, p[0]);
  });
}

// The change is committed before the list is read, in an operation of its
// own: a list that then fails answers its failure, and the change stays.
http::Response change_member(RouteRequest& q) {
  auto in = extract(q, kProjectPath);
  if (!in) return std::move(in).error();
  auto body = json_body_of<SetMember>(q);
  if (!body) return std::move(body).error();
  auto changed = run(q, [&](sql::Conn& c) {
    return project_ops::set_member(c, in->caller, in->path[0], body->user, view_of(body->role));
  });
  // A refused change ends here, before the member list is read.
  if (!changed) return into_response(changed.error());
  // Being a separate operation, this read may also show changes that others commit in between.
  return answer(run(q, [&](sql::Conn& c) { return project_ops::list_members(c, in->caller, in->path[0]); }));
}

http::Response replace_rules(RouteRequest& q) {
  return body_route<ProjectRules>(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p,
                                                       const ProjectRules& rules) {
    return project_ops::set_rules(c, who, p[0], rules);
  });
}

http::Response read_roles(RouteRequest& q) {
  return path_route(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p) {
    return project_ops::list_roles(c, who, p[0]);
  });
}

http::Response put_role(RouteRequest& q) {
  // The order of kNamedPath fixes the indexes: for project core and role dev, p[0] is core and
  // p[1] is dev. Both are plain strings, so swapping the entries would still compile and would
  // swap the arguments in every route that uses them.
  return body_route<SetProjectRole>(q, kNamedPath, [](sql::Conn& c, const db::Caller& who, const NamedPath& p,
                                                       const SetProjectRole& b) {
    return project_ops::set_role(c, who, p[0], p[1], b);
  });
}

http::Response remove_role(RouteRequest& q) {
  return path_route(q, kNamedPath, [](sql::Conn& c, const db::Caller& who, const NamedPath& p) {
    // A removal decodes no body; both names come from the path.
    return project_ops::delete_role(c, who, p[0], p[1]);
  });
}

http::Response read_namespaces(RouteRequest& q) {
  return path_route(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p) {
    return project_ops::list_namespaces(c, who, p[0]);
  });
}

http::Response put_namespace(RouteRequest& q) {
  return body_route<SetNamespace>(q, kNamedPath, [](sql::Conn& c, const db::Caller& who, const NamedPath& p,
                                                     const SetNamespace& b) {
    // The namespace written is the one named in the path, with the decoded body passed beside it.
    return project_ops::set_namespace(c, who, p[0], p[1], b);
  });
}

http::Response remove_namespace(RouteRequest& q) {
  return path_route(q, kNamedPath, [](sql::Conn& c, const db::Caller& who, const NamedPath& p) {
    return project_ops::delete_namespace(c, who, p[0], p[1]);
  });
}

http::Response read_views(RouteRequest& q) {
  return path_route(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p) {
    return project_ops::list_views(c, who, p[0]);
  });
}

// The view's name is the path's; the body's `name` is read but not used.
http::Response put_view(RouteRequest& q) {
  // Only paths is passed on, yet the body still has to decode as a whole ViewInfo before the
  // operation runs.
  return body_route<ViewInfo>(q, kNamedPath, [](sql::Conn& c, const db::Caller& who, const NamedPath& p,
                                                 const ViewInfo& b) { return project_ops::set_view(c, who, p[0], p[1], b.paths); });
}

http::Response remove_view(RouteRequest& q) {
  return path_route(q, kNamedPath, [](sql::Conn& c, const db::Caller& who, const NamedPath& p) {
    return project_ops::delete_view(c, who, p[0], p[1]);
  });
}

// Answers the move now recorded, or null when it was cleared.
http::Response put_project_move(RouteRequest& q) {
  return body_route<MoveRequest>(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p,
                                                      const MoveRequest& b) { return project_ops::move_project(c, who, p[0], b); });
}

}  // namespace trov::api
