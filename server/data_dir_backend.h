#pragma once

// The server state behind the HTTP layer until the database layer provides it:
// the SQLite file of the data directory, pinged by opening it; no tokens are
// known, so every token is refused.

#include <filesystem>

#include "server/http/backend.h"

namespace trov::server {

class DataDirBackend : public Backend {
 public:
  explicit DataDirBackend(std::filesystem::path db_file) : db_file_(std::move(db_file)) {}
  // Creates the data directory and the database file when missing.
  static std::expected<void, std::string> prepare(const std::filesystem::path& data_dir);

  std::expected<void, api::ApiError> ping() override;
  std::expected<ServerStats, api::ApiError> server_stats() override;
  std::expected<api::Caller, api::ApiError> authenticate_token(const std::string& token,
                                                               const std::optional<std::string>& persona) override;

 private:
  std::filesystem::path db_file_;
};

}  // namespace trov::server
