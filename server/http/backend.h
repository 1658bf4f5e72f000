#pragma once

// What the HTTP layer needs of the database, behind one interface: the
// readiness ping, the statistics of /metrics, the token lookup, and the
// database itself for the operations that route handlers run. The database
// layer provides the real one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/api/error.h"
#include "server/db/caller.h"
#include "server/sql/db.h"

namespace trov::server {

struct PackCounter {
  std::string name;
  std::string help;
  uint64_t value = 0;
};

struct ServerStats {
  int64_t projects = 0;
  int64_t users = 0;
  int64_t lands = 0;
  int64_t objects = 0;
  std::vector<std::pair<std::string, int64_t>> changesets;  // state, count
  std::vector<PackCounter> packs;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // "SELECT 1".
  virtual std::expected<void, ApiError> ping() = 0;
  virtual std::expected<ServerStats, ApiError> server_stats() = 0;
  // The caller a token names (with the requested persona), or the lookup's refusal.
  virtual std::expected<db::Caller, ApiError> authenticate_token(const std::string& token,
                                                                 const std::optional<std::string>& persona,
                                                                 std::shared_ptr<std::atomic<bool>> gone) = 0;
  // The database the handlers' operations run on (through api::blocking).
  virtual const sql::Db& db() const = 0;
};

}  // namespace trov::server
