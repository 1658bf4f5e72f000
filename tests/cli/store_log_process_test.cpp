// The store's log after a command: a copy of trov that outlives the
// command copies it into the store's file and removes it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "lib/local/changesets.h"
#include "lib/local/checkpoint.h"
#include "lib/local/store.h"
#include "tests/cli/cli_process.h"
#include "tests/lib/record_fixture.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using test::Ran;
using test::run_trov;

// Runs the trov executable, then checks on disk whether SQLite's write-ahead log beside the store
// is gone and what the database file holds without it. One helper derives the log's path, one
// polls until it disappears, and one reads a single value from the main file. The first test
// leaves a log on purpose and runs the checkpoint command on it directly. The second runs ordinary
// commands and has to wait, since the log may outlast them.
fs::path log_of(const fs::path& db) { return fs::path(db.string() + "-wal"); }

// Whether the log is gone within a few seconds.
bool log_goes(const fs::path& db) {
  // 1000 sleeps of 10 ms allow at least ten seconds before the answer is false; the first pass
  // that finds no log returns at once.
  for (int i = 0; i < 1000; ++i) {
    if (!fs::exists(log_of(db))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The one value of a query on the store's file alone, any log left aside.
std::string in_file_alone(const fs::path& db, const char* sql) {
  sqlite3* c = nullptr;
  std::string out = "(unreadable)";
  // With immutable=1 SQLite assumes the file cannot change and ignores the log, so rows that are
  // only in the log stay invisible here.
  const std::string uri = "file:" + db.string() + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // If the table is missing, the prepare fails and the result stays "(unreadable)".
    if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

TEST(StoreLog, TheCopyMovesALeftLogIntoTheFileAndMakesNoStore) {
  test::TempDir d;
  const fs::path db = d.path() / "store.db";
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT);"
                           "INSERT INTO t VALUES ('kept')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closing the last connection normally copies the log into the file and deletes it; this
    // setting turns that off, so the log stays behind.
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(c);
  }
  ASSERT_TRUE(fs::exists(log_of(db))) << "the log was not left";
  // The table itself was created in the log, so the file alone cannot answer the query yet.
  EXPECT_NE(in_file_alone(db, "SELECT v FROM t"), "kept");

  Ran r = run_trov({std::string(local::CHECKPOINT_COMMAND), db.string()}, d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(log_of(db)));
  EXPECT_EQ(in_file_alone(db, "SELECT v FROM t"), "kept");

  // Neither the database nor its parent directory exists: the command must fail and must not
  // create them.
  const fs::path none = d.path() / "none" / "store.db";
  r = run_trov({std::string(local::CHECKPOINT_COMMAND), none.string()}, d.path());
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(none));
}

TEST(StoreLog, ARecordsLogEndsUpInTheStoresFile) {
  record_test::Fixture fx{{"a.txt", "one\n"}};
  const std::map<std::string, std::string> env{{"TROV_HOME", fx.ctx().client.config_dir.string()},
                                               {"TROV_NO_UPDATE_CHECK", "1"},
                                               {"TROV_NO_UPDATE_HINT", "1"}};
  Ran r = run_trov({"new", "x"}, fx.root(), env);
  ASSERT_EQ(r.status, 0) << r.err;
  fx.write("a.txt", "two\n");
  fx.write("b.txt", "new\n");
  r = run_trov({"record"}, fx.root(), env);
  ASSERT_EQ(r.status, 0) << r.err;

  const fs::path db = *local::store_dir(fx.ctx().client.data_dir, record_test::Fixture::kServer,
                                        record_test::Fixture::kProject) /
                      "store.db";
  // This wait has to come before the read below, which would miss whatever is still in the log.
  EXPECT_TRUE(log_goes(db)) << "the store's log is still there";
  const std::string text = in_file_alone(db, "SELECT json FROM changesets");
  EXPECT_NE(text.find("\"b.txt\""), std::string::npos) << text;
  // Read through the library as well: one changeset with two changes, the edit to a.txt and the
  // new b.txt.
  auto store = fx.store();
  auto all = local::list_changesets(store);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().changes.size(), 2u);
}

}  // namespace
}  // namespace trov
