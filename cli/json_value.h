#pragma once

// The JSON value of a command's result, and how the command line writes it:
// object members in key order (byte order of the key).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace trov::cli {

using Json = json::Value;

// No spaces, no line breaks.
std::string json_compact(const Json& v);
// Two spaces per level; no trailing line break.
std::string json_pretty(const Json& v);

// An object's members in key order (empty for anything else).
std::vector<std::pair<std::string_view, const Json*>> sorted_members(const Json& v);

}  // namespace trov::cli
