#pragma once

// What the benchmarks read from their surroundings: counts that the
// environment may override, and the trov executable built beside them.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace trov::bench {

// The number in the environment variable `name`, or `fallback` when unset.
inline size_t count_from_env(const char* name, size_t fallback) {
  const char* n = std::getenv(name);
  return n && *n ? std::strtoull(n, nullptr, 10) : fallback;
}

// The trov executable in this benchmark's own folder.
inline std::string trov_binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "trov").string();
}

}  // namespace trov::bench
