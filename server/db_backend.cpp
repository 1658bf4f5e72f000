/*
 * Runs the HTTP layer's database requests through the blocking helpers, which hand each lambda a
 * connection and turn its outcome into a value or an ApiError. Only authentication passes on the
 * caller's `gone` flag; the ping and the statistics pass null in its place.
 */
#include "server/db_backend.h"

#include "server/api/error.h"
#include "server/db/tokens.h"
#include "server/http/blocking.h"
#include "server/http/metrics.h"

namespace trov::server {

std::expected<void, ApiError> DbBackend::ping() {
  return api::blocking(db_, nullptr, [](sql::Conn& c) -> sql::DbResult<void> {
    TROV_TRY(c.execute_batch("SELECT 1"));
    return {};
  });
}

std::expected<ServerStats, ApiError> DbBackend::server_stats() {
  return api::blocking(db_, nullptr, [](sql::Conn& c) -> sql::DbResult<ServerStats> {
    ServerStats s;
    // Unlike the counts further down, a failure here fails the whole call. A state that no
    // changeset is in has no entry.
    auto st = TROV_TRY(c.prepare("SELECT state, COUNT(*) FROM changesets GROUP BY state"));
    auto rows = TROV_TRY(st.query_map({}, [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, int64_t>> {
      return std::make_pair(TROV_TRY(r.get_string(0)), TROV_TRY(r.get_i64(1)));
    }));
    s.changesets = TROV_TRY(rows.collect());
    // A count that fails reads 0; the others go on.
    auto count = [&c](const char* q) -> int64_t {
      auto v = c.attempt([&] { return sql::query_row(c, q, {}, [](const sql::Row& r) { return r.get_i64(0); }); });
      return v ? *v : 0;
    };
    s.projects = count("SELECT COUNT(*) FROM projects");
    s.users = count("SELECT COUNT(*) FROM users WHERE disabled = 0");
    s.lands = count("SELECT COUNT(*) FROM lands");
    // Adds the rows of objects to the totals in pack_stats. SUM over no rows is NULL, which
    // COALESCE makes 0, and the cast keeps the result a 64-bit integer on PostgreSQL, where
    // summing bigints yields numeric.
    s.objects = count(
        "SELECT CAST((SELECT COUNT(*) FROM objects) + (SELECT COALESCE(SUM(objects), 0) FROM pack_stats) AS BIGINT)");
    s.packs = hosting::pack_counters();
    return s;
  });
}

std::expected<db::Caller, ApiError> DbBackend::authenticate_token(const std::string& token,
                                                                  const std::optional<std::string>& persona,
                                                                  std::shared_ptr<std::atomic<bool>> gone) {
  return api::blocking_api(db_, std::move(gone),
                           [&](sql::Conn& c) { return db::authenticate_token(c, token, persona); });
}

}  // namespace trov::server
