#pragma once

// Where the tests find ssh-keygen, the peer that makes SSH signatures.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace trov::test {

// The first ssh-keygen on PATH, or empty when there is none.
inline std::string find_ssh_keygen() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / "ssh-keygen";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

}  // namespace trov::test
