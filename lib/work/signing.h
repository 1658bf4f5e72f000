#pragma once

// Two small records of the client's automation: the refusal of a signing key
// that is not one of the user's registered keys, and the record of where a
// moved project went (the detail of the server's "project_moved" error).

#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"
#include "core/json_record.h"
#include "api/server_info.h"
#include "lib/error.h"

namespace trov::automation {

// "{fingerprint} is not one of your signing keys", hint
// "register it first: `trov key add {key_path}.pub`".
client::UserError unregistered_key_error(std::string_view fingerprint, std::string_view key_path);

}  // namespace trov::automation

namespace trov::project_move {

// Where a project went: the API's record; the client follows it only in
// state "moved".
using ProjectMove = api::ProjectMove;

// Reads the record from a JSON value (an object, or an array of the three
// strings in field order).
json::Result<ProjectMove> read_project_move(json::Value value);

}  // namespace trov::project_move
