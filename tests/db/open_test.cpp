// Opening a data directory on either back end, the server identity, the
// meta values and the settings read from the environment.

#include <gtest/gtest.h>

#include <filesystem>

#include "server/db/migrate.h"
#include "server/db/open.h"
#include "tests/db/db_fixture.h"

namespace trov::db::testing {
namespace {

// Checks what opening a data directory leaves behind on each back end: files, schema, server id
// and meta values. The fixture's SetUp has already done the opening, so the first test only
// inspects the result, while the second opens another, deeper path. The SQLite test at the end
// calls open_sqlite directly, with fake stores supplied through the open hooks, to check how
// journal and packs depend on each other. Those hooks stay set until replaced, so a guard clears
// them when the test ends.
class OpenTest : public DbTest {};

TEST_P(OpenTest, AFreshDataDirectoryOpensAtTheCurrentVersion) {
  // The fixture opened <tmp>/data, creating it, also when a URL was given.
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.path() / "data"));
  // With a PostgreSQL URL the directory is still made, but no SQLite file appears in it.
  EXPECT_EQ(std::filesystem::exists(tmp_.path() / "data" / "trov.db"), !pg());
  // Meta values are text, and count reads an integer, hence the cast.
  EXPECT_EQ(count("SELECT CAST(value AS BIGINT) FROM meta WHERE key = 'schema_version'"), 49);
  // Opening does not create the server id. The first call of server_id below does, and later calls
  // must return the same one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'server_id'"), 0);
  if (pg()) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public'"), 67);
    // PostgreSQL also lists the indexes behind primary keys and unique constraints. They carry the
    // constraint's name, so the subquery drops them and leaves those created on their own.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pg_indexes i WHERE schemaname = 'public' AND NOT EXISTS "
                    "(SELECT 1 FROM pg_constraint k WHERE k.conname = i.indexname)"),
              41);
  } else {
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 67);
    // SQLite's automatic indexes have no SQL text, so this condition leaves them out.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 35);
  }
  std::string first = must_db(run([](sql::Conn& c) { return server_id(c); }));
  std::string second = must_db(run([](sql::Conn& c) { return server_id(c); }));
  EXPECT_EQ(first, second);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is a UUID without dashes: 8 and 4 digits come first, so the version digit is at index
  // 12.
  EXPECT_EQ(first[12], '4');  // version 4
  must_db(run([](sql::Conn& c) -> sql::DbResult<void> {
    EXPECT_EQ(TROV_TRY(meta_get(c, "oidc")), std::nullopt);
    TROV_TRY(meta_set(c, "oidc", "{}"));
    // Setting a key again overwrites its value, as the read below shows.
    TROV_TRY(meta_set(c, "oidc", "{\"issuer\":\"x\"}"));
    EXPECT_EQ(TROV_TRY(meta_get(c, "oidc")), "{\"issuer\":\"x\"}");
    return {};
  }));
}

TEST_P(OpenTest, MissingParentsAreCreated) {
  std::optional<std::string> url;
  std::unique_ptr<PgDatabase> other;
  if (pg()) {
    // The fixture's database is already open and migrated, so this opening gets an empty one of
    // its own. A missing server has already skipped the test in SetUp.
    other = PgDatabase::create();
    url = other->url();
  }
  auto dir = tmp_.path() / "a" / "b" / "c";
  auto d = db::open(dir, url);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TROV_DB_BOTH_BACKENDS(OpenTest);

TEST(GitImports, PermitsFollowTheReadingRule) {
  // Whole numbers from 1 up are taken, with or without a plus sign. Zero, negatives, leading
  // spaces, other text and numbers too large to parse fall back to 1.
  const std::pair<const char*, uint64_t> cases[] = {{"0", 1}, {"abc", 1}, {" 2", 1}, {"3", 3}, {"+3", 3},
                                                   {"", 1},  {"-2", 1},  {"99999999999999999999999", 1}};
  for (auto [text, n] : cases) EXPECT_EQ(parse_git_imports(text), n) << text;
  // The largest signed 64-bit number still parses, so it is cut to the upper limit and does not
  // fall back to 1.
  EXPECT_EQ(parse_git_imports("9223372036854775807"), (uint64_t(1) << 61) - 1);
}

}  // namespace
}  // namespace trov::db::testing

namespace trov::db::testing {
namespace {

// Does nothing and reports success; the test needs only its presence in the stores.
struct FakeJournal final : sql::Journal {
  sql::DbResult<std::unique_ptr<Prepared>> prepare(sql::Conn&, int64_t, std::vector<codec::LogRecord>) override {
    return std::unique_ptr<Prepared>();
  }
  void publish(int64_t, std::unique_ptr<Prepared>) override {}
  void abort(sql::Conn&, int64_t) override {}
};

// Only enabled matters to the test; the other methods succeed without any work.
struct FakePacks final : sql::PackStore {
  explicit FakePacks(bool on) : on(on) {}
  bool on;
  bool enabled() const override { return on; }
  sql::DbResult<std::optional<codec::PackWritten>> flush_pending(sql::Conn&, int64_t, sql::PendingPack, bool) override {
    return std::nullopt;
  }
  sql::DbResult<void> refresh_pack_list(sql::Conn&, int64_t) override { return {}; }
};

// Installs hooks for one test and takes them away again.
struct HooksGuard {
  explicit HooksGuard(OpenHooks h) { set_open_hooks(std::move(h)); }
  // Runs also when a failed ASSERT leaves the test early, so the hooks never outlive the variables
  // they capture.
  ~HooksGuard() { set_open_hooks({}); }
};

TEST(SqliteOpen, AJournalNeedsPacksAndIsReplayed) {
  test::TempDir tmp;
  int replays = 0;
  // Captured by reference and read each time the stores are built, so changing it affects the next
  // open. It and replays are declared before the guard and therefore outlive the hooks.
  bool packs_on = false;
  HooksGuard guard(OpenHooks{
      .stores_from_env = [&] { return sql::Stores{.packs = std::make_shared<FakePacks>(packs_on)}; },
      .open_journal = [](const std::filesystem::path&) -> sql::DbResult<std::shared_ptr<sql::Journal>> {
        return std::make_shared<FakeJournal>();
      },
      .replay_journal = [&](sql::Journal&, sql::Conn&) -> sql::DbResult<uint64_t> {
        ++replays;
        return 0;
      },
  });
  auto off = open_sqlite(tmp.path() / "trov.db", false);
  // A journal without packs is refused before any replay: the counter below is 1 after the
  // successful open, not 2.
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(), "TROV_JOURNAL=1 needs packs: unset TROV_PACKS=0");
  packs_on = true;
  auto on = open_sqlite(tmp.path() / "trov.db", false);
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_EQ(replays, 1);
  EXPECT_TRUE((*on)->stores().journal);
  // The encoding migration opens without the journal.
  auto migrating = open_sqlite(tmp.path() / "trov.db", true);
  ASSERT_TRUE(migrating);
  EXPECT_FALSE((*migrating)->stores().journal);
  // Still 1, so opening for the migration did not replay the journal either.
  EXPECT_EQ(replays, 1);
}

}  // namespace
}  // namespace trov::db::testing
