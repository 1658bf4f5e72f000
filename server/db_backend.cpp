#include "server/db_backend.h"

#include "server/api/error.h"
#include "server/db/tokens.h"
#include "server/http/blocking.h"

namespace trov::server {

std::expected<void, ApiError> DbBackend::ping() {
  return api::blocking(db_, nullptr, [](sql::Conn& c) -> sql::DbResult<void> {
    TROV_TRY(c.execute_batch("SELECT 1"));
    return {};
  });
}

std::expected<ServerStats, ApiError> DbBackend::server_stats() {
  // The statistics queries come with the server administration; until then
  // /metrics leaves their families out.
  return std::unexpected(api::make_error(500, "internal", "internal error: server statistics are not available yet"));
}

std::expected<db::Caller, ApiError> DbBackend::authenticate_token(const std::string& token,
                                                                  const std::optional<std::string>& persona,
                                                                  std::shared_ptr<std::atomic<bool>> gone) {
  return api::blocking_api(db_, std::move(gone),
                           [&](sql::Conn& c) { return db::authenticate_token(c, token, persona); });
}

}  // namespace trov::server
