/*
 * Carries out a server's project operations: it resolves the caller's access, does the read or
 * write, and returns API values or an ApiError. Writes that consist of several steps or go through
 * a service mostly run inside in_tx, so a failure undoes them together. Landing-engine and
 * transfer work goes through function objects held in one process-wide ProjectServices slot, which
 * has to be filled before operations that need them can succeed. A ProjectAccess is a snapshot
 * taken at lookup, so operations that return fresh project details after a change resolve access a
 * second time. The form variants turn text fields into the same typed values and then use the same
 * services.
 */
#include "server/ops/project_ops.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/names.h"
#include "core/path.h"
#include "core/quote.h"
#include "server/db/access.h"
#include "server/db/events.h"
#include "server/db/namespaces.h"
#include "server/db/projects.h"
#include "server/db/stored_rules.h"
#include "server/db/users.h"
#include "server/sql/internal_error.h"

namespace trov::project_ops {

namespace {

// Holds the one shared instance. Being a function-local static, it is built on first use, so it
// can be filled or read without depending on the order in which globals are initialised.
ProjectServices& services_slot() {
  static ProjectServices s;
  return s;
}

// Carries the status, error code and message over unchanged, so an internal SQL error and an I/O
// error reach the client in the same shape.
ApiError internal_of(const sql::InternalError& ie) {
  return ApiError(ie.status, ie.body.error, ie.body.message);
}
ApiError io_error(const std::error_code& ec) { return internal_of(sql::internal_error(ec)); }

// Reads and writes of transfer files go through 8 KiB buffers.
constexpr size_t TRANSFER_BUFFER = 8 * 1024;

ApiError internal_text(std::string text) { return ApiError(500, "internal", "internal error: " + std::move(text)); }

// A landing-engine or transfer service, or the internal error when the
// server was started without it.
template <class Fn>
ApiResult<const Fn*> service(const Fn& fn, std::string_view name) {
  // An empty function object means the service was never supplied, and calling it would throw. On
  // success the caller gets a pointer into the static slot, not a copy, so it stays valid as long
  // as the slot is not reassigned.
  if (!fn) return std::unexpected(internal_text(fmt::format("{} is not available on this server", name)));
  return &fn;
}

// Runs the writes of an operation in its own transaction (a savepoint inside
// the PostgreSQL attempt): committed when the body succeeds, rolled back
// when it fails or the commit does.
template <class F>
auto in_tx(sql::Conn& conn, F&& body) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  // The transaction object must be declared before the body runs, because leaving this function
  // without reaching commit is what rolls the writes back. R has to be a std::expected-like type,
  // since errors from begin and commit are built in place with std::unexpect.
  auto tx = conn.begin();
  if (!tx) return R(std::unexpect, db::internal(std::move(tx.error())));
  R r = body();
  if (!r) return r;
  if (auto c = tx->commit(); !c) return R(std::unexpect, db::internal(std::move(c.error())));
  return r;
}

ApiResult<void> event(sql::Conn& conn, const Caller& caller, int64_t project_id, std::string_view kind,
                      json::Value detail) {
  return db::api(db::insert_event(conn, caller, project_id, kind, std::move(detail)));
}

// Builds a JSON object, setting the members in the order written. The values are copied out of the
// initializer list, whose elements are const and cannot be moved from.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// "/projects/" and the name as one percent-encoded path segment.
std::string project_url(std::string_view name) {
  // Encodes bytes, not characters: "a b" gives "/projects/a%20b", and a slash becomes %2F so it
  // cannot start a second path segment.
  std::string out = "/projects/";
  // Reading each byte as unsigned matters twice: std::isalnum is undefined for negative values,
  // and a byte of 0x80 or above must format as exactly two hex digits.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The land queue after a change that may let queued changesets land. Its
// failure does not fail the change: it runs in a savepoint of its own, so a
// failed statement there cannot take the committed change down with it on
// PostgreSQL.
void process_queue(sql::Conn& conn, int64_t project_id) {
  const auto& fn = project_services().process_land_queue;
  // A server without a landing engine simply skips this step. That differs from service(), which
  // turns a missing function into an error, because here the caller's own change has already
  // succeeded.
  if (!fn) return;
  (void)conn.attempt([&]() -> ApiResult<void> { return fn(conn, project_id); });
}

// No access maps to an empty optional, so the API can tell "no role" apart from read. Anything
// other than None or Write is reported as Read.
std::optional<Role> role_of(db::NsAccess a) {
  if (a == db::NsAccess::None) return std::nullopt;
  return a == db::NsAccess::Write ? Role::Write : Role::Read;
}

// Lists the grants recorded on exactly this namespace. One with no entry gives an empty list, and
// grants held on a parent are not added in.
std::vector<api::Grant> grants_of(const db::NamespaceAccess& na, std::string_view ns) {
  std::vector<api::Grant> out;
  if (auto it = na.grants.find(ns); it != na.grants.end())
    for (const auto& [principal, access] : it->second)
      out.push_back({principal, access == db::NsAccess::Write ? Role::Write : Role::Read});
  return out;
}

std::optional<std::string> parent_of(std::string_view ns) {
  if (auto p = parent_path(ns)) return std::string(*p);
  return std::nullopt;
}

json::Value deleted(std::string_view name) { return object_of({{"deleted", json::Value(std::string(name))}}); }

}  // namespace

// Replaces the whole set at once. The slot has no lock, and project_services() and service() hand
// out references and pointers into it, so this must not overlap with operations that are using
// them.
void set_project_services(ProjectServices services) { services_slot() = std::move(services); }
const ProjectServices& project_services() { return services_slot(); }

// Combines stored columns with what the access snapshot already holds. Name, role and rules come
// from the snapshot, so a caller that has just changed the rules must pass a newly resolved access
// or it will report the old ones.
ApiResult<api::ProjectInfo> project_info(sql::Conn& conn, const ProjectAccess& access) {
  api::ProjectInfo info;
  info.name = access.name;
  auto head = TROV_TRY(db::api(sql::query_row(
      conn, "SELECT description, created_at FROM projects WHERE id = ?1", {access.project_id},
      [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, std::string>> {
        return std::pair(TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1)));
      })));
  info.description = std::move(head.first);
  info.created_at = std::move(head.second);
  // The tip is the highest mainline sequence number of the project, found by sorting downwards and
  // taking one row.
  info.tip = static_cast<uint64_t>(TROV_TRY(db::api(sql::query_row(
      conn, "SELECT seq, tree, created_at FROM mainline WHERE project_id = ?1 ORDER BY seq DESC LIMIT 1",
      {access.project_id}, sql::decode_i64))));
  info.role = access.role;
  info.rules = db::read_stored_project_rules(access.name, access.rules_json);
  // The move is optional: a project with no recorded move leaves info.moving unset, while a failed
  // lookup fails the whole call.
  if (auto move = TROV_TRY(db::api(db::project_move(conn, access.project_id))))
    info.moving = api::ProjectMove{move->state, move->server, move->project};
  return info;
}

// ---------------------------------------------------------------- projects

ApiResult<api::ProjectInfo> create_project(sql::Conn& conn, const Caller& caller, std::string_view name,
                                           std::string_view description) {
  return in_tx(conn, [&]() -> ApiResult<api::ProjectInfo> {
    // The project and its creation event share one transaction, so a project cannot be committed
    // without the event that records it.
    int64_t id = TROV_TRY(db::create_project(conn, caller, name, description));
    TROV_TRY(event(conn, caller, id, "project.create", object_of({{"name", json::Value(std::string(name))}})));
    // The access lookup and the details are read inside the transaction, where the new row is
    // already visible. If either fails, the creation is rolled back too, and the caller never gets
    // an error for a project that was in fact created.
    auto access = TROV_TRY(db::project_for_role(conn, caller, name, Role::Read));
    return project_info(conn, access);
  });
}

ApiResult<std::string> create_project_from_form(sql::Conn& conn, const Caller& caller, std::string_view name,
                                                std::string_view description) {
  // The form path trims the description, unlike the API path, and skips reading the project back
  // because it answers with a URL and not with project details.
  TROV_TRY(in_tx(conn, [&]() -> ApiResult<void> {
    int64_t id = TROV_TRY(db::create_project(conn, caller, name, trimmed(description)));
    return event(conn, caller, id, "project.create", object_of({{"name", json::Value(std::string(name))}}));
  }));
  return project_url(name) + "?done=project";
}

ApiResult<api::ProjectInfo> get_project(sql::Conn& conn, const Caller& caller, std::string_view project) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return project_info(conn, access);
}

ApiResult<std::vector<api::ProjectInfo>> list_projects(sql::Conn& conn, const Caller& caller) {
  auto names = TROV_TRY(db::candidate_project_names(conn, caller));
  std::vector<api::ProjectInfo> out;
  for (const auto& name : names) {
    // Candidate names are not yet checked for access. A "not_found" result just drops the name
    // from the list, while any other error ends the listing, so a database failure is not mistaken
    // for a shorter list.
    auto access = db::resolve_project_access(conn, caller, name, Role::Read);
    if (!access) {
      if (access.error().error == "not_found") continue;
      return std::unexpected(std::move(access).error());
    }
    out.push_back(TROV_TRY(project_info(conn, *access)));
  }
  return out;
}

ApiResult<api::ProjectInfo> set_description(sql::Conn& conn, const Caller& caller, std::string_view project,
                                            std::optional<std::string_view> description) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // An absent description means leave it as it is: nothing is written and the service is not
  // needed, though the Admin check above still applies. An empty string counts as present and is
  // passed on to the service.
  if (description) {
    auto fn = TROV_TRY(service(project_services().set_project_description, "setting a description"));
    TROV_TRY(in_tx(conn, [&] { return (*fn)(conn, caller, access, *description); }));
  }
  auto after = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return project_info(conn, after);
}

ApiResult<void> set_description_from_form(sql::Conn& conn, const Caller& caller, std::string_view project,
                                          std::string_view description) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  auto fn = TROV_TRY(service(project_services().set_project_description, "setting a description"));
  return in_tx(conn, [&] { return (*fn)(conn, caller, access, description); });
}

ApiResult<void> check_git_access(sql::Conn& conn, const Caller& caller, std::string_view project) {
  // Only the verdict matters here, so the resolved access is discarded. Success means the caller
  // holds at least Read.
  TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return {};
}

// ---------------------------------------------------------------- rules

std::vector<std::string> split_on_chars_to_strings(std::string_view text, char a, char b) {
  // Cuts at either separator, trims the pieces and drops empty ones, keeping order and duplicates.
  // With ',' and ' ', the text "a, b" yields "a", then an empty piece between comma and space that
  // is dropped, then "b".
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the last character so that the end of the text closes the final
  // piece. The size test must come first in the condition, before text[i] is read.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == a || text[i] == b) {
      auto piece = trim_white_space(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

ApiResult<api::ProjectRules> rules_from_form(api::ProjectRules rules, const RulesForm& form) {
  // The rules arrive holding the stored values and are overwritten field by field, so a setting
  // that the form does not carry keeps its stored value. The lists are replaced, not merged: a
  // blank field clears its list.
  rules.required_attestations = split_on_chars_to_strings(form.required, ',', ' ');
  rules.protected_refs = split_on_chars_to_strings(form.protected_refs, ',', ' ');
  std::string_view approvals = trim_white_space(form.approvals);
  uint32_t n = 0;
  if (!approvals.empty()) {
    // One leading plus sign is accepted, so "+5" reads as 5. A blank field means 0, while "-1",
    // "+" and "2x" are refused.
    std::string_view digits = approvals.starts_with('+') ? approvals.substr(1) : approvals;
    // The limit of ten digits keeps v below 10,000,000,000, which cannot overflow 64 bits. The
    // range check then rejects 21 and above, so the later narrowing to uint32_t loses nothing.
    bool ok = !digits.empty() && digits.size() <= 10 &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    uint64_t v = 0;
    if (ok)
      for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (!ok || v > 20) return std::unexpected(db::bad_request("approvals is a number from 0 to 20"));
    n = static_cast<uint32_t>(v);
  }
  rules.approvals = n;
  // Browsers leave an unticked checkbox out of the submitted form, so a missing field has to mean
  // off and not unchanged.
  auto on = [](const std::optional<std::string>& f) { return f && *f == "on"; };
  rules.signed_attestations = on(form.signed_);
  rules.shared_to_land = on(form.shared_to_land);
  rules.public_ = on(form.public_);
  // A field that is blank after trimming removes the ready namespace instead of storing an empty
  // name.
  std::string ready = trimmed(form.ready_namespace);
  rules.ready_namespace = ready.empty() ? std::nullopt : std::optional(ready);
  return rules;
}

ApiResult<api::ProjectInfo> set_rules(sql::Conn& conn, const Caller& caller, std::string_view project,
                                      const api::ProjectRules& rules) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  auto fn = TROV_TRY(service(project_services().set_project_rules, "setting rules"));
  TROV_TRY(in_tx(conn, [&] { return (*fn)(conn, caller, access, rules); }));
  // Runs after the rules transaction has succeeded, because looser rules may allow queued
  // changesets to land. Moving it inside would tie landing work to the rules write.
  process_queue(conn, access.project_id);
  // This second lookup is needed because project_info takes the rules from the access it is given,
  // and the first access still holds the old ones.
  auto after = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  return project_info(conn, after);
}

ApiResult<void> set_rules_from_form(sql::Conn& conn, const Caller& caller, std::string_view project,
                                    const RulesForm& form) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // The stored rules are the starting point for the form. A form that does not parse returns here,
  // before anything is written or the queue is processed.
  auto rules = TROV_TRY(rules_from_form(db::read_stored_project_rules(access.name, access.rules_json), form));
  auto fn = TROV_TRY(service(project_services().set_project_rules, "setting rules"));
  TROV_TRY(in_tx(conn, [&] { return (*fn)(conn, caller, access, std::move(rules)); }));
  process_queue(conn, access.project_id);
  return {};
}

// ---------------------------------------------------------------- members and roles

ApiResult<std::vector<api::Member>> list_members(sql::Conn& conn, const Caller& caller, std::string_view project) {
  // Access is resolved ahead of the service lookup, so a caller who may not read the project gets
  // that error and not one about a missing service.
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  auto fn = TROV_TRY(service(project_services().list_members, "listing members"));
  return (*fn)(conn, access.project_id);
}

ApiResult<void> set_member(sql::Conn& conn, const Caller& caller, std::string_view project, std::string_view user,
                           std::optional<std::string_view> role) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  auto fn = TROV_TRY(service(project_services().set_member, "changing members"));
  return in_tx(conn, [&] { return (*fn)(conn, caller, access, user, role); });
}

ApiResult<void> set_member_from_form(sql::Conn& conn, const Caller& caller, std::string_view project,
                                     std::string_view user, std::string_view role) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  auto fn = TROV_TRY(service(project_services().set_member, "changing members"));
  // The trimmed name needs a local owner because the service receives a view of it. It outlives
  // the call, since in_tx runs the body before returning.
  std::string name = trimmed(user);
  // The form value "remove" turns into an empty role, the same value API callers pass for it.
  // Other text goes to the service unchanged.
  std::optional<std::string_view> r = role == "remove" ? std::nullopt : std::optional(role);
  return in_tx(conn, [&] { return (*fn)(conn, caller, access, name, r); });
}

ApiResult<std::vector<api::ProjectRole>> list_roles(sql::Conn& conn, const Caller& caller, std::string_view project) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  auto fn = TROV_TRY(service(project_services().list_project_roles, "listing roles"));
  return (*fn)(conn, access.project_id);
}

ApiResult<std::vector<api::ProjectRole>> set_role(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                  std::string_view name, const api::SetProjectRole& body) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // Both services are looked up before the write, so a server that cannot list roles refuses the
  // request up front instead of changing a role and then failing to answer.
  auto set = TROV_TRY(service(project_services().set_project_role, "changing roles"));
  auto list = TROV_TRY(service(project_services().list_project_roles, "listing roles"));
  TROV_TRY(in_tx(conn, [&] { return (*set)(conn, caller, access, name, body); }));
  return (*list)(conn, access.project_id);
}

ApiResult<std::vector<api::ProjectRole>> delete_role(sql::Conn& conn, const Caller& caller,
                                                     std::string_view project, std::string_view name) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // As in set_role, the listing service is also secured before the deletion, and the returned list
  // is read after the transaction has ended.
  auto del = TROV_TRY(service(project_services().delete_project_role, "deleting roles"));
  auto list = TROV_TRY(service(project_services().list_project_roles, "listing roles"));
  TROV_TRY(in_tx(conn, [&] { return (*del)(conn, caller, access, name); }));
  return (*list)(conn, access.project_id);
}

// ---------------------------------------------------------------- namespaces

bool namespace_part_less(std::string_view a, std::string_view b) {
  // Splits into views of the original string, so nothing is copied, but the parts are valid only
  // while a and b are.
  auto parts = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
      if (i == s.size() || s[i] == '/') {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    return out;
  };
  // Comparing part by part keeps a namespace next to its children. Plain string order gives "a",
  // "a-b", "a/b", because '-' sorts before '/'. Here the first parts "a" and "a-b" decide, giving
  // "a", "a/b", "a-b".
  auto pa = parts(a), pb = parts(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

ApiResult<std::vector<api::NamespaceInfo>> list_namespaces(sql::Conn& conn, const Caller& caller,
                                                           std::string_view project) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
  std::vector<std::string> candidates;
  std::set<std::string, std::less<>> seen;
  // Collects names from three sources: configured namespaces, those with active changesets, and
  // the caller's own. The set ensures that a name found in more than one source is listed once.
  auto add = [&](std::string name) {
    if (seen.insert(name).second) candidates.push_back(std::move(name));
  };
  for (const auto& [name, listed] : na.namespaces) add(name);
  for (auto& name : TROV_TRY(db::api(db::active_namespaces(conn, access.project_id)))) add(std::move(name));
  // A user id of 0 stands for a caller who is not signed in and therefore has no personal
  // namespace to add. A signed-in caller's own is offered even if nothing is stored for it yet.
  const bool signed_in = caller.user_id != 0;
  const std::string own = signed_in ? personal_namespace(caller.user) : std::string();
  if (signed_in) add(own);

  std::vector<api::NamespaceInfo> out;
  for (const auto& name : candidates) {
    const bool personal = personal_namespace_owner(name).has_value();
    const auto level = db::namespace_access_level(na, name);
    const bool listed = personal ? false : db::namespace_listed(na, name);
    // A personal namespace is shown only to callers with some access to it, and being a project
    // admin does not reveal it. A shared one is hidden only when the caller has no access, it is
    // not listed, and the caller is not a project admin.
    if (personal ? level == db::NsAccess::None : (level == db::NsAccess::None && !listed && !na.project_admin))
      continue;
    // The role can be empty here: a listed namespace, or one seen by a project admin, appears even
    // when the caller has no access level in it.
    out.push_back({name, personal, listed, grants_of(na, name), role_of(level), parent_of(name)});
  }
  auto in_own = [&](const std::string& n) { return signed_in && path_is_within(n, own); };
  // Namespaces within the caller's own come first, and each group is then in part order. Testing
  // the group before the name keeps the ordering consistent, as std::stable_sort requires.
  std::stable_sort(out.begin(), out.end(), [&](const api::NamespaceInfo& a, const api::NamespaceInfo& b) {
    bool oa = in_own(a.name), ob = in_own(b.name);
    if (oa != ob) return oa;
    return namespace_part_less(a.name, b.name);
  });
  return out;
}

ApiResult<api::NamespaceInfo> set_namespace(sql::Conn& conn, const Caller& caller, std::string_view project,
                                            std::string_view name, const api::SetNamespace& body) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  std::vector<db::Grant> grants;
  json::Value detail_grants = json::Value::array();
  for (const auto& g : body.grants) {
    // A "user:" principal must name an existing user, so "user:ann" looks up "ann" and a failed
    // lookup stops the request before any write. The id is not kept, as the grant stores the
    // principal text.
    if (g.principal.starts_with("user:")) TROV_TRY(db::user_id_by_name(conn, std::string_view(g.principal).substr(5)));
    grants.push_back({g.principal, g.access});
    detail_grants.push(object_of({{"access", json::Value(std::string(role_json(g.access)))},
                                  {"principal", json::Value(g.principal)}}));
  }
  // The grants and the event describing them are written together, so the event log cannot
  // disagree with what was committed.
  TROV_TRY(in_tx(conn, [&]() -> ApiResult<void> {
    TROV_TRY(db::set_namespace(conn, access.project_id, name, body.listed, grants));
    return event(conn, caller, access.project_id, "namespace.set",
                 object_of({{"grants", detail_grants}, {"name", json::Value(std::string(name))}}));
  }));
  // Access is loaded again after the write because the new grants may have changed the caller's
  // own level, which is part of the answer.
  auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
  return api::NamespaceInfo{std::string(name), false, body.listed, body.grants,
                            role_of(db::namespace_access_level(na, name)), parent_of(name)};
}

ApiResult<json::Value> delete_namespace(sql::Conn& conn, const Caller& caller, std::string_view project,
                                        std::string_view name) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Admin));
  // A name without a slash is top level and takes its whole subtree with it: deleting "team" also
  // deletes "team/api". Deleting "team/api" removes that one entry only, and the check for
  // changesets in flight is not made for it.
  const bool top_level = name.find('/') == std::string_view::npos;
  if (top_level) {
    std::vector<std::string> busy;
    for (auto& ns : TROV_TRY(db::api(db::active_namespaces(conn, access.project_id))))
      if (path_is_within(ns, name)) busy.push_back(std::move(ns));
    if (!busy.empty()) {
      int64_t total = TROV_TRY(db::api(db::count_active_in_namespace(conn, access.project_id, busy)));
      std::string list;
      // Joins the names with commas, for example "team, team/api". The separator is chosen before
      // the append, so the first name gets none.
      for (const auto& ns : busy) list += (list.empty() ? "" : ", ") + ns;
      return std::unexpected(db::refusal(409, "in_use", fmt::format("{} changeset(s) in flight are in {}", total, list),
                                         "move them first with `trov move <id> <namespace>`"));
    }
  }
  auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
  std::vector<std::string> doomed;
  for (const auto& [ns, listed] : na.namespaces)
    if (top_level ? path_is_within(ns, name) : ns == name) doomed.push_back(ns);
  // The name itself must be configured. A top-level name that exists only through its children is
  // reported as not found, and nothing is deleted.
  if (std::find(doomed.begin(), doomed.end(), name) == doomed.end())
    return std::unexpected(db::refusal(404, "not_found", fmt::format("no namespace {}", name)));
  // Namespace rows and their grants go in one transaction. Grants left behind would apply again if
  // a namespace of the same name were created later.
  TROV_TRY(in_tx(conn, [&]() -> ApiResult<void> {
    for (const auto& ns : doomed) {
      TROV_TRY(db::api(
          conn.execute("DELETE FROM namespaces WHERE project_id = ?1 AND name = ?2", {access.project_id, ns})));
      TROV_TRY(db::api(conn.execute("DELETE FROM namespace_grants WHERE project_id = ?1 AND namespace = ?2",
                                    {access.project_id, ns})));
    }
    return {};
  }));
  return deleted(name);
}

// ---------------------------------------------------------------- views

ApiResult<std::vector<api::ViewInfo>> list_views(sql::Conn& conn, const Caller& caller, std::string_view project) {
  auto access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  auto rows = TROV_TRY(db::api(sql::query_all(
      conn, "SELECT name, paths FROM views WHERE project_id = ?1 ORDER BY name", {access.project_id},
      [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, std::string>> {
        return std::pair(TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1)));
      })));
  std::vector<api::ViewInfo> out;
  for (auto& [name, text] : rows) {
    api::ViewInfo v{std::move(name), {}};
    // A stored list that does not read lists as no paths.
    if (auto parsed = json::parse(text); parsed && parsed->is_array()) {
      std::vector<std::string> paths;
      // One element that is not a string rejects the whole list, so ["a", 3] yields no paths, not
      // just "a". The view is still listed by name.
      bool ok = true;
      for (const auto& e : *parsed->as_array()) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        paths.push_back(*e.as_string());
      }
      if (ok) v.paths = std::move(paths);
    }
    out.push_back(std::move(v));
  }
  return out;
}

ApiResult<api::ViewInfo> set_view(sql::Conn& conn, const Caller& caller, std::string_view project,
                                  std::string_view name, const std::vector<std::string>& paths) {
  // Views need the Code ability, not the Admin role that namespace changes require.
  auto access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Code));
  if (auto ok = check_name("view", name); !ok) return std::unexpected(db::bad_request(ok.error().text()));
  std::vector<std::string> normal;
  json::Value stored = json::Value::array();
  for (const auto& p : paths) {
    // The path is normalised first and the result is what gets checked, stored and returned, so
    // the reply matches the database exactly.
    std::string n = object::normalize_path(p);
    if (auto ok = object::check_path(n); !ok) return std::unexpected(db::bad_request(ok.error().text()));
    stored.push(json::Value(n));
    normal.push_back(std::move(n));
  }
  // Tested after the loop, so a bad path is reported as such. Nothing has been written at this
  // point.
  if (normal.empty()) return std::unexpected(db::bad_request("a view needs at least one path"));
  // Setting an existing view replaces its entire path list in a single statement, so two callers
  // cannot end up with a mixture of their lists.
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO views (project_id, name, paths) VALUES (?1, ?2, ?3)\n"
      "             ON CONFLICT (project_id, name) DO UPDATE SET paths = excluded.paths",
      {access.project_id, std::string(name), json::to_string(stored)})));
  return api::ViewInfo{std::string(name), std::move(normal)};
}

ApiResult<json::Value> delete_view(sql::Conn& conn, const Caller& caller, std::string_view project,
                                   std::string_view name) {
  auto access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Code));
  uint64_t n = TROV_TRY(db::api(conn.execute("DELETE FROM views WHERE project_id = ?1 AND name = ?2",
                                             {access.project_id, std::string(name)})));
  // The number of deleted rows shows whether the view existed, which avoids a separate query
  // beforehand.
  if (n == 0) return std::unexpected(db::refusal(404, "not_found", fmt::format("no view named {}", name)));
  return deleted(name);
}

// ---------------------------------------------------------------- moves

ApiResult<std::optional<api::ProjectMove>> move_project(sql::Conn& conn, const Caller& caller,
                                                        std::string_view project, const api::MoveRequest& request) {
  auto access = TROV_TRY(db::resolve_project_access(conn, caller, project, Role::Admin));
  auto fn = TROV_TRY(service(project_services().set_project_move, "moving projects"));
  // This service takes the access before the caller, the reverse of the description, rules and
  // member services, so take care with the order when copying a call.
  return in_tx(conn, [&] { return (*fn)(conn, access, caller, request); });
}

// ---------------------------------------------------------------- export and import

ApiResult<ExportFile> export_project_file(sql::Conn& conn, const Caller& caller, std::string_view project) {
  // This has to come before the access lookup, because PostgreSQL does not let a transaction
  // change its isolation level once it has run a query.
  if (conn.is_postgres()) TROV_TRY(db::api(conn.pg_client().set_isolation(true)));
  auto access = TROV_TRY(db::resolve_project_access(conn, caller, project, Role::Admin));
  auto fn = TROV_TRY(service(project_services().export_project, "exporting projects"));
  auto file = SharedTempFile::create();
  if (!file) return std::unexpected(io_error(file.error()));
  // The buffer is declared before the stream so that it is destroyed after it. The stream may
  // still flush from this memory in its destructor.
  std::vector<char> buffer(TRANSFER_BUFFER);
  std::ofstream out;
  // The buffer is installed before the file is opened because libstdc++ ignores one that is set
  // afterwards.
  out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  out.open(file->path(), std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  // On any failure the file handle closes and the only holder deletes it.
  auto manifest = TROV_TRY((*fn)(conn, access, caller, out));
  // Closing flushes the last buffered bytes, so a full disk may show up only here. Without the
  // check that follows, a truncated export would be returned as complete.
  out.close();
  if (!out) return std::unexpected(io_error(std::make_error_code(std::errc::io_error)));
  return ExportFile{std::move(manifest), std::move(*file)};
}

ApiResult<void> check_import_target(sql::Conn& conn, const Caller& caller, std::string_view name, bool replace) {
  // No project access is resolved first, since the target name may not belong to a project yet.
  // The caller and the replace flag go to the service instead.
  auto fn = TROV_TRY(service(project_services().check_import_target, "importing projects"));
  return (*fn)(conn, caller, name, replace);
}

ApiResult<api::ImportResult> import_project_file(sql::Conn& conn, const Caller& caller, const SharedTempFile& upload,
                                                 const ImportOptions& options) {
  // The import stays in the attempt's SERIALIZABLE transaction, like every
  // other write, so that a land or a change on a replaced project cannot
  // interleave with it.
  auto fn = TROV_TRY(service(project_services().import_project, "importing projects"));
  // As in the export, the buffer must outlive the stream and be set before the file is opened.
  std::vector<char> buffer(TRANSFER_BUFFER);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(upload.path(), std::ios::binary);
  // Streams do not promise to set errno, and an error code of 0 would mean success, so ENOENT
  // stands in when errno is empty.
  if (!in) return std::unexpected(io_error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
  return (*fn)(conn, caller, in, options);
}

}  // namespace trov::project_ops
