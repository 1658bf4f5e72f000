/*
 * Hands an environment variable's text, null when unset, to parse_seconds.
 */
#include "server/http/pack_maintenance.h"

#include <cstdlib>


namespace trov::packs {

uint64_t env_seconds(const char* name, uint64_t fallback) { return parse_seconds(std::getenv(name), fallback); }

}  // namespace trov::packs
