#pragma once

// Server log events: a target ("trov_server::api", "trov::http"), a message and
// optional fields; human lines by default, one JSON object per line after
// log::use_json(). The level filter comes from TROV_LOG (error, warn, info,
// debug; info when unset). Never pass tokens, passwords or secrets here.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov::log {

enum class Level { debug, info, warn, error };

struct Field {
  std::string name;
  std::string value;
  bool number = false;
};

void use_json(bool on);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});

inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }

}  // namespace trov::log
