/*
 * Writes and reads whole files as raw bytes, and reads and compares modification times down to the
 * nanosecond.
 */
#pragma once

// A temporary directory for worktree tests, with small helpers to make and
// read files in it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/temp_dir.h"

namespace trov::worktree_test {

using TempDir = test::TempDir;

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A missing file reads as an empty string, the same as an empty one.
inline std::string get(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// lstat does not follow links, so a link gives its own time; a path it fails on gives zero.
inline struct timespec mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim;
}

inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace trov::worktree_test
