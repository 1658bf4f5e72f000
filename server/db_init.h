#pragma once

// Opening the server's database from its data directory (and optional
// PostgreSQL URL), and setting up a new server with its first administrator.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "server/sql/db.h"

namespace trov {

// Where the SQLite database of a data directory lives: <dir>/trov.db.
std::filesystem::path join_db_file_name(const std::filesystem::path& data_dir);

namespace server {

// Creates the directory, then opens PostgreSQL (a pool of at most 16) when a
// URL is given, else trov.db in the directory; either way the schema is
// created or migrated.
std::expected<sql::Db, std::string> open_database(const std::filesystem::path& data_dir,
                                                  const std::optional<std::string>& url);

}  // namespace server

namespace db {

struct ServerInit {
  std::filesystem::path db_file;
  std::string admin;
  std::string token;
};

// The first administrator and their token, in a new server database.
std::expected<ServerInit, std::string> init_server(const std::filesystem::path& data_dir, const std::string& admin,
                                                   const std::optional<std::string>& url);

}  // namespace db

}  // namespace trov
