#include "server/http/pack_maintenance.h"

#include <cstdlib>

namespace trov::packs {

uint64_t parse_seconds(std::string_view text, uint64_t fallback) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fallback;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fallback;
    v = v * 10 + d;
  }
  return v;
}

uint64_t env_seconds(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? parse_seconds(v, fallback) : fallback;
}

}  // namespace trov::packs
