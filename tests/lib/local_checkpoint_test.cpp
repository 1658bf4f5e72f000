// The store's log copied into its file on the side: what was committed
// before is in the database file itself afterwards, before any close.

#include "lib/local/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sqlite.h"
#include "lib/local/store.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

using testing_local::open_fresh;
using testing_local::query_int;
using testing_local::TempDir;

TEST(LocalCheckpointAside, WhatWasCommittedIsInTheFileWithoutTheLog) {
  TempDir tmp;
  auto store = open_fresh(tmp.path() / "store");
  ASSERT_TRUE(store.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));  // the tables in the file
  ASSERT_TRUE(store.put(ObjectKind::Blob, std::string(200000, 'x')));
  // The file alone, as a copy without its log, read on its own.
  int copies = 0;
  auto objects_in_file_alone = [&] {
    const auto copy = tmp.path() / ("alone" + std::to_string(copies++) + ".db");
    std::filesystem::copy_file(tmp.path() / "store" / "store.db", copy);
    auto conn = sqlite::Connection::open(copy);
    return conn ? query_int(*conn, "SELECT count(*) FROM objects") : -1;
  };
  ASSERT_EQ(objects_in_file_alone(), 0);  // still in the log
  local::checkpoint_aside(store);
  EXPECT_EQ(objects_in_file_alone(), 1);
  // The store goes on as before.
  ASSERT_TRUE(store.put(ObjectKind::Blob, std::string("after")));
  EXPECT_EQ(query_int(store.conn(), "SELECT count(*) FROM objects"), 2);
}

}  // namespace
}  // namespace trov
