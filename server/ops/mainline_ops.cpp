/*
 * Answers the read requests about a project's mainline: its tip, the files at a revision, the
 * difference between two revisions, the log and blame. Each function first resolves the project at
 * the read role, then checks what the caller sent, and only then loads data and converts it to the
 * wire types. Revision numbers arrive unsigned but the engine takes them signed, so
 * storable_revision has to run before a number is cast or looked up. Where a revision may be left
 * out, the tip takes its place. Nothing is kept between calls.
 */
#include "server/ops/mainline_ops.h"

#include <fmt/format.h>

#include <limits>

#include "core/names.h"
#include "core/path.h"
#include "core/rfc3339.h"
#include "core/tree_walk.h"
#include "server/api/error.h"
#include "server/api/helpers.h"
#include "server/db/access.h"
#include "server/db/topics.h"
#include "server/land/blame.h"
#include "server/land/history.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"

namespace trov::mainline_ops {

namespace {

// This is 2^63 - 1, the largest value that survives the cast to int64_t unchanged.
constexpr uint64_t kLargestStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Revision numbers are stored as signed 64-bit integers: a larger one names
// nothing the database can hold, and is refused before it reaches a
// statement.
ApiResult<void> storable_revision(uint64_t seq) {
  // The largest number itself passes; one more would turn negative when cast to the signed type.
  if (seq > kLargestStored)
    return std::unexpected(
        api::bad_request(fmt::format("revision {} is past the largest revision number ({})", seq, kLargestStored)));
  return {};
}

// Called before any other check, so errors about paths or revisions reach only callers who may
// read the project.
ApiResult<db::ProjectAccess> readable(sql::Conn& conn, const Caller& caller, std::string_view project) {
  return db::project_for_role(conn, caller, project, Role::Read);
}

// The entry is taken by value so that its strings can be moved; wire_entries gives up its own list
// in the same way.
api::LogEntry wire_entry(ops::LogEntry e) {
  api::LogEntry out;
  out.seq = static_cast<uint64_t>(e.seq);
  out.tree = e.tree;
  out.created_at = std::move(e.created_at);
  out.user = std::move(e.user);
  out.persona = std::move(e.persona);
  for (auto& c : e.changesets) out.changesets.push_back({c.id, std::move(c.title), std::move(c.owner), std::nullopt});
  out.files_changed = static_cast<uint64_t>(e.files_changed);
  if (e.abandoned_by) out.abandoned_by = static_cast<uint64_t>(*e.abandoned_by);
  if (e.reset_to) out.reset_to = static_cast<uint64_t>(*e.reset_to);
  if (e.unlanded_by) out.unlanded_by = static_cast<uint64_t>(*e.unlanded_by);
  for (int64_t s : e.unlands) out.unlands.push_back(static_cast<uint64_t>(s));
  return out;
}

std::vector<api::LogEntry> wire_entries(std::vector<ops::LogEntry> entries) {
  std::vector<api::LogEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(wire_entry(std::move(e)));
  return out;
}

// A time bound of the search: blank is no bound; anything else must be an
// RFC 3339 time, handed on in UTC with whole seconds and "Z".
ApiResult<std::string> time_bound(const std::optional<std::string>& value) {
  if (!value) return std::string();
  std::string_view text = trim_white_space(*value);
  if (text.empty()) return std::string();
  auto t = parse_rfc3339(text);
  if (!t) return std::unexpected(api::bad_request(fmt::format("{} is not an RFC 3339 time", text)));
  // Bringing both bounds to one form lets callers send any offset: 12:00 at +02:00 is handed on as
  // 10:00 with "Z".
  return rfc3339_utc(*t);
}

}  // namespace

ApiResult<api::Tip> read_tip(sql::Conn& conn, const Caller& caller, std::string_view project) {
  db::ProjectAccess access = TROV_TRY(readable(conn, caller, project));
  auto tip = db::mainline_tip(conn, access.project_id);
  if (!tip) return std::unexpected(api::from_db_error(tip.error()));
  return api::Tip{static_cast<uint64_t>(tip->seq), tip->tree, std::move(tip->created_at)};
}

ApiResult<api::TreeListing> read_tree(sql::Conn& conn, const Caller& caller, std::string_view project,
                                      const api::TreeQuery& query) {
  db::ProjectAccess access = TROV_TRY(readable(conn, caller, project));
  std::vector<std::string> paths = TROV_TRY(api::parse_path_list(query.view));
  if (query.seq) TROV_TRY(storable_revision(*query.seq));
  // The pair holds the revision actually used. Returning it in the listing tells a caller who
  // named none which tip the files belong to.
  auto [seq, tree] = TROV_TRY(api::revision_or_tip(conn, access, query.seq));
  // `objects` is declared before the store built on it and is therefore destroyed after it.
  db::ConnObjects objects(conn);
  db::ProjectStore store(objects, access.project_id);
  auto files = object::list_files(store, tree, paths);
  if (!files) return std::unexpected(api::from_store_error(files.error()));
  api::TreeListing out{seq, tree, {}};
  out.files.reserve(files->size());
  for (auto& [path, ref] : *files) out.files.push_back({path, ref});
  return out;
}

ApiResult<api::TreeDiff> read_diff(sql::Conn& conn, const Caller& caller, std::string_view project,
                                   const api::DiffQuery& query) {
  db::ProjectAccess access = TROV_TRY(readable(conn, caller, project));
  std::vector<std::string> paths = TROV_TRY(api::parse_path_list(query.view));
  TROV_TRY(storable_revision(query.from));
  // Checked before the tree is looked up, so that a revision whose history is not complete is
  // answered with that error.
  TROV_TRY(api::require_history_complete(conn, access.project_id, query.from));
  Hash from_tree = TROV_TRY(db::mainline_tree_at(conn, access.project_id, static_cast<int64_t>(query.from)));
  if (query.to) TROV_TRY(storable_revision(*query.to));
  // Without `to` the comparison runs up to the tip, and the answer carries the revision that was
  // resolved.
  auto [to, to_tree] = TROV_TRY(api::revision_or_tip(conn, access, query.to));
  db::ConnObjects objects(conn);
  db::ProjectStore store(objects, access.project_id);
  auto diff = object::diff_trees(store, from_tree, to_tree, paths, object::GraphIds::Compared);
  if (!diff) return std::unexpected(api::from_store_error(diff.error()));
  api::TreeDiff out{query.from, to, to_tree, {}};
  out.changes.reserve(diff->size());
  for (auto& d : *diff) {
    // Only the path and the two sides are filled in; renamed_from and ops keep their defaults, so
    // readers of this diff cannot rely on them.
    FileChange c;
    c.path = std::move(d.path);
    c.old = d.old;
    c.new_ = d.new_;
    out.changes.push_back(std::move(c));
  }
  return out;
}

ApiResult<LogAnswer> read_log(sql::Conn& conn, const Caller& caller, std::string_view project,
                              const api::LogQuery& query, const sql::StopContext& stop) {
  db::ProjectAccess access = TROV_TRY(readable(conn, caller, project));
  if (query.seq) {
    TROV_TRY(storable_revision(*query.seq));
    TROV_TRY(api::require_history_complete(conn, access.project_id, *query.seq));
  }
  std::optional<std::string> path;
  if (query.path) {
    std::string p = object::normalize_path(*query.path);
    // A path that normalizes to nothing means no path filter, not a search for an empty name.
    if (!p.empty()) path = std::move(p);
  }
  // A limit above the maximum is lowered without an error, while an explicit 0 is kept, which the
  // page arithmetic below has to allow for.
  const uint64_t limit = query.limit ? std::min(*query.limit, kLogLimitMax) : kLogLimitDefault;
  // A given `seq` wins: the search fields beside it are ignored. `path` and `limit` do not start a
  // search by themselves, but `page` does, even page 1, because only the search answer carries a
  // total.
  const bool search = !query.seq && (query.q || query.who || query.since || query.until || query.page);
  LogAnswer out;
  if (!search) {
    std::optional<int64_t> seq;
    if (query.seq) seq = static_cast<int64_t>(*query.seq);
    // The cast of `seq` relies on the storable_revision check at the top of the function.
    out.entries = wire_entries(TROV_TRY(ops::mainline_log(conn, access, path, seq, static_cast<int64_t>(limit))));
    return out;
  }
  ops::MainlineSearch filter;
  filter.q = query.q.value_or("");
  filter.who = query.who.value_or("");
  filter.path = path.value_or("");
  // The time bounds are parsed only on this path, so a malformed one is refused only when a search
  // is made.
  filter.since = TROV_TRY(time_bound(query.since));
  filter.until = TROV_TRY(time_bound(query.until));
  // Pages count from 1; page 0 is the first page too. The offset is bound
  // as a signed 64-bit integer, so a page past what it can reach is refused.
  uint64_t page = query.page.value_or(1);
  // With a limit of 50, page 3 skips 2 pages and starts at offset 100. Page 0 is handled apart
  // because subtracting 1 from it would wrap.
  uint64_t skipped_pages = page == 0 ? 0 : page - 1;
  // Dividing the maximum by the limit tests the product without computing it, since the
  // multiplication could overflow before it was compared. The limit is tested first to avoid
  // dividing by zero.
  if (page > kLargestStored || (limit != 0 && skipped_pages > kLargestStored / limit))
    return std::unexpected(api::bad_request(fmt::format("page {} lies past the last page that can be counted", page)));
  const auto offset = static_cast<int64_t>(skipped_pages * limit);
  auto [entries, total] =
      TROV_TRY(ops::search_mainline(conn, access, filter, offset, static_cast<int64_t>(limit), stop));
  // The entries hold one page only, so the total travels beside them in a header.
  out.headers.emplace_back("x-total-count", std::to_string(total));
  out.entries = wire_entries(std::move(entries));
  return out;
}

ApiResult<std::vector<api::BlameLine>> read_blame(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                  const api::BlameQuery& query, const sql::StopContext& stop) {
  db::ProjectAccess access = TROV_TRY(readable(conn, caller, project));
  if (query.seq) TROV_TRY(storable_revision(*query.seq));
  auto [seq, tree] = TROV_TRY(api::revision_or_tip(conn, access, query.seq));
  // Blame needs one exact file, so a bad path is refused here, whereas read_log normalizes its
  // path and may drop it.
  if (auto checked = object::check_path(query.path); !checked)
    return std::unexpected(api::bad_request(checked.error().display()));
  // Blame gets the resolved revision, not the optional one from the query, so it works from a
  // definite number even when the caller named none.
  auto lines = TROV_TRY(ops::blame(conn, access, query.path, static_cast<int64_t>(seq), stop));
  std::vector<api::BlameLine> out;
  out.reserve(lines.size());
  for (auto& l : lines)
    out.push_back({static_cast<uint64_t>(l.line), static_cast<uint64_t>(l.seq), std::move(l.user),
                   std::move(l.changeset), l.changeset_id, std::move(l.text)});
  return out;
}

}  // namespace trov::mainline_ops
