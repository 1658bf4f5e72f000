#include "server/db_init.h"

#include <fmt/format.h>

#include <mutex>

#include "server/db/open.h"
#include "server/db/users.h"
#include "server/land/install.h"
#include "server/ops/changeset_ops.h"
#include "server/ops/project_services.h"

namespace trov {

std::filesystem::path join_db_file_name(const std::filesystem::path& data_dir) { return data_dir / "trov.db"; }

namespace server {

std::expected<sql::Db, std::string> open_database(const std::filesystem::path& data_dir,
                                                  const std::optional<std::string>& url) {
  // The served database's connections carry the object store's pack and
  // record stores and the journal, read from the environment, and the
  // landing engine and the attestation services fill their hooks.
  static std::once_flag hooks_set;
  std::call_once(hooks_set, [] {
    ops::install_land_hooks();
    changeset_ops::install_attestation_services();
    project_ops::install_project_services();
  });
  auto db = db::open(data_dir, url);
  if (!db) return std::unexpected(db.error().display());
  return std::move(*db);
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
