#include "server/db_init.h"

#include <fmt/format.h>

#include "server/db/migrate.h"
#include "server/db/open.h"
#include "server/db/users.h"

namespace trov {

std::filesystem::path join_db_file_name(const std::filesystem::path& data_dir) { return data_dir / "trov.db"; }

namespace server {

std::expected<sql::Db, std::string> open_database(const std::filesystem::path& data_dir,
                                                  const std::optional<std::string>& url) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(fmt::format("creating {}: {}", data_dir.string(), ec.message()));
  if (!url) {
    auto conn = db::open_sqlite(join_db_file_name(data_dir), false);
    if (!conn) return std::unexpected(conn.error().display());
    return sql::Db::sqlite(std::move(*conn));
  }
  auto pg = sql::Db::postgres(*url, 16, sql::Stores{});
  if (!pg) return std::unexpected(pg.error().display());
  auto installed = sql::run_blocking(*pg, sql::StopContext::none(), false,
                                     [](sql::Conn& c) { return db::install_postgres_schema(c, false); });
  if (!installed) return std::unexpected(installed.error().display());
  return std::move(*pg);
}

}  // namespace server

namespace db {

std::expected<ServerInit, std::string> init_server(const std::filesystem::path& data_dir, const std::string& admin,
                                                   const std::optional<std::string>& url) {
  auto opened = server::open_database(data_dir, url);
  if (!opened) return std::unexpected(opened.error());
  ServerInit out{join_db_file_name(data_dir), admin, {}};
  auto token = create_first_admin(*opened, admin);
  if (!token) return std::unexpected(token.error().message);
  out.token = std::move(*token);
  return out;
}

}  // namespace db

}  // namespace trov
