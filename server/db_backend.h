/*
 * Implements the Backend interface over one database handle, taken at construction and used by the
 * queries.
 */
#pragma once

// The HTTP layer's view of the server database.

#include "server/http/backend.h"
#include "server/sql/db.h"

namespace trov::server {

class DbBackend : public Backend {
 public:
  explicit DbBackend(sql::Db db) : db_(std::move(db)) {}
  std::expected<void, ApiError> ping() override;
  std::expected<ServerStats, ApiError> server_stats() override;
  std::expected<db::Caller, ApiError> authenticate_token(const std::string& token,
                                                         const std::optional<std::string>& persona,
                                                         std::shared_ptr<std::atomic<bool>> gone) override;
  // The reference is to the member itself, so it must not be used after this object is destroyed.
  const sql::Db& db() const override { return db_; }

 private:
  sql::Db db_;
};

}  // namespace trov::server
