#pragma once

// What the benchmarks read from their surroundings: counts that the
// environment may override, and the trov executable built beside them.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The peak resident memory (VmHWM) of a running process, in MiB; 0 when
// it cannot be read.
inline double peak_mib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

}  // namespace trov::bench
