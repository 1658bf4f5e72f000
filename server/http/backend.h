#pragma once

// What the HTTP layer needs of the database, behind one interface: the
// readiness ping, the statistics of /metrics, the token lookup and the
// first-run facts. The database layer provides the real one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/api/error.h"
#include "server/http/caller.h"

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
  virtual std::expected<void, api::ApiError> ping() = 0;
  virtual std::expected<ServerStats, api::ApiError> server_stats() = 0;
  // The caller a token names (with the requested persona), or the lookup's refusal.
  virtual std::expected<api::Caller, api::ApiError> authenticate_token(const std::string& token,
                                                                       const std::optional<std::string>& persona) = 0;
};

}  // namespace trov::server
