/*
 * Shared steps that handlers and operations use before their own work: checks on who is calling,
 * parsers for revisions, paths and header lists, and lookups of mainline revisions and changeset
 * stacks. The checks return an empty success or an ApiError ready to pass on. Two pieces of state
 * last for the whole process, each behind its own mutex: the set of users with a running import,
 * and a replaceable check of a project's history, which revision_or_tip consults before it reads a
 * numbered revision.
 */
#include "server/api/helpers.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/path.h"
#include "server/db/topics.h"

namespace trov::api {

namespace {

std::mutex imports_mu;
// Users with an import running in this process. Hold imports_mu for as long as the returned
// reference is used.
std::set<int64_t>& imports() {
  static std::set<int64_t> running;
  return running;
}

std::mutex history_mu;
HistoryCheckFn& history_check() {
  static HistoryCheckFn fn;
  return fn;
}

}  // namespace

void set_history_check(HistoryCheckFn fn) {
  std::lock_guard lock(history_mu);
  history_check() = std::move(fn);
}

// Passes when no check is installed. The function is copied under the lock and called after it is
// released, so a slow check blocks nobody and one that calls set_history_check does not deadlock.
std::expected<void, ApiError> require_history_complete(sql::Conn& conn, int64_t project_id, uint64_t seq) {
  HistoryCheckFn check;
  {
    std::lock_guard lock(history_mu);
    check = history_check();
  }
  if (check) return check(conn, project_id, seq);
  return {};
}

// Without a number, returns the tip's number and tree together from one lookup, so the two belong
// to the same revision. With one, the history check runs before the tree is read.
std::expected<std::pair<uint64_t, Hash>, ApiError> revision_or_tip(sql::Conn& conn, const db::ProjectAccess& project,
                                                                   std::optional<uint64_t> seq) {
  if (!seq) {
    auto tip = db::mainline_tip(conn, project.project_id);
    if (!tip) return std::unexpected(from_db_error(tip.error()));
    return std::pair(static_cast<uint64_t>(tip->seq), tip->tree);
  }
  TROV_TRY(require_history_complete(conn, project.project_id, *seq));
  // The database takes signed numbers: 9223372036854775808 would turn negative in the cast below,
  // so it is answered as a revision that does not exist.
  if (*seq > static_cast<uint64_t>(INT64_MAX))
    return std::unexpected(not_found(fmt::format("mainline has no revision {}", *seq)));
  Hash tree = TROV_TRY(db::mainline_tree_at(conn, project.project_id, static_cast<int64_t>(*seq)));
  return std::pair(*seq, tree);
}

// Collects the changesets linked to this one through `after`, in both directions and over any
// number of steps, then keeps those the caller may write. With B after A and C after B, starting
// at B reaches A and C. The result begins with the given changeset, if it passes the filter, and
// follows the order of discovery.
std::expected<std::vector<Uuid>, ApiError> resolve_stack(sql::Conn& conn, const db::Caller& caller,
                                                         const db::ProjectAccess& project,
                                                         const db::NamespaceAccess& na, const db::ChangesetRow& changeset) {
  struct Link {
    std::string id;
    std::optional<std::string> after;
  };
  auto links = sql::query_all(conn, "SELECT id, after FROM changesets WHERE project_id = ?1 AND state IN ('active', 'conflicted')",
                              {project.project_id}, [](const sql::Row& r) -> sql::DbResult<Link> {
                                return Link{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_opt_string(1))};
                              });
  if (!links) return std::unexpected(from_db_error(links.error()));
  std::set<std::string> in_flight;
  for (const Link& l : *links) in_flight.insert(l.id);
  std::vector<std::string> work{changeset.id.to_string()};
  std::set<std::string> seen{work.front()};
  // Queues an id once, and only if it is in flight. `seen` ends the walk even if links form a
  // cycle, and an `after` naming a changeset in another state is not followed.
  auto add = [&](const std::string& id) {
    if (in_flight.contains(id) && seen.insert(id).second) work.push_back(id);
  };
  for (size_t i = 0; i < work.size(); ++i) {
    // A copy, because add() may grow `work` and move its strings while this one is still being
    // compared.
    const std::string current = work[i];
    for (const Link& l : *links) {
      if (l.after == current) add(l.id);
      if (l.id == current && l.after) add(*l.after);
    }
  }
  std::vector<Uuid> out;
  // Abilities are a bit set indexed by the enum's value. Without the Code bit the result is empty,
  // whatever the caller owns.
  const bool may_code = (project.abilities >> static_cast<unsigned>(Ability::Code)) & 1;
  for (const std::string& id : work) {
    auto row = db::resolve_changeset_prefix(conn, caller, project, na, id);
    // An id that does not resolve for this caller is left out and the rest still count.
    if (!row) continue;
    // User id 0 means not signed in and must not match a row whose owner_id is 0.
    bool may_write = (caller.user_id != 0 && row->owner_id == caller.user_id) ||
                     db::namespace_access_level(na, row->namespace_) == db::NsAccess::Write;
    if (may_code && may_write) out.push_back(row->id);
  }
  return out;
}

std::vector<std::string> changeset_lines(const std::vector<db::ChangesetRow>& changesets) {
  std::vector<std::string> out;
  out.reserve(changesets.size());
  for (const auto& c : changesets) out.push_back("changeset " + short_id(c.id.to_string()));
  return out;
}

// No value in the result means the tip. Leading @ signs are dropped, so "@12", "@@12" and "12" all
// give 12, while "", "@" and "tip" give the tip. One plus sign may follow, but needs digits after
// it.
std::expected<std::optional<uint64_t>, ApiError> parse_revision_text(std::string_view text) {
  while (text.starts_with('@')) text.remove_prefix(1);
  if (text.empty() || text == "tip") return std::optional<uint64_t>();
  auto refuse = [] { return std::unexpected(bad_request("revisions are written like @12 (or `tip`)")); };
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return refuse();
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refuse();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 still fits, and a last digit of
    // 6 instead of 5 is refused.
    if (v > (UINT64_MAX - d) / 10) return refuse();
    v = v * 10 + d;
  }
  return std::optional<uint64_t>(v);
}

// A written number is returned as it is, without asking whether that revision exists; the database
// is read only to find the tip.
std::expected<uint64_t, ApiError> parse_revision(sql::Conn& conn, int64_t project_id, std::string_view text) {
  auto parsed = parse_revision_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (*parsed) return **parsed;
  auto tip = sql::query_row(conn, "SELECT seq, tree, created_at FROM mainline WHERE project_id = ?1 ORDER BY seq DESC LIMIT 1",
                            {project_id}, [](const sql::Row& r) { return r.get_i64(0); });
  if (!tip) return std::unexpected(from_db_error(tip.error()));
  return static_cast<uint64_t>(*tip);
}

// Absent text gives an empty list, and pieces that normalize to nothing are skipped. One path that
// fails the check refuses the whole list.
std::expected<std::vector<std::string>, ApiError> parse_path_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    auto comma = rest.find(',');
    std::string piece = object::normalize_path(rest.substr(0, comma));
    if (!piece.empty()) {
      auto checked = object::check_path(piece);
      if (!checked) return std::unexpected(bad_request(checked.error().display()));
      out.push_back(std::move(piece));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool header_lists_zstd(const http::Headers& headers, std::string_view name) {
  const std::string* v = http::visible_header(headers, name);
  if (!v) return false;
  std::string_view rest = *v;
  for (;;) {
    auto comma = rest.find(',');
    // The whole item must equal "zstd": neither "ZSTD" nor "zstd;q=1" counts.
    if (http::trim_blanks(rest.substr(0, comma)) == "zstd") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

ApiError signed_in_required() { return with_hint(unauthorized("this needs a signed-in user"), "run `trov login <url>`"); }

std::expected<void, ApiError> require_signed_in(const db::Caller& caller) {
  if (caller.user_id == 0) return std::unexpected(signed_in_required());
  return {};
}

// Two refusals: 401 for a caller who is not signed in, 403 for a token that is read-only or tied
// to one project.
std::expected<void, ApiError> require_project_creator(const db::Caller& caller) {
  if (caller.user_id == 0) return std::unexpected(signed_in_required());
  if (caller.scope != Role::Read && !caller.project_limit) return {};
  return std::unexpected(with_hint(forbidden("this token cannot create projects: it is read-only or limited to one project"),
                                   "use a token of write scope or more, for no one project"));
}

std::expected<void, ApiError> require_server_admin(const db::Caller& caller) {
  if (caller.admin) return {};
  return std::unexpected(forbidden("this needs a server admin"));
}

// Either admin flag will do, but the token must also have admin scope and no project limit.
std::expected<void, ApiError> require_admin_or_site_admin(const db::Caller& caller) {
  if (caller.user_id != 0 && caller.scope == Role::Admin && !caller.project_limit && (caller.admin || caller.site_admin))
    return {};
  return std::unexpected(forbidden("this needs a server admin"));
}

// Claims the user's single import slot; the insert both tests and takes it under one lock, so two
// requests cannot both succeed. After a success, finish_import must run on every way out, or the
// user keeps getting 429 for the life of the process.
std::expected<void, ApiError> start_import(int64_t user_id) {
  std::lock_guard lock(imports_mu);
  if (!imports().insert(user_id).second)
    return std::unexpected(with_hint(make_error(429, "busy", "you are already importing a project"), "wait for it to finish"));
  return {};
}

// Call it only after a start_import that succeeded: after a refused one it would free the slot of
// the import still running.
void finish_import(int64_t user_id) {
  std::lock_guard lock(imports_mu);
  imports().erase(user_id);
}

}  // namespace trov::api
