#pragma once

// JSON the server kept or carried outside a request: the file-change and
// conflict lists of the older text columns and of export rows, and the users
// file of a project export. Read by the server's rules (api/read.h); a
// failure gives the reader's message with its line and column.

#include <string>
#include <string_view>
#include <vector>

#include "api/events.h"
#include "core/file_change.h"
#include "core/json.h"

namespace trov::api {

json::Result<std::vector<FileChange>> read_file_change_list(std::string_view text);
json::Result<std::vector<Conflict>> read_conflict_list(std::string_view text);

// The `users.json` entry of an export (its bytes, and only those). A failure
// is the text the import refuses the export with: "not a trov project
// export: users.json: {reader message}"; without the entry, "not a trov
// project export: users.json is missing".
std::expected<Users, std::string> read_users_file(const std::string* entry);

}  // namespace trov::api
