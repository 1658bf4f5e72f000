/*
 * Covers the operations that move projects to a new encoding: looking up migrated ids, migrating a
 * project and raising the schema version. The fixture creates one user and two projects, and the
 * tests add whatever mapping and progress rows they need. Migration itself is a callback, so a
 * test can count its calls and make it fail halfway. A row in encoding_migrated marks a project as
 * done, and the schema step depends on those rows.
 */
#include <gtest/gtest.h>

#include "server/db/migrate.h"
#include "server/store/transfer.h"
#include "tests/store/db_fixture.h"

namespace trov {
namespace {

using test::Backend;

class MigrationOpsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto s = packs::new_store(false, nullptr);
    s->cache_dir = dir.path() / "cache";
    if (!db.open(GetParam(), s, dir.path())) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
    exec("INSERT INTO users (id, name, created_at) VALUES (1, 'ann', '2025-01-01T00:00:00Z')");
    // Both projects name user 1 as their creator, so the user is inserted first.
    for (int p : {1, 2})
      exec(fmt::format("INSERT INTO projects (id, name, created_by, created_at) VALUES ({0}, 'p{0}', 1, "
                       "'2025-01-01T00:00:00Z')",
                       p));
  }
  // The assertion leaves only this helper. A failed statement marks the test as failed, but the
  // caller carries on.
  void exec(const std::string& sql, sql::Params params = {}) {
    auto r = db.run([&](sql::Conn& c) { return c.execute(sql, params); });
    ASSERT_TRUE(r) << r.error().display();
  }
  test::TempDir dir;
  test::StoreDb db;
};

TEST_P(MigrationOpsTest, EncodingMapAnswersEachMigratedIdOnce) {
  Hash a = hash::blob_id("a"), b = hash::blob_id("b"), na = hash::blob_id("new a");
  exec("INSERT INTO encoding_map (project_id, old, new) VALUES (1, ?1, ?2)", {a, na});
  // One id without a mapping and one asked twice: the answer leaves out the first and gives the
  // second a single pair.
  std::vector<Hash> ask = {b, a, a};
  auto r = db.run([&](sql::Conn& c) { return sql::DbResult<db::ApiResult<api::EncodingMap>>(api::encoding_map(c, 1, ask)); });
  // Two layers can fail separately, the database call and the API result inside it, so both are
  // checked before the value is read.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (api::EncodingMap{{a, na}}));
}

TEST_P(MigrationOpsTest, ProjectsAreMigratedOnceAndAFailureKeepsNothing) {
  int calls = 0;
  encoding::MigrateFn migrate = [&](sql::Conn& c, int64_t project, std::string_view name, bool verify) -> sql::DbResult<json::Value> {
    ++calls;
    TROV_TRY(c.execute("INSERT INTO encoding_map (project_id, old, new) VALUES (?1, ?2, ?3)",
                       {project, hash::blob_id(name), hash::blob_id("x")}));
    // Fails after the mapping row is written, so that the test can see whether that row is undone.
    if (name == "p2") return std::unexpected(sql::DbError::other("cannot rewrite p2"));
    TROV_TRY(c.execute("INSERT INTO encoding_migrated (project_id, migrated_at, report) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                       {project, "2025-01-01T00:00:00Z", "{}"}));
    json::Value report = json::Value::object();
    report.set("project", std::string(name));
    return report;
  };
  auto left = db.run([](sql::Conn& c) { return encoding::op_projects_to_migrate(c); });
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].second, "p1");
  auto first = db.run([&](sql::Conn& c) { return encoding::op_migrate_project(c, 1, "p1", true, migrate); });
  ASSERT_TRUE(first && *first);
  auto again = db.run([&](sql::Conn& c) { return encoding::op_migrate_project(c, 1, "p1", true, migrate); });
  ASSERT_TRUE(again);
  // The second run succeeds with an empty result and does not reach the callback, as the call
  // count shows.
  EXPECT_FALSE(*again);
  EXPECT_EQ(calls, 1);
  auto failed = db.run([&](sql::Conn& c) { return encoding::op_migrate_project(c, 2, "p2", true, migrate); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "cannot rewrite p2");
  // The remaining row belongs to p1; the one written for p2 went with its failure, and p2 is still
  // listed as left to do.
  EXPECT_EQ(db.count("encoding_map"), 1);
  EXPECT_EQ(db.run([](sql::Conn& c) { return encoding::op_projects_to_migrate(c); })->size(), 1u);
}

TEST_P(MigrationOpsTest, TheSchemaReaches19OnlyWhenNothingIsLeft) {
  exec("UPDATE meta SET value = '18' WHERE key = 'schema_version'");
  // Gives project 2 an object and no migrated row, which is what holds the version at 18. Project
  // 1 has no migrated row either, but it owns no objects and does not block the step.
  exec("INSERT INTO objects (project_id, hash, kind, data, z, ext) VALUES (2, ?1, 2, ?2, 0, 0)",
       {hash::blob_id("t"), sql::blob("t")});
  auto version = [&] { return *db.run([](sql::Conn& c) { return db::schema_version(c); }); };
  // Finishing too early is not an error; it just leaves the version alone.
  ASSERT_TRUE(db.run([](sql::Conn& c) { return encoding::op_finish_migration(c); }));
  EXPECT_EQ(version(), 18);
  exec("INSERT INTO encoding_migrated (project_id, migrated_at, report) VALUES (2, '2025-01-01T00:00:00Z', '')");
  ASSERT_TRUE(db.run([](sql::Conn& c) { return encoding::op_finish_migration(c); }));
  EXPECT_EQ(version(), 19);
}

TROV_BOTH_BACKENDS(MigrationOpsTest);

}  // namespace
}  // namespace trov
