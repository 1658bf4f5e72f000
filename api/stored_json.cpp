/*
 * Reads lists and the export's users file under the server's rules, turning a users failure into
 * the import's refusal text.
 */
#include "api/stored_json.h"

#include "api/read.h"
#include "core/file_change_json.h"

namespace trov::api {

json::Result<std::vector<FileChange>> read_file_change_list(std::string_view text) {
  return read_server<std::vector<FileChange>>(text);
}

json::Result<std::vector<Conflict>> read_conflict_list(std::string_view text) {
  return read_server<std::vector<Conflict>>(text);
}

std::expected<Users, std::string> read_users_file(const std::string* entry) {
  constexpr std::string_view kRefusal = "not a trov project export: ";
  // Null means the entry is absent; an empty entry goes on to the reader and fails there as JSON.
  if (!entry) return std::unexpected(std::string(kRefusal) + "users.json is missing");
  auto users = read_server<Users>(*entry);
  if (!users) return std::unexpected(std::string(kRefusal) + "users.json: " + users.error().display());
  return std::move(*users);
}

}  // namespace trov::api
