/*
 * Prepares the data directory with its SQLite file and answers pings by running a trivial
 * statement on a connection opened for that call alone. The flags decide about a missing file:
 * prepare creates it, while ping has no create flag and so reports a deleted file as an error.
 * Statistics and token checks answer with fixed errors.
 */
#include "server/data_dir_backend.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace trov::server {

namespace {

// Opens the file (never creating it) and runs one statement.
std::expected<void, std::string> exec_once(const std::filesystem::path& file, const char* sql, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  std::string err;
  if (rc == SQLITE_OK) {
    char* msg = nullptr;
    rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    // The message is copied before it is freed below; when SQLite gives none, the general text for
    // the code is used.
    if (rc != SQLITE_OK) err = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
  } else {
    // A failed open usually still yields a handle, which holds the detailed message and has to be
    // closed too. Closing a null handle does nothing.
    err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  }
  sqlite3_close(db);
  if (rc != SQLITE_OK) return std::unexpected(fmt::format("{}: {}", file.string(), err));
  return {};
}

}  // namespace

std::expected<void, std::string> DataDirBackend::prepare(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(fmt::format("creating {}: {}", data_dir.string(), ec.message()));
  return exec_once(data_dir / "trov.db", "SELECT 1", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::expected<void, api::ApiError> DataDirBackend::ping() {
  auto r = exec_once(db_file_, "SELECT 1", SQLITE_OPEN_READWRITE);
  if (!r) return std::unexpected(api::ApiError::internal(r.error()));
  return {};
}

std::expected<ServerStats, api::ApiError> DataDirBackend::server_stats() {
  // No schema yet: the statistics families are left out of /metrics.
  return std::unexpected(api::ApiError(500, "internal", "internal error: the server statistics are not kept yet"));
}

std::expected<api::Caller, api::ApiError> DataDirBackend::authenticate_token(const std::string&,
                                                                             const std::optional<std::string>&) {
  return std::unexpected(
      api::ApiError::unauthorized("invalid or revoked token").with_hint("sign in again with `trov login <url>`"));
}

}  // namespace trov::server
