#pragma once

// A temporary directory for local store tests, removed at the end, and raw
// SQL access to a store file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/sqlite.h"
#include "lib/local/store.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::testing_local {

using TempDir = worktree_test::TempDir;

// Opens a store in a fresh directory, failing the test on error.
inline local::LocalStore open_fresh(const std::filesystem::path& dir) {
  auto s = local::open_store(dir);
  EXPECT_TRUE(s) << s.error().display();
  return std::move(*s);
}

// The first column of the first row of a query as text ("" without a row).
inline std::string query_text(sqlite::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return {};
  auto row = st->step();
  EXPECT_TRUE(row) << row.error().message;
  if (!row || !*row) return {};
  return std::string(st->column_text(0));
}

inline int64_t query_int(sqlite::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return -1;
  auto row = st->step();
  if (!row || !*row) return -1;
  return st->column_int(0);
}

}  // namespace trov::testing_local
