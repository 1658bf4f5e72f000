#pragma once

// The database operations of the background workers and of start-up that
// are plain statements: pack-maintenance bookkeeping (projects, repack claims,
// pack statistics, the advisory lock), webhook delivery (live webhooks, their
// last error and delivery position), and the git-import runner's search for
// expired leases. Each is one operation for sql::run_blocking; the workers
// that drive them, and the pack store's own work, live with their subsystems.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "server/sql/conn.h"

namespace trov::packs {

// The PostgreSQL advisory-lock key of a project: the id XOR "TRVP" in bits 24 to 55.
int64_t advisory_key(int64_t project);
// PostgreSQL: "SELECT pg_try_advisory_xact_lock(?1)", held to the end of the
// top-level transaction; SQLite: always granted.
sql::DbResult<bool> try_lock_project(sql::Conn& conn, int64_t project);

// Whether the connection's pack store keeps packs (TROV_PACKS is not "0").
bool packs_enabled(sql::Conn& conn);

inline constexpr uint64_t FOLD_BUDGET = 33554432;
inline constexpr int REPACK_STEPS = 8;
// Folds the project's loose rows in one operation under the project's lock;
// 0 when another node holds it or there was nothing to fold.
sql::DbResult<uint64_t> fold_project_locked(sql::Conn& conn, int64_t project);
// Merges the project's packs in up to 8 steps under READ COMMITTED and the
// project's lock, then deletes its repack claim; the steps that merged.
sql::DbResult<int> repack_project_locked(sql::Conn& conn, int64_t project, uint64_t budget);

// The ids of all projects, in order.
sql::DbResult<std::vector<int64_t>> list_projects(sql::Conn& conn);

inline constexpr int64_t REPACK_MIN_AGE_SECS = 900;
inline constexpr int64_t REPACK_BACKOFF_SECS = 21600;
inline constexpr uint64_t REPACK_MIN_BUDGET = 8388608;
// TROV_REPACK_MAX_MB (default 128) in bytes, halved per failure (at most 16
// times), never below 8 MiB.
uint64_t repack_budget(const char* max_mb_env, int64_t failures);

// Claims a repack of the project: its byte budget, or none when another
// node holds the project or an earlier claim is too recent. `now` is Unix seconds.
sql::DbResult<std::optional<uint64_t>> claim_repack(sql::Conn& conn, int64_t project, int64_t now);
sql::DbResult<std::optional<uint64_t>> claim_repack(sql::Conn& conn, int64_t project);
sql::DbResult<void> forget_repack_claim(sql::Conn& conn, int64_t project);

// What writing a fold's pack yields.
struct FoldedPack {
  std::string name;
  int64_t objects = 0;
  int64_t bytes = 0;
  std::vector<Hash> object_hashes;
  std::vector<Hash> record_hashes;
  std::vector<Hash> external_hashes;  // folded objects whose data lived in the blob store
};
// What merging packs yields.
struct MergedPack {
  std::string name;
  int64_t objects = 0;
  int64_t bytes = 0;
  std::vector<std::string> replaced;
};

inline constexpr size_t DELETE_CHUNK = 200;

// The stats row of the written pack, then the folded object and record rows
// deleted, 200 hashes per statement. The number of hashes removed. (Retiring
// the external blobs is the pack store's, under its own lock.)
sql::DbResult<uint64_t> record_folded_rows(sql::Conn& conn, int64_t project, const FoldedPack& pack);
// The stats row of the merged pack, and the rows of the packs it replaces.
sql::DbResult<void> replace_pack_stats(sql::Conn& conn, int64_t project, const MergedPack& pack);

}  // namespace trov::packs

namespace trov::api {

struct WebhookDelivery {
  int64_t id = 0;
  int64_t project_id = 0;
  std::string url;
  std::string secret;
  std::vector<std::string> events;  // the filter; empty selects every event
  int64_t last_event_id = 0;
  std::optional<std::string> last_error;
  bool operator==(const WebhookDelivery&) const = default;
};

// The webhook's events filter: a JSON array of strings, white space around it
// allowed; anything else is the reader's message.
std::expected<std::vector<std::string>, std::string> parse_event_filter(std::string_view text);

// Every webhook that is not deleted. A webhook whose stored filter does not
// read is left out, and the reason is stored as its last error, so that it
// never receives events it did not ask for.
sql::DbResult<std::vector<WebhookDelivery>> live_webhooks(sql::Conn& conn);
// Stores a failure text, writing only when it differs; the rows changed.
sql::DbResult<uint64_t> set_webhook_error(sql::Conn& conn, int64_t id, std::string_view error);
// Moves the delivery position and stores the outcome, only if the stored
// position is still the one read.
sql::DbResult<void> advance_webhook(sql::Conn& conn, int64_t id, int64_t new_last_event_id,
                                    std::optional<std::string> new_last_error, int64_t read_last_event_id);

}  // namespace trov::api

namespace trov::gitimport {

// Bundle imports queued or running whose lease is missing or over; `now` is
// RFC 3339 UTC with whole seconds and "Z".
sql::DbResult<std::vector<std::string>> expired_bundle_leases(sql::Conn& conn, std::string_view now);

}  // namespace trov::gitimport
