/*
 * Runs the database side of pack maintenance, webhook delivery and bundle-lease search, one
 * function per operation on a connection the caller supplies. Pack work is serialised per project
 * by an advisory lock tied to the transaction, so the lock is taken right after begin. A repack
 * goes through two transactions: claim_repack commits a pack_repacks row and returns a byte
 * budget, then repack_project_locked merges and deletes that row. A row that outlives its repack
 * is what the next claim counts as a failure. Webhook functions share the webhooks table, where
 * the stored position guards against stale updates.
 */
#include "server/sql/worker_ops.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/json.h"
#include "core/names.h"

namespace trov::packs {

using sql::Conn;
using sql::DbResult;

// XOR with a constant maps different project ids to different keys. Project 5 gives
// 0x0054525650000005: ids below 2^24 sit entirely under the letters and stay readable in the key.
// The arithmetic is unsigned and converted to the signed type only at the end.
int64_t advisory_key(int64_t project) {
  const uint64_t letters = (uint64_t('T') << 48) | (uint64_t('R') << 40) | (uint64_t('V') << 32) | (uint64_t('P') << 24);
  return static_cast<int64_t>(static_cast<uint64_t>(project) ^ letters);
}

// Does not wait: false means another session holds the project. On PostgreSQL the caller must
// already have a transaction open, because outside one the lock would end with this very
// statement.
DbResult<bool> try_lock_project(Conn& conn, int64_t project) {
  if (!conn.is_postgres()) return true;
  return sql::query_row(conn, "SELECT pg_try_advisory_xact_lock(?1)", advisory_key(project), sql::decode_flag);
}

bool packs_enabled(Conn& conn) { return conn.stores().packs && conn.stores().packs->enabled(); }

DbResult<uint64_t> fold_project_locked(Conn& conn, int64_t project) {
  auto tx = TROV_TRY(conn.begin());
  // A project locked elsewhere ends the call before any folding, and the transaction is left
  // uncommitted.
  if (!TROV_TRY(try_lock_project(conn, project))) return 0;
  uint64_t folded = 0;
  if (conn.stores().packs) folded = TROV_TRY(conn.stores().packs->fold_project(conn, project, FOLD_BUDGET));
  TROV_TRY(tx.commit());
  return folded;
}

DbResult<int> repack_project_locked(Conn& conn, int64_t project, uint64_t budget) {
  // The isolation level is set before begin so that it applies to the transaction opened next.
  // Under READ COMMITTED each statement sees rows committed before it started, including those
  // committed while this transaction is running.
  TROV_TRY(sql::set_read_committed(conn));
  auto tx = TROV_TRY(conn.begin());
  // This early return leaves the pack_repacks row in place; only a run that gets the lock reaches
  // the DELETE below.
  if (!TROV_TRY(try_lock_project(conn, project))) return 0;
  int merged = 0;
  if (conn.stores().packs) {
    while (merged < REPACK_STEPS && TROV_TRY(conn.stores().packs->repack_project(conn, project, budget))) ++merged;
  }
  // Runs even when no step merged anything, since finishing is what counts. It shares the
  // transaction with the merges, so a failed commit keeps the claim row too, and a later
  // claim_repack sees an unfinished repack.
  TROV_TRY(conn.execute("DELETE FROM pack_repacks WHERE project_id = ?1", project));
  TROV_TRY(tx.commit());
  return merged;
}

DbResult<std::vector<int64_t>> list_projects(Conn& conn) {
  auto st = TROV_TRY(conn.prepare("SELECT id FROM projects ORDER BY id"));
  auto rows = TROV_TRY(st.query_map({}, sql::decode_i64));
  return rows.collect();
}

// Reads the setting strictly: text that is not wholly a decimal number falls back to 128. With the
// default, 2 failures give 128 MiB >> 2 = 32 MiB, 4 give 8 MiB, and from there on the floor holds.
// A setting of 0 is accepted and also ends at the floor.
uint64_t repack_budget(const char* max_mb_env, int64_t failures) {
  uint64_t mb = 128;
  if (max_mb_env) {
    std::string_view s = max_mb_env;
    // from_chars takes no leading plus sign, so one is removed by hand; a lone "+" then leaves an
    // empty text and the default stays.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The upper limit keeps the multiplication below in range: 2^43 MiB times 2^20 is 2^63, which
    // still fits in 64 unsigned bits.
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size() && v <= (uint64_t(1) << 43)) mb = v;
  }
  // Clamping failures to 0 to 16 keeps the shift count valid whatever number the table holds.
  uint64_t budget = (mb * 1048576) >> std::min<int64_t>(std::max<int64_t>(failures, 0), 16);
  return std::max(budget, REPACK_MIN_BUDGET);
}

// Finding a row means an earlier claim was neither completed nor forgotten. A claim 1000 seconds
// old with 0 stored failures becomes failure 1 and, by default, yields 64 MiB. With 2 stored it
// becomes failure 3 and must be at least 21600 seconds old.
DbResult<std::optional<uint64_t>> claim_repack(Conn& conn, int64_t project, int64_t now) {
  auto tx = TROV_TRY(conn.begin());
  if (conn.is_postgres() && !TROV_TRY(try_lock_project(conn, project))) return std::nullopt;
  int64_t failures = 0;
  auto row = sql::query_row(conn, "SELECT started_at, failures FROM pack_repacks WHERE project_id = ?1", project,
                            [](const sql::Row& r) -> DbResult<std::pair<int64_t, int64_t>> {
                              return std::pair{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_i64(1))};
                            });
  if (row) {
    auto [started, stored] = *row;
    int64_t age = now - started;
    if (age < REPACK_MIN_AGE_SECS) return std::nullopt;
    failures = stored + 1;
    if (failures >= 3 && age < REPACK_BACKOFF_SECS) return std::nullopt;
  } else if (row.error().kind() != sql::DbError::Kind::QueryReturnedNoRows) {
    // Having no row is the normal first claim, with 0 failures; every other query error is passed
    // on instead of being taken for a free project.
    return std::unexpected(std::move(row.error()));
  }
  TROV_TRY(conn.execute(
      "INSERT INTO pack_repacks (project_id, started_at, failures) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT (project_id) DO UPDATE SET started_at = excluded.started_at, failures = excluded.failures",
      {project, now, failures}));
  // The claim is committed before the caller starts the repack, so it survives a process that dies
  // halfway. The commit also releases the advisory lock; until repack_project_locked takes it
  // again, the fresh started_at turns other claimers away.
  TROV_TRY(tx.commit());
  if (failures > 0)
    spdlog::warn("the last repack never finished: repacking less at once project_id={} dead={}", project, failures);
  return repack_budget(std::getenv("TROV_REPACK_MAX_MB"), failures);
}

// Supplies the system clock in whole seconds, with a clock set before 1970 counted as 0.
DbResult<std::optional<uint64_t>> claim_repack(Conn& conn, int64_t project) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return claim_repack(conn, project, std::max<int64_t>(now.count(), 0));
}

// Without the row, the next claim_repack neither waits for an age nor counts a failure.
DbResult<void> forget_repack_claim(Conn& conn, int64_t project) {
  TROV_TRY(conn.execute("DELETE FROM pack_repacks WHERE project_id = ?1", project));
  return {};
}

namespace {

// "DELETE ... IN (?2, ?3 ...)" in chunks; the keys as given by `value`.
template <class T, class F>
DbResult<void> delete_in_chunks(Conn& conn, std::string_view head, int64_t project, const std::vector<T>& keys,
                                F value) {
  // The head must end in "IN (" because only the closing parenthesis is added here. 450 keys make
  // statements of 200, 200 and 50; no keys make none. Chunks are separate statements, so deleting
  // all or nothing needs a transaction around the call.
  for (size_t at = 0; at < keys.size(); at += DELETE_CHUNK) {
    size_t n = std::min(DELETE_CHUNK, keys.size() - at);
    std::string marks;
    std::vector<sql::Value> params{sql::Value::integer(project)};
    for (size_t k = 0; k < n; ++k) {
      if (k) marks += ", ";
      // ?1 is the project, so key k of a chunk is bound as ?(k + 2).
      marks += fmt::format("?{}", k + 2);
      params.push_back(value(keys[at + k]));
    }
    TROV_TRY(conn.execute(fmt::format("{}{})", head, marks), std::move(params)));
  }
  return {};
}

DbResult<void> insert_pack_stats(Conn& conn, int64_t project, const std::string& name, int64_t objects,
                                 int64_t bytes) {
  TROV_TRY(conn.execute(
      "INSERT INTO pack_stats (project_id, name, objects, bytes) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING",
      {project, name, objects, bytes}));
  return {};
}

}  // namespace

// The result counts the hashes handed in, not the rows the statements deleted. The three steps
// belong together and rely on the caller's transaction for that.
DbResult<uint64_t> record_folded_rows(Conn& conn, int64_t project, const FoldedPack& pack) {
  TROV_TRY(insert_pack_stats(conn, project, pack.name, pack.objects, pack.bytes));
  auto as_blob = [](const Hash& h) { return sql::blob(h); };
  TROV_TRY(delete_in_chunks(conn, "DELETE FROM objects WHERE project_id = ?1 AND hash IN (", project,
                            pack.object_hashes, as_blob));
  TROV_TRY(delete_in_chunks(conn, "DELETE FROM records WHERE project_id = ?1 AND hash IN (", project,
                            pack.record_hashes, as_blob));
  return pack.object_hashes.size() + pack.record_hashes.size();
}

// The new row goes in first, so pack.replaced must not contain pack.name, or that row would be
// deleted again.
DbResult<void> replace_pack_stats(Conn& conn, int64_t project, const MergedPack& pack) {
  TROV_TRY(insert_pack_stats(conn, project, pack.name, pack.objects, pack.bytes));
  return delete_in_chunks(conn, "DELETE FROM pack_stats WHERE project_id = ?1 AND name IN (", project, pack.replaced,
                          [](const std::string& n) { return sql::Value::text(n); });
}

}  // namespace trov::packs

namespace trov::api {

using sql::Conn;
using sql::DbResult;

// One element that is not a string rejects the whole filter. An empty array is valid and gives an
// empty list, which selects every event.
std::expected<std::vector<std::string>, std::string> parse_event_filter(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().display());
  if (!v->is_array()) return std::unexpected(std::string("the event filter is not a JSON array"));
  std::vector<std::string> out;
  for (const auto& e : *v->as_array()) {
    if (!e.is_string()) return std::unexpected(std::string("the event filter holds something that is not a string"));
    out.push_back(*e.as_string());
  }
  return out;
}

// A filter that does not parse is carried out of the row reader in filter_error, because returning
// an error there would fail the query for all webhooks. Column read errors do fail the whole call.
DbResult<std::vector<WebhookDelivery>> live_webhooks(Conn& conn) {
  struct Read {
    WebhookDelivery hook;
    std::optional<std::string> filter_error;
  };
  auto st = TROV_TRY(conn.prepare(
      "SELECT id, project_id, url, secret, events, last_event_id, last_error FROM webhooks WHERE deleted = 0"));
  auto rows = TROV_TRY(st.query_map({}, [](const sql::Row& r) -> DbResult<Read> {
    Read out;
    std::string events = TROV_TRY(r.get_string(4));
    out.hook.id = TROV_TRY(r.get_i64(0));
    out.hook.project_id = TROV_TRY(r.get_i64(1));
    out.hook.url = TROV_TRY(r.get_string(2));
    out.hook.secret = TROV_TRY(r.get_string(3));
    auto filter = parse_event_filter(events);
    if (filter)
      out.hook.events = std::move(*filter);
    else
      out.filter_error = std::move(filter.error());
    out.hook.last_event_id = TROV_TRY(r.get_i64(5));
    out.hook.last_error = TROV_TRY(r.get_opt_string(6));
    return out;
  }));
  // All rows are collected before the loop below writes to the same table.
  auto read = TROV_TRY(rows.collect());
  std::vector<WebhookDelivery> live;
  for (auto& r : read) {
    if (r.filter_error) {
      TROV_TRY(set_webhook_error(conn, r.hook.id, "its event filter does not read: " + *r.filter_error));
      continue;
    }
    live.push_back(std::move(r.hook));
  }
  return live;
}

// The IS NULL test is needed because NULL <> ?2 is not true in SQL, so a first error would never
// be stored. Returns 0 when the same text is already there or the id does not exist.
DbResult<uint64_t> set_webhook_error(Conn& conn, int64_t id, std::string_view error) {
  return conn.execute("UPDATE webhooks SET last_error = ?2 WHERE id = ?1 AND (last_error IS NULL OR last_error <> ?2)",
                      {id, error});
}

// Compare and set on the position: if 40 was read and another worker has since stored 50, an
// update to 45 matches no row and 50 stays. That case also returns success, and the error text is
// then not stored either. An empty new_last_error clears the column.
DbResult<void> advance_webhook(Conn& conn, int64_t id, int64_t new_last_event_id,
                               std::optional<std::string> new_last_error, int64_t read_last_event_id) {
  TROV_TRY(conn.execute("UPDATE webhooks SET last_event_id = ?2, last_error = ?3 WHERE id = ?1 AND last_event_id = ?4",
                        {id, new_last_event_id, new_last_error, read_last_event_id}));
  return {};
}

}  // namespace trov::api

namespace trov::gitimport {

// The comparison is strict, so a lease that ends exactly at `now` is not yet reported. This only
// searches; the rows keep their state.
sql::DbResult<std::vector<std::string>> expired_bundle_leases(sql::Conn& conn, std::string_view now) {
  auto st = TROV_TRY(conn.prepare(
      "SELECT id FROM git_bundles WHERE state IN ('queued', 'running') AND (lease_until IS NULL OR lease_until < ?1)"));
  auto rows = TROV_TRY(st.query_map(now, sql::decode_text));
  return rows.collect();
}

}  // namespace trov::gitimport
