/*
 * Writes JSON values as text with sorted keys, and gives sorted access to an object's members.
 */
#include <algorithm>

#include "cli/json_value.h"

namespace trov::cli {

std::string json_compact(const Json& v) { return json::to_string(v, json::Style{.pretty = false, .sort_keys = true}); }

std::string json_pretty(const Json& v) { return json::to_string(v, json::Style{.pretty = true, .sort_keys = true}); }

std::vector<std::pair<std::string_view, const Json*>> sorted_members(const Json& v) {
  // Keys and pointers refer into `v`, so the list must not outlive it or survive a change to it.
  std::vector<std::pair<std::string_view, const Json*>> out;
  if (const json::Object* o = v.as_object())
    for (const json::Member& m : *o) out.emplace_back(m.key, &m.value);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace trov::cli
