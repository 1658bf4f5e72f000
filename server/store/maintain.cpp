/*
 * Moves loose rows into packs and merges small packs, project by project, from a worker loop that
 * sleeps between passes. A fold collects rows into a FoldSet, loads contents held in the blob
 * store, publishes one pack, and only then records its stats and deletes the rows it replaces. A
 * repack first needs a claim, a row in pack_repacks that stays behind when the repack does not
 * finish and so shrinks the next attempt. Without a blob store each fold or repack is one
 * transaction; with one, the pack is written between transactions.
 */
#include "server/store/maintain.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/changeset_record.h"
#include "core/compress.h"
#include "server/store/conn_store.h"
#include "server/store/errors.h"
#include "server/store/objects.h"
#include "server/store/sql_util.h"

namespace trov::packs {

namespace {

using store::core;
// Numbering starts at 2 because ?1 is the project id in the statement that uses this list.
std::string in_list(size_t n) { return store::placeholders(2, n); }

// Deletes in batches of 200 ids to bound the parameters of one statement: 450 ids run as 200, 200
// and 50, and an empty list runs nothing. The table name is formatted into the SQL, so it must be
// a fixed name and not input. The caller's counter is added to, not reset, so one counter can span
// several tables.
CoreResult<void> delete_rows(sql::Conn& conn, const char* table, int64_t project, const std::vector<Hash>& ids,
                             uint64_t& deleted) {
  for (size_t i = 0; i < ids.size(); i += 200) {
    size_t n = std::min<size_t>(200, ids.size() - i);
    std::vector<sql::Value> values = {sql::Value::integer(project)};
    for (size_t k = 0; k < n; ++k) values.push_back(sql::blob(ids[i + k]));
    deleted += TROV_TRY(core(conn.execute(
        fmt::format("DELETE FROM {} WHERE project_id = ?1 AND hash IN ({})", table, in_list(n)), std::move(values))));
  }
  return {};
}

uint64_t env_u64(const char* name, uint64_t fallback) { return parse_seconds(std::getenv(name), fallback); }

}  // namespace

CoreResult<void> check_blob_hash(int64_t project, const Hash& id, uint8_t kind, BytesView data) {
  // Only kind 1 is hashed; for every other kind this returns success without looking at the bytes.
  if (kind == 1 && object::hash_object(ObjectKind::Blob, data) != id)
    return std::unexpected(
        CoreError::corrupt(fmt::format("blob {} of project {} does not match its hash", hash::short_hex(id), project)));
  return {};
}

// Reads at most 500 object rows and 500 record rows, in hash order, so a large backlog takes
// several passes. Only ids put in the folded lists are deleted later; a row left out here stays
// loose for another pass. The first row that fails to decode or match its hash ends the whole
// collection with an error.
CoreResult<std::optional<FoldSet>> collect_loose_rows(sql::Conn& conn, int64_t project, uint64_t budget) {
  FoldSet set;
  set.budget = budget;
  db::ConnObjects objects(conn);
  struct Row {
    Bytes hash;
    db::ObjectRow row;
  };
  auto st = TROV_TRY(core(conn.prepare("SELECT hash, kind, data, z, ext FROM objects WHERE project_id = ?1 ORDER BY hash LIMIT 500")));
  auto rows = TROV_TRY(core(TROV_TRY(core(st.query_map({project}, [](const sql::Row& r) -> sql::DbResult<Row> {
                                Row out;
                                out.hash = TROV_TRY(r.get_blob(0));
                                out.row.kind = TROV_TRY(r.get_u8(1));
                                out.row.data = TROV_TRY(r.get_blob(2));
                                out.row.z = TROV_TRY(r.get_bool(3));
                                out.row.ext = TROV_TRY(r.get_bool(4));
                                return out;
                              }))).collect()));
  for (auto& r : rows) {
    // The budget is tested before a row is added, so the pack can end above it by the last
    // object's size.
    if (set.pack.bytes >= budget) break;
    Hash id = TROV_TRY(hash::from_slice(r.hash));
    // The content of such a row is not in the database, so only its id, kind and z flag are kept
    // for load_external_rows. It adds nothing to pack.bytes yet.
    if (r.row.ext) {
      set.external_rows.push_back({id, r.row.kind, r.row.z});
      continue;
    }
    // A row stored as a delta names a base, which is passed on as a hint for building the pack. A
    // row that does not parse as a delta, or names itself as base, just gives no hint.
    if (r.row.z) {
      if (auto d = codec::parse_blob_delta(r.row.data); d && *d && (*d)->base != id) set.pack.add_hint(id, (*d)->base);
    }
    auto decoded = TROV_TRY(db::decode_object_row(objects, project, id, r.row, false));
    TROV_TRY(check_blob_hash(project, id, r.row.kind, decoded.content));
    set.pack.add(id, r.row.kind, std::move(decoded.content));
    set.folded_objects.push_back(id);
  }
  // Records get only the budget that the objects left over.
  if (set.pack.bytes < budget) {
    auto rst = TROV_TRY(core(conn.prepare("SELECT hash, data FROM records WHERE project_id = ?1 ORDER BY hash LIMIT 500")));
    auto recs = TROV_TRY(core(TROV_TRY(core(rst.query_map({project}, [](const sql::Row& r) -> sql::DbResult<std::pair<Bytes, Bytes>> {
                                  Bytes h = TROV_TRY(r.get_blob(0));
                                  Bytes d = TROV_TRY(r.get_blob(1));
                                  return std::pair<Bytes, Bytes>(std::move(h), std::move(d));
                                }))).collect()));
    for (auto& [h, data] : recs) {
      if (set.pack.bytes >= budget) break;
      Hash id = TROV_TRY(hash::from_slice(h));
      // A record is checked against the id computed from its data before it may replace its row.
      if (codec::record_id(data) != id)
        return std::unexpected(CoreError::corrupt(
            fmt::format("changeset record {} of project {} does not match its hash", hash::short_hex(id), project)));
      set.pack.add(id, pack::KIND_RECORD, std::move(data));
      set.folded_records.push_back(id);
    }
  }
  // A set with only external rows still counts as work, although its pack is empty until
  // load_external_rows runs.
  if (set.pack.ids.empty() && set.external_rows.empty()) return std::optional<FoldSet>();
  return std::optional<FoldSet>(std::move(set));
}

// Fetches contents in batches of 32, so 70 rows take batches of 32, 32 and 6. The budget is tested
// between batches only, so one batch may carry the pack past it. Rows not reached are in no folded
// list and keep both their row and their blob.
CoreResult<void> load_external_rows(FoldSet& set, int64_t project) {
  if (set.external_rows.empty()) return {};
  auto bs = blobstore::current();
  if (!bs) return std::unexpected(CoreError::store("rows whose data is in the blob store, but no blob store"));
  for (size_t i = 0; i < set.external_rows.size() && set.pack.bytes < set.budget; i += 32) {
    size_t n = std::min<size_t>(32, set.external_rows.size() - i);
    std::vector<std::string> keys;
    for (size_t k = 0; k < n; ++k) keys.push_back(blobstore::object_key(project, set.external_rows[i + k].id));
    auto values = TROV_TRY(fetch_all(*bs, keys));
    for (size_t k = 0; k < n; ++k) {
      const auto& row = set.external_rows[i + k];
      // Values are matched to rows by position, so the keys must be built in the order of
      // external_rows.
      Bytes content = TROV_TRY(codec::decode_stored(std::move(values[k]), row.z));
      TROV_TRY(check_blob_hash(project, row.id, row.kind, content));
      set.pack.add(row.id, row.kind, std::move(content));
      set.folded_objects.push_back(row.id);
      // Listed a second time because two things go away for such a row: the database row and the
      // blob store object.
      set.folded_blobs.push_back(row.id);
    }
  }
  return {};
}

// Builds and publishes one pack from the set; an empty pack publishes nothing and returns none.
// The database rows are untouched here, so a failure leaves them in place. A null db is what
// callers pass when a blob store is in use.
CoreResult<std::optional<FoldResult>> write_fold_pack(const PackStore& s, PackTables* db, int64_t project, FoldSet& set) {
  if (set.pack.empty()) return std::optional<FoldResult>();
  s.count(OBJECTS_WRITTEN, set.pack.ids.size());
  std::vector<pack::PackObject> objects;
  for (const Hash& id : set.pack.ids) objects.push_back({id, set.pack.items.at(id).kind});
  // The builder asks for contents by index, so objects must stay unchanged until build returns.
  auto built = TROV_TRY(pack::build(objects, set.pack.hints, true, [&](size_t i) -> CoreResult<Bytes> {
    return set.pack.items.at(objects[i].id).bytes;
  }));
  TROV_TRY(publish_pack(s, db, project, built, {}));
  return std::optional<FoldResult>(FoldResult{built.name, built.object_count, built.pack_length(), set.folded_objects,
                                              set.folded_records, set.folded_blobs});
}

// Call it inside a transaction, after the pack is published: the stats row and the deletions then
// take effect together, and no row goes before its pack exists. The result is the number of rows
// the deletes report, objects and records added up.
CoreResult<uint64_t> record_folded_rows(sql::Conn& conn, int64_t project, const FoldResult& r) {
  SqlPackTables tables(conn);
  TROV_TRY(tables.insert_pack_stats(project, r.name, r.objects, r.length));
  uint64_t deleted = 0;
  TROV_TRY(delete_rows(conn, "objects", project, r.folded_objects, deleted));
  TROV_TRY(delete_rows(conn, "records", project, r.folded_records, deleted));
  const PackStore& s = store_of(conn);
  {
    // The blobs are queued with the time of retirement and not deleted at this point;
    // maintain_once calls delete_retired_pack at the end of a pass. The list belongs to the shared
    // PackStore, hence the mutex.
    std::lock_guard g(s.retired_mu);
    auto now = std::chrono::steady_clock::now();
    for (const Hash& id : r.folded_blobs) s.retired.push_back({false, project, blobstore::object_key(project, id), now});
  }
  s.count(ROWS_FOLDED, deleted);
  return deleted;
}

CoreResult<uint64_t> fold_project(sql::Conn& conn, int64_t project, uint64_t budget) {
  auto tx = TROV_TRY(core(conn.begin()));
  if (!TROV_TRY(try_lock_project(conn, project))) return 0;
  auto set = TROV_TRY(collect_loose_rows(conn, project, budget));
  if (!set) return 0;
  TROV_TRY(load_external_rows(*set, project));
  const PackStore& s = store_of(conn);
  SqlPackTables tables(conn);
  // Without a blob store the pack goes through tables on this same connection, so the pack, its
  // stats and the row deletions are committed together.
  auto written = TROV_TRY(write_fold_pack(s, s.blob_store ? nullptr : &tables, project, *set));
  if (!written) return 0;
  uint64_t n = TROV_TRY(record_folded_rows(conn, project, *written));
  TROV_TRY(core(tx.commit()));
  return n;
}

// Does not wait: false means another transaction holds the lock. PostgreSQL frees it when the
// transaction ends, so it has to be taken anew in each transaction.
CoreResult<bool> try_lock_project(sql::Conn& conn, int64_t project) {
  if (!conn.is_postgres()) return true;
  // The shift leaves the low 24 bits to the project id, so project 5 gives 0x54525650000005. XOR
  // with a constant keeps the keys of different projects different.
  int64_t key = project ^ (LOCK_LETTERS << 24);
  return core(sql::query_row(conn, "SELECT pg_try_advisory_xact_lock(?1)", key, sql::decode_flag));
}

// Each unfinished repack halves the budget, down to a floor of 8 MiB. With the default of 128, one
// failure gives 64 MiB, two give 32 MiB, and five would give 4 MiB but are raised to 8. The floor
// also lifts a smaller configured value.
uint64_t repack_budget(uint64_t failures) {
  const char* v = std::getenv("TROV_REPACK_MAX_MB");
  uint64_t mb = parse_seconds(v, 128);
  // A budget too large to count in bytes is held at the largest count.
  uint64_t budget = mb > (UINT64_MAX >> 20) ? UINT64_MAX : mb << 20;
  // The cap keeps the shift below the 64 bits of the type, beyond which it would be undefined.
  budget >>= std::min<uint64_t>(failures, 16);
  return std::max<uint64_t>(budget, 8388608);
}

// A row in pack_repacks means a repack began and has not closed its claim. It is taken for running
// during the first 899 seconds and for dead after that: with a start at 1000, the next claim
// succeeds from 1900 on. The lock and the transaction keep two nodes from both reading the old row
// and claiming.
CoreResult<std::optional<uint64_t>> claim_repack(sql::Conn& conn, int64_t project, int64_t now) {
  using R = std::optional<uint64_t>;
  auto tx = TROV_TRY(core(conn.begin()));
  if (conn.is_postgres() && !TROV_TRY(try_lock_project(conn, project))) {
    TROV_TRY(core(tx.rollback()));
    return R();
  }
  auto st = TROV_TRY(core(conn.prepare("SELECT started_at, failures FROM pack_repacks WHERE project_id = ?1")));
  auto rows = TROV_TRY(core(TROV_TRY(core(st.query_map({project}, [](const sql::Row& r) -> sql::DbResult<std::pair<int64_t, int64_t>> {
                              int64_t a = TROV_TRY(r.get_i64(0));
                              int64_t b = TROV_TRY(r.get_i64(1));
                              return std::pair<int64_t, int64_t>(a, b);
                            }))).collect()));
  uint64_t f = 0;
  if (!rows.empty()) {
    auto [started, failures] = rows[0];
    if (now - started <= 899) {
      TROV_TRY(core(tx.rollback()));
      return R();
    }
    // The leftover claim itself counts as one more failure, on top of those stored; a negative
    // stored count is read as 0.
    f = uint64_t(std::max<int64_t>(failures, 0)) + 1;
    // From the third failure on, a new try must wait until 21600 seconds, six hours, after the
    // last start, so a project that keeps failing does not take up every pass.
    if (f >= 3 && now - started <= 21599) {
      TROV_TRY(core(tx.rollback()));
      return R();
    }
  }
  TROV_TRY(core(conn.execute("INSERT INTO pack_repacks (project_id, started_at, failures) VALUES (?1, ?2, ?3)\n"
                             "         ON CONFLICT (project_id) DO UPDATE SET started_at = excluded.started_at, failures = excluded.failures",
                             {project, now, int64_t(f)})));
  // Committed before any repacking begins, so the claim outlives a repack that fails or a process
  // that dies.
  TROV_TRY(core(tx.commit()));
  if (f > 0) spdlog::warn("the last repack never finished: repacking less at once (project_id={}, dead={})", project, f);
  return R(repack_budget(f));
}

CoreResult<std::optional<RepackResult>> repack_project(sql::Conn& conn, int64_t project, uint64_t budget) {
  using R = std::optional<RepackResult>;
  auto tx = TROV_TRY(core(conn.begin()));
  if (!TROV_TRY(try_lock_project(conn, project))) return R();
  const PackStore& s = store_of(conn);
  SqlPackTables tables(conn);
  PackTables* db = s.blob_store ? nullptr : &tables;
  auto merged = TROV_TRY(merge_small_packs(s, db, project, budget));
  if (merged) TROV_TRY(replace_pack_stats(tables, project, *merged));
  // The claim is closed even when there was nothing to merge, which resets the failure count. An
  // error above returns before this, so the claim row stays and counts as a failure next time.
  TROV_TRY(core(conn.execute("DELETE FROM pack_repacks WHERE project_id = ?1", {project})));
  TROV_TRY(core(tx.commit()));
  return merged;
}

namespace {

// Runs op on a connection lent by run_blocking, which deals in database errors. A CoreError from
// op is converted on the way through and converted back for the caller.
template <class T, class F>
CoreResult<T> run_op(const sql::Db& db, F&& op) {
  auto r = sql::run_blocking(db, sql::StopContext::worker(), false, [&](sql::Conn& c) -> sql::DbResult<T> {
    auto v = op(c);
    if (!v) return std::unexpected(to_db_error(v.error()));
    return std::move(*v);
  });
  if (!r) return std::unexpected(from_db_error(r.error()));
  return std::move(*r);
}

// With a blob store the pack is written outside any transaction: collect in
// one, publish with none, record in a second. A recording that fails leaves
// the pack published and the rows in place; a later pass packs them again.
CoreResult<uint64_t> fold_stepwise(const sql::Db& db, const PackStore& s, int64_t project) {
  auto set = TROV_TRY(run_op<std::optional<FoldSet>>(db, [&](sql::Conn& c) -> CoreResult<std::optional<FoldSet>> {
    auto tx = TROV_TRY(core(c.begin()));
    // The lock lasts only as long as this transaction, so it covers the collecting but not the
    // loading and publishing that follow.
    if (!TROV_TRY(try_lock_project(c, project))) return std::optional<FoldSet>();
    auto got = TROV_TRY(collect_loose_rows(c, project, FOLD_BUDGET));
    TROV_TRY(core(tx.commit()));
    return got;
  }));
  if (!set) return 0;
  TROV_TRY(load_external_rows(*set, project));
  auto written = TROV_TRY(write_fold_pack(s, nullptr, project, *set));
  if (!written) return 0;
  return run_op<uint64_t>(db, [&](sql::Conn& c) -> CoreResult<uint64_t> {
    auto tx = TROV_TRY(core(c.begin()));
    uint64_t n = TROV_TRY(record_folded_rows(c, project, *written));
    TROV_TRY(core(tx.commit()));
    return n;
  });
}

// Merging without a transaction, then the stats and the claim in one.
CoreResult<bool> repack_stepwise(const sql::Db& db, const PackStore& s, int64_t project, uint64_t budget) {
  // A failed merge returns here with the claim still open, so claim_repack later counts it as a
  // failure.
  auto merged = TROV_TRY(merge_small_packs(s, nullptr, project, budget));
  return run_op<bool>(db, [&](sql::Conn& c) -> CoreResult<bool> {
    auto tx = TROV_TRY(core(c.begin()));
    SqlPackTables tables(c);
    if (merged) TROV_TRY(replace_pack_stats(tables, project, *merged));
    TROV_TRY(core(c.execute("DELETE FROM pack_repacks WHERE project_id = ?1", {project})));
    TROV_TRY(core(tx.commit()));
    return merged.has_value();
  });
}

}  // namespace

// Handles projects in id order, folding before repacking in each. The first error ends the pass,
// leaving later projects and the retired items to the next one.
CoreResult<bool> maintain_once(const sql::Db& db, const PackStore& s) {
  auto projects = TROV_TRY(run_op<std::vector<int64_t>>(db, [](sql::Conn& c) -> CoreResult<std::vector<int64_t>> {
    auto st = TROV_TRY(core(c.prepare("SELECT id FROM projects ORDER BY id")));
    return core(TROV_TRY(core(st.query_map({}, sql::decode_i64))).collect());
  }));
  const bool stepwise = s.blob_store != nullptr;
  bool worked = false;
  for (int64_t p : projects) {
    uint64_t folded = stepwise ? TROV_TRY(fold_stepwise(db, s, p))
                               : TROV_TRY(run_op<uint64_t>(db, [&](sql::Conn& c) { return fold_project(c, p); }));
    worked = worked || folded > 0;
    // Wall-clock seconds, because started_at is stored in the database and compared by other nodes
    // and after restarts, where a steady clock would mean nothing.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto claim = TROV_TRY(run_op<std::optional<uint64_t>>(
        db, [&](sql::Conn& c) { return claim_repack(c, p, std::max<int64_t>(now, 0)); }));
    if (!claim) continue;
    bool repacked = stepwise ? TROV_TRY(repack_stepwise(db, s, p, *claim))
                             : TROV_TRY(run_op<bool>(db, [&](sql::Conn& c) -> CoreResult<bool> {
                                 return TROV_TRY(repack_project(c, p, *claim)).has_value();
                               }));
    worked = worked || repacked;
  }
  // Runs even if no project had work, and does not affect the returned flag.
  TROV_TRY(run_op<int>(db, [&](sql::Conn& c) -> CoreResult<int> {
    SqlPackTables t(c);
    TROV_TRY(delete_retired_pack(s, s.blob_store ? nullptr : &t));
    return 0;
  }));
  return worked;
}

void maintain(const sql::Db& db, const PackStore& s, const std::atomic<bool>& stop) {
  // Sleeps in steps of 100 ms so that a stop is noticed soon. The cap of 2^30 seconds, about 34
  // years, keeps the deadline from overflowing the clock.
  auto sleep = [&](uint64_t seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<uint64_t>(seconds, 1u << 30));
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  sleep(maintain_delay());
  const uint64_t every = env_u64("TROV_PACK_MAINTAIN_EVERY", 60);
  while (!stop.load()) {
    // A failed pass is only logged; the loop goes on and tries again after the usual pause.
    auto r = maintain_once(db, s);
    if (!r)
      spdlog::error("maintaining packs: {}", store::error_chain(r.error()));
    else if (*r)
      spdlog::info("packs maintained");
    sleep(every);
  }
}

}  // namespace trov::packs
