#pragma once

// Pack maintenance on the database: folding loose `objects` and `records`
// rows into packs, the per-project lock and the repack claim that keep
// server nodes apart, repacking in one transaction, and the worker loop.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "server/sql/conn.h"
#include "server/sql/db.h"
#include "server/store/pending_pack.h"

namespace trov::packs {

inline constexpr uint64_t FOLD_BUDGET = 0x2000000;  // 32 MiB
inline constexpr int64_t LOCK_LETTERS = 0x54525650;  // "TRVP"

// The working set of one fold pass.
struct FoldSet {
  PendingPack pack;
  struct ExternalRow {
    Hash id;
    uint8_t kind;
    bool z;
  };
  std::vector<ExternalRow> external_rows;
  std::vector<Hash> folded_objects;
  std::vector<Hash> folded_records;
  std::vector<Hash> folded_blobs;
  uint64_t budget = FOLD_BUDGET;
};

struct FoldResult {
  std::string name;
  uint64_t objects = 0;
  uint64_t length = 0;
  std::vector<Hash> folded_objects;
  std::vector<Hash> folded_records;
  std::vector<Hash> folded_blobs;
};

// "blob {} of project {} does not match its hash" for a blob that is not its id.
CoreResult<void> check_blob_hash(int64_t project, const Hash& id, uint8_t kind, BytesView data);

CoreResult<std::optional<FoldSet>> collect_loose_rows(sql::Conn& conn, int64_t project, uint64_t budget);
CoreResult<void> load_external_rows(FoldSet& set, int64_t project);
CoreResult<std::optional<FoldResult>> write_fold_pack(const PackStore& s, PackTables* db, int64_t project, FoldSet& set);
CoreResult<uint64_t> record_folded_rows(sql::Conn& conn, int64_t project, const FoldResult& r);
// The whole pass in one transaction; the number of rows folded (0: nothing
// to do, or the project is locked by another node).
CoreResult<uint64_t> fold_project(sql::Conn& conn, int64_t project, uint64_t budget = FOLD_BUDGET);

// The project's maintenance lock inside the caller's transaction: granted
// always on SQLite; pg_try_advisory_xact_lock on PostgreSQL.
CoreResult<bool> try_lock_project(sql::Conn& conn, int64_t project);
// The repack budget after `failures` unfinished repacks (TROV_REPACK_MAX_MB).
uint64_t repack_budget(uint64_t failures);
// Claims a repack in a transaction of its own: none to skip, or the budget.
CoreResult<std::optional<uint64_t>> claim_repack(sql::Conn& conn, int64_t project, int64_t now_seconds);
// Merges, replaces the stats and closes the claim in one transaction.
CoreResult<std::optional<RepackResult>> repack_project(sql::Conn& conn, int64_t project, uint64_t budget);

// One maintenance pass over every project: folds, repacks where the claim
// allows, and deletes retired items; true when it did work.
CoreResult<bool> maintain_once(const sql::Db& db, const PackStore& s);
// The worker: first after TROV_PACK_MAINTAIN_DELAY, then every
// TROV_PACK_MAINTAIN_EVERY seconds, until `stop` is set.
void maintain(const sql::Db& db, const PackStore& s, const std::atomic<bool>& stop);

}  // namespace trov::packs
