#pragma once

// Walking the space-separated name lists of the command tables.

#include <string_view>

#include "cli/parser/command.h"

namespace trov::cli::parser {

// Calls f(name) for each name of the list.
template <class F>
void for_each_name(Names list, F&& f) {
  while (!list.empty()) {
    size_t end = list.find(' ');
    std::string_view name = list.substr(0, end);
    if (!name.empty()) f(name);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

inline bool has_name(Names list, std::string_view name) {
  bool found = false;
  for_each_name(list, [&](std::string_view n) { found = found || n == name; });
  return found;
}

// Whether `word` names the command, by its name or one of its aliases.
inline bool command_matches(const Command& c, std::string_view word) {
  return c.name == word || has_name(c.aliases, word) || has_name(c.hidden_aliases, word);
}

inline bool long_matches(const Arg& a, std::string_view name) {
  return (!a.long_name.empty() && a.long_name == name) || has_name(a.aliases, name) ||
         has_name(a.hidden_aliases, name);
}

inline bool short_matches(const Arg& a, char c) {
  if (a.short_name != 0 && a.short_name == c) return true;
  std::string_view s(&c, 1);
  return has_name(a.short_aliases, s) || has_name(a.hidden_short_aliases, s);
}

}  // namespace trov::cli::parser
