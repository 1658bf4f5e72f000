/*
 * Reads a project's mainline history and turns it into log entries and their JSON. The base query
 * in `mainline_log` yields one row per sequence number, and further lookups by that number add the
 * changesets, resets and unlands. `search_mainline` first finds the matching numbers and then has
 * `mainline_log` build each entry, so both give the same shape. Nothing here writes; the queries
 * run on the caller's connection. A lookup that finds no row leaves its field empty, while other
 * database errors end the call as internal errors.
 */
#include "server/land/history.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/path.h"
#include "server/db/rows.h"
#include "server/sql/pg.h"

#include <chrono>

namespace trov::unland {

// The entries that `seq` took back, lowest first. `mainline_log` asks the opposite question, which
// entry took this one back, by filtering the same table on `land_seq`.
db::ApiResult<std::vector<int64_t>> unlands_of(sql::Conn& conn, int64_t project_id, int64_t seq) {
  return db::api(db::query_all<int64_t>(
      conn, "SELECT land_seq FROM unlands WHERE project_id = ?1 AND seq = ?2 ORDER BY land_seq", {project_id, seq},
      sql::decode_i64));
}

}  // namespace trov::unland

namespace trov::reset {

namespace {
// Answers none in two cases: the query gives no row, or it gives a row whose value is NULL. Both
// callers rely on this, since an aggregate returns a row even when nothing matched and a plain
// select returns none.
db::ApiResult<std::optional<int64_t>> optional_number(sql::Conn& conn, std::string_view sql, int64_t project_id,
                                                      int64_t seq) {
  auto r = sql::query_row(conn, sql, {project_id, seq}, sql::decode_opt_i64);
  if (!r) {
    if (r.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) return std::optional<int64_t>();
    return std::unexpected(db::internal(std::move(r).error()));
  }
  return *r;
}
}  // namespace

// The earliest reset whose abandoned range holds `seq`, both ends included: a range of 5 to 8
// covers 5 and 8 but not 9. When no range covers it, MIN still gives one row, holding NULL, which
// becomes none.
db::ApiResult<std::optional<int64_t>> abandoned_by(sql::Conn& conn, int64_t project_id, int64_t seq) {
  return optional_number(
      conn, "SELECT MIN(seq) FROM resets WHERE project_id = ?1 AND abandoned_from <= ?2 AND abandoned_to >= ?2",
      project_id, seq);
}

db::ApiResult<std::optional<int64_t>> reset_target(sql::Conn& conn, int64_t project_id, int64_t seq) {
  return optional_number(conn, "SELECT target FROM resets WHERE project_id = ?1 AND seq = ?2", project_id, seq);
}

}  // namespace trov::reset

namespace trov::ops {

namespace {

// Hides entries below the head of a graft that is not done. With `head_seq` 10, entries 1 to 9
// disappear while 0 and everything from 10 up stay. The text refers to the alias `m`, so a query
// that splices it in must name its mainline table `m`.
constexpr std::string_view HIDDEN =
    "NOT EXISTS (SELECT 1 FROM git_graft g WHERE g.project_id = m.project_id AND g.done = 0 AND m.seq > 0 AND m.seq "
    "< g.head_seq)";

// An absent value becomes a JSON null, so the key is still present in the object.
json::Value opt(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

// A departed client is tested before the time limit, and without a limit elapsed time never stops
// the work. This only reports: the caller has to pass the error up for the operation to end.
db::ApiResult<void> check_stop(const sql::StopContext& stop, std::chrono::steady_clock::time_point started) {
  if (sql::request_gone(stop.gone)) return std::unexpected(db::refusal(500, "internal", sql::GONE_MESSAGE));
  if (stop.limit && std::chrono::steady_clock::now() - started > *stop.limit)
    return std::unexpected(db::refusal(
        500, "internal",
        fmt::format("this transaction ran for more than {} s and was rolled back, so it would not hold up everyone "
                    "else's (TROV_TX_MAX_SECS)",
                    std::chrono::duration_cast<std::chrono::seconds>(*stop.limit).count())));
  return {};
}

json::Value to_json(const LandedRef& r) {
  json::Value e = json::Value::object();
  e.set("id", r.id.to_string());
  e.set("title", r.title);
  e.set("owner", r.owner);
  return e;
}

json::Value to_json(const LogEntry& e) {
  json::Value v = json::Value::object();
  v.set("seq", e.seq);
  v.set("tree", hash::to_hex(e.tree));
  v.set("created_at", e.created_at);
  v.set("user", opt(e.user));
  v.set("persona", opt(e.persona));
  json::Value cs = json::Value::array();
  for (const auto& c : e.changesets) cs.push(to_json(c));
  v.set("changesets", std::move(cs));
  v.set("files_changed", e.files_changed);
  v.set("git", json::Value());
  v.set("abandoned_by", opt(e.abandoned_by));
  v.set("reset_to", opt(e.reset_to));
  v.set("unlanded_by", opt(e.unlanded_by));
  json::Value un = json::Value::array();
  for (auto s : e.unlands) un.push(s);
  v.set("unlands", std::move(un));
  return v;
}

// Tolerant of bad content: a null column, text that is not JSON or a value that is not an array
// gives an empty list. Elements that are not UUID strings, or whose changeset or owner row is
// gone, are skipped, so the result can be shorter than the stored array. Its order is kept. Only a
// database failure is an error.
db::ApiResult<std::vector<LandedRef>> landed_refs(sql::Conn& conn, const std::optional<std::string>& changesets) {
  std::vector<LandedRef> out;
  if (!changesets) return out;
  auto ids = json::parse(*changesets);
  if (!ids || !ids->as_array()) return out;
  for (const auto& v : *ids->as_array()) {
    auto* s = v.as_string();
    if (!s) continue;
    auto id = Uuid::parse(*s);
    if (!id) continue;
    auto found = sql::query_row(
        conn, "SELECT c.title, u.name FROM changesets c JOIN users u ON u.id = c.owner_id WHERE c.id = ?1", *s,
        [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, std::string>> {
          return std::pair{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1))};
        });
    if (!found) {
      if (found.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) continue;
      return std::unexpected(db::internal(std::move(found).error()));
    }
    out.push_back({*id, found->first, found->second});
  }
  return out;
}

// Newest first, at most `limit` entries. The joins to lands, users and personas are outer joins,
// so an entry without a land still appears, with those fields empty. A null `seq` switches its
// filter off; the cast gives the parameter a type, which Postgres needs when it is only tested for
// NULL.
db::ApiResult<std::vector<LogEntry>> mainline_log(sql::Conn& conn, const db::ProjectAccess& access,
                                                  const std::optional<std::string>& path, std::optional<int64_t> seq,
                                                  int64_t limit) {
  std::string sql =
      "SELECT m.seq, m.tree, m.created_at, u.name, p.name, l.changesets, (SELECT COUNT(*) FROM mainline_changes mc "
      "WHERE mc.project_id = m.project_id AND mc.seq = m.seq) FROM mainline m LEFT JOIN lands l ON l.id = m.land_id "
      "LEFT JOIN users u ON u.id = l.user_id LEFT JOIN personas p ON p.id = l.persona_id WHERE m.project_id = ?1 AND "
      "(CAST(?4 AS BIGINT) IS NULL OR m.seq = ?4) AND " +
      std::string(HIDDEN);
  // Matches the path itself or anything beneath it: `src` finds `src` and `src/a.c` but not
  // `srcs/a.c`. Without a path, `?2` is still bound, as an empty string, so the parameter numbers
  // stay the same.
  if (path)
    sql += " AND m.seq IN (SELECT seq FROM mainline_changes WHERE project_id = ?1 AND (path = ?2 OR path LIKE ?2 || '/%'))";
  sql += " ORDER BY m.seq DESC LIMIT ?3";
  struct Row {
    int64_t seq;
    Bytes tree;
    std::string created_at;
    std::optional<std::string> user, persona, changesets;
    int64_t files;
  };
  auto rows = TROV_TRY(db::api(db::query_all<Row>(
      conn, sql, {access.project_id, path.value_or(""), limit, seq}, [](const sql::Row& r) -> sql::DbResult<Row> {
        return Row{TROV_TRY(r.get_i64(0)),        TROV_TRY(r.get_blob(1)),        TROV_TRY(r.get_string(2)),
                   TROV_TRY(r.get_opt_string(3)), TROV_TRY(r.get_opt_string(4)), TROV_TRY(r.get_opt_string(5)),
                   TROV_TRY(r.get_i64(6))};
      })));
  std::vector<LogEntry> out;
  // Each entry costs at least four more queries, plus one per landed changeset, so `limit` also
  // bounds the work done here.
  for (auto& row : rows) {
    LogEntry e;
    e.seq = row.seq;
    // A stored tree that is not a valid hash fails the whole call instead of dropping the entry.
    auto tree = hash::from_slice(std::string_view(row.tree));
    if (!tree) return std::unexpected(ApiError(500, "internal", "internal error: " + tree.error().display()));
    e.tree = *tree;
    e.created_at = row.created_at;
    e.user = row.user;
    e.persona = row.persona;
    e.files_changed = row.files;
    e.changesets = TROV_TRY(landed_refs(conn, row.changesets));
    e.abandoned_by = TROV_TRY(reset::abandoned_by(conn, access.project_id, e.seq));
    e.reset_to = TROV_TRY(reset::reset_target(conn, access.project_id, e.seq));
    auto ub = sql::query_row(conn, "SELECT seq FROM unlands WHERE project_id = ?1 AND land_seq = ?2",
                             {access.project_id, e.seq}, sql::decode_i64);
    if (ub) e.unlanded_by = *ub;
    else if (ub.error().kind() != sql::DbError::Kind::QueryReturnedNoRows)
      return std::unexpected(db::internal(std::move(ub).error()));
    e.unlands = TROV_TRY(unland::unlands_of(conn, access.project_id, e.seq));
    out.push_back(std::move(e));
  }
  return out;
}

// Answers one page of entries and the count of all matches, which ignores `limit` and `offset`.
db::ApiResult<std::pair<std::vector<LogEntry>, int64_t>> search_mainline(sql::Conn& conn,
                                                                         const db::ProjectAccess& access,
                                                                         const MainlineSearch& search, int64_t offset,
                                                                         int64_t limit, const sql::StopContext& stop) {
  // Started before the count query, so time spent there and on the page query already counts at
  // the first check in the loop.
  auto started = std::chrono::steady_clock::now();
  std::string q = search.q;
  // Takes an unsigned char because `std::isspace` is undefined for negative values, which bytes of
  // non-ASCII text can be.
  auto is_space = [](unsigned char c) { return std::isspace(c); };
  while (!q.empty() && is_space(q.front())) q.erase(q.begin());
  while (!q.empty() && is_space(q.back())) q.pop_back();
  // Blank input gives `%%`, which the condition below recognises as no text filter.
  std::string pattern = "%" + q + "%";
  // Both `@12` and `12` find entry 12. The number must match whole, so `1` does not find 12 this
  // way.
  std::string rev = q.starts_with("@") ? q.substr(1) : q;
  // Lowercased for matching the start of changeset and commit ids; the query uses it only from
  // four characters up, so `abc` is not tried as an id.
  std::string prefix = q;
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string path = object::normalize_path(search.path);
  bool pg = conn.is_postgres();
  // LIKE needs text, but a plain Postgres cast of bytea to text gives its hex form, hence `encode`
  // there.
  std::string gm = pg ? "encode(g.message, 'escape')" : "CAST(g.message AS TEXT)";
  std::string sm = pg ? "encode(s.message, 'escape')" : "CAST(s.message AS TEXT)";
  // Shared by the count and the page query so that both apply the same filters. An empty `?5` to
  // `?8` turns that filter off. `who` matches the user who landed or the owner of a landed
  // changeset; `since` is inclusive and `until` exclusive. The string goes through fmt, where `%`
  // is not special, so `'%%'` reaches SQL unchanged, and the placeholders are filled in the order
  // of the arguments at the end.
  std::string body = fmt::format(
      "FROM mainline m LEFT JOIN lands l ON l.id = m.land_id LEFT JOIN users u ON u.id = l.user_id "
      "WHERE m.project_id = ?1 AND m.seq > 0 AND {} AND "
      "(?2 = '%%' OR CAST(m.seq AS TEXT) = ?3 "
      "OR EXISTS (SELECT 1 FROM changesets c WHERE c.project_id = m.project_id AND c.landed_seq = m.seq AND "
      "(c.title LIKE ?2 OR c.description LIKE ?2 OR (length(?4) >= 4 AND c.id LIKE ?4 || '%'))) "
      "OR EXISTS (SELECT 1 FROM git_import g WHERE g.project_id = m.project_id AND g.seq = m.seq AND ({} LIKE ?2 OR "
      "(length(?4) >= 4 AND g.commit_id LIKE ?4 || '%'))) "
      "OR EXISTS (SELECT 1 FROM git_subtree s WHERE s.project_id = m.project_id AND s.seq = m.seq AND ({} LIKE ?2 OR "
      "s.url LIKE ?2 OR s.into_dir LIKE ?2 OR (length(?4) >= 4 AND s.commit_id LIKE ?4 || '%')))) "
      "AND (?5 = '' OR u.name = ?5 OR EXISTS (SELECT 1 FROM changesets c JOIN users o ON o.id = c.owner_id WHERE "
      "c.project_id = m.project_id AND c.landed_seq = m.seq AND o.name = ?5)) "
      "AND (?6 = '' OR m.seq IN (SELECT seq FROM mainline_changes WHERE project_id = ?1 AND (path = ?6 OR path LIKE "
      "?6 || '/%'))) "
      "AND (?7 = '' OR m.created_at >= ?7) AND (?8 = '' OR m.created_at < ?8)",
      HIDDEN, gm, sm);
  // Builds a fresh list for each query. The order fixes `?1` to `?8`; the page query appends limit
  // and offset as `?9` and `?10`.
  auto params = [&] {
    return std::vector<sql::Value>{sql::Value::integer(access.project_id), sql::Value::text(pattern),
                                   sql::Value::text(rev),                  sql::Value::text(prefix),
                                   sql::Value::text(search.who),           sql::Value::text(path),
                                   sql::Value::text(search.since),         sql::Value::text(search.until)};
  };
  int64_t total = TROV_TRY(db::api(sql::query_row(conn, "SELECT COUNT(*) " + body, params(), sql::decode_i64)));
  auto page_params = params();
  page_params.push_back(sql::Value::integer(limit));
  page_params.push_back(sql::Value::integer(offset));
  auto seqs = TROV_TRY(db::api(db::query_all<int64_t>(
      conn, "SELECT m.seq " + body + " ORDER BY m.seq DESC LIMIT ?9 OFFSET ?10", std::move(page_params), sql::decode_i64)));
  std::vector<LogEntry> entries;
  for (int64_t s : seqs) {
    // The search holds the connection: it stops like every other operation
    // when the client has gone or it ran past the transaction time limit.
    TROV_TRY(check_stop(stop, started));
    auto one = TROV_TRY(mainline_log(conn, access, std::nullopt, s, 1));
    for (auto& e : one) entries.push_back(std::move(e));
  }
  return std::pair{std::move(entries), total};
}

// Only users who performed a land are listed. Changeset owners who never landed are missing here,
// although the search's `who` filter matches them too.
db::ApiResult<std::vector<std::string>> list_landers(sql::Conn& conn, const db::ProjectAccess& access) {
  return db::api(db::query_all<std::string>(
      conn, "SELECT DISTINCT u.name FROM lands l JOIN users u ON u.id = l.user_id WHERE l.project_id = ?1 ORDER BY u.name",
      access.project_id, sql::decode_text));
}

}  // namespace trov::ops
