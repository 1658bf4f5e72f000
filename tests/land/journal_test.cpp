/*
 * Tests the journal that runs beside the SQLite database, from the byte framing of its entries to
 * recovery after a stopped process. JournalDb opens the database and attaches the journal, which
 * applies entries the database lacks and reports how many. The fixture's submit_and_land makes
 * three commits, for the blob, the submit and the land, and the crash tests count those commits to
 * choose where a child process stops. The parent then reopens the same folder and checks what
 * survived.
 */
#include "server/land/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/sqlite.h"
#include "server/db/open.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/land/land.h"
#include "server/land/submit.h"
#include "server/store/conn_store.h"
#include "server/store/records.h"
#include "tests/land/land_fixture.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using test::add_file;

// Each record is framed as a four-byte length, most significant byte first, followed by the
// encoded record. Both records must come back equal and in order.
TEST(JournalEntry, FramesRoundTripAndACutEntryIsRefused) {
  codec::RefSet ref;
  ref.name = "v1";
  ref.kind = "tag";
  ref.seq = 3;
  codec::StackSet stack;
  stack.stack = "s";
  std::vector<codec::LogRecord> records{ref, stack};
  Bytes bytes = journal::encode_entry(records);
  Bytes first = codec::encode_log_record(records[0]);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0);
  EXPECT_EQ(static_cast<uint8_t>(bytes[3]), first.size());
  EXPECT_EQ(bytes.substr(4, first.size()), first);
  auto back = journal::decode_entry(bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, records);
  // An empty entry is valid and decodes to no records, unlike one that ends inside a record.
  EXPECT_TRUE(journal::decode_entry("")->empty());
  // A record longer than 255 bytes shows the length's byte order.
  codec::RefSet longer = ref;
  longer.name = std::string(300, 'n');
  Bytes big = journal::encode_entry({longer});
  const size_t n = codec::encode_log_record(longer).size();
  ASSERT_GT(n, 0xffu);
  ASSERT_EQ(big.size(), 4 + n);
  EXPECT_EQ((uint32_t(uint8_t(big[0])) << 24) | (uint32_t(uint8_t(big[1])) << 16) | (uint32_t(uint8_t(big[2])) << 8) |
                uint8_t(big[3]),
            n);
  EXPECT_EQ(*journal::decode_entry(big), std::vector<codec::LogRecord>{longer});
  // Dropping one byte leaves the second record shorter than its length says, so the whole entry is
  // refused instead of returning the first record alone.
  auto cut = journal::decode_entry(bytes.substr(0, bytes.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "a journal entry is cut short");
}

// A SQLite server database in a folder, with packs, opened with or without the journal.
struct JournalDb {
  fs::path dir;
  std::unique_ptr<sql::Db> db;
  std::shared_ptr<journal::FileJournal> journal;

  // Can be called again to reopen the same folder. The ASSERTs only return from this function, so
  // after a failure db stays null.
  void open(bool with_journal, bool keep = false) {
    // The old connection is closed first, so that the files are not still held by it when they are
    // opened again.
    db.reset();
    auto conn = db::open_sqlite(dir / "trov.db", false);
    ASSERT_TRUE(conn) << conn.error().display();
    sql::Stores stores;
    auto packs = packs::new_store(true, nullptr);
    packs->cache_dir = dir / "cache";
    packs::attach(stores, packs);
    stores.records = records::new_table_store();
    (*conn)->set_stores(stores);
    if (with_journal) {
      journal = std::make_shared<journal::FileJournal>(dir / "trov.db.log", keep);
      // Attaching needs the raw connection with its stores already set, so it happens after
      // set_stores and before the connection moves into sql::Db.
      auto n = journal::attach(**conn, journal);
      ASSERT_TRUE(n) << n.error().display();
      replayed = *n;
    }
    db = std::make_unique<sql::Db>(sql::Db::sqlite(std::move(*conn)));
  }
  template <class F>
  auto run(F&& f) {
    return sql::run_blocking(*db, sql::StopContext::worker(), false, std::forward<F>(f));
  }
  // The text is pasted after FROM, so it may carry a WHERE clause as well as a table name. A
  // failed query gives -1, which no real count equals.
  int64_t count(const std::string& what) {
    auto n = run([&](sql::Conn& c) { return sql::query_row(c, "SELECT COUNT(*) FROM " + what, {}, sql::decode_i64); });
    EXPECT_TRUE(n) << n.error().display();
    return n ? *n : -1;
  }
  // Number of entries applied by the last open with a journal; an open without one leaves it
  // unchanged.
  uint64_t replayed = 0;
};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    j.dir = tmp.path();
    // The user and project are created without a journal, so the entries a test finds come from
    // its own work.
    j.open(false);
    auto r = j.run([&](sql::Conn& c) -> db::ApiResult<int64_t> {
      auto id = TROV_TRY(db::create_user(c, "ann", false));
      auto persona = TROV_TRY(db::ensure_persona(c, id, "human"));
      ann = TROV_TRY(db::api(db::user_and_persona_names(c, id, persona)));
      return db::create_project(c, ann, "demo", "");
    });
    ASSERT_TRUE(r) << r.error().message;
    project = *r;
  }

  // Uploads a blob, submits a ready changeset adding it and lands it.
  db::ApiResult<ops::LandResult> submit_and_land(const std::string& path, const std::string& text) {
    // The blob gets a transaction of its own. This is the first of the three commits that crash_at
    // counts.
    Hash h = *j.run([&](sql::Conn& c) -> sql::DbResult<Hash> {
      auto tx = TROV_TRY(c.begin());
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      auto id = store.put_blob(text);
      TROV_TRY(tx.commit());
      return *id;
    });
    Uuid id = Uuid::new_v4();
    auto sub = j.run([&](sql::Conn& c) -> db::ApiResult<ops::SubmitResult> {
      auto access = TROV_TRY(db::project_for_role(c, ann, "demo", Role::Read));
      ops::SubmitChangeset s;
      s.title = "t";
      s.draft = false;
      s.changes = {add_file(path, h)};
      return ops::submit_changeset(c, ann, access, id, s);
    });
    if (!sub) return std::unexpected(sub.error());
    ops::LandRequest req;
    req.changesets = {id};
    return ops::land_request(*j.db, sql::StopContext::worker(), ann, "demo", req);
  }

  // Runs the blob upload, submit and land (three commits) in a child process
  // that stops at the nth time it reaches `step`.
  void crash_at(const std::string& step, int nth) {
    // A SQLite connection must not be carried across a fork, so the parent closes its own and the
    // child opens a new one.
    j.db.reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      j.open(true);
      // The counter lives inside the mutable lambda and so lasts across commits. With "appended"
      // and 3, the blob and submit pass and the process ends at the land.
      j.journal->on_step = [step, nth, seen = 0](std::string_view s) mutable {
        // _exit skips destructors, so nothing is closed or flushed in an orderly way. Status 9
        // tells this stop apart from a child that ran to its end, which exits with 0 or 1 and
        // fails the parent's check.
        if (s == step && ++seen == nth) ::_exit(9);
      };
      auto r = submit_and_land("a.txt", "a\n");
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);
  }

  // Shows that the reopened database still accepts work and that the next land takes the expected
  // revision, with no gap or reuse.
  void expect_next_land(int64_t seq) {
    auto r = submit_and_land("b.txt", "b\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->seq, seq);
  }

  test::TempDir tmp;
  // Declared after tmp, so it is destroyed first and the database closes before its folder goes
  // away.
  JournalDb j;
  db::Caller ann;
  int64_t project = 0;
};

TEST_F(JournalTest, ACommitKeepsNoSegmentsAndRecordsThePosition) {
  j.open(true);
  ASSERT_TRUE(submit_and_land("a.txt", "a\n"));
  auto segs = fs::directory_iterator(j.journal->wal_dir(project));
  size_t entries = 0;
  for (const auto& e : segs) {
    (void)e;
    ++entries;
  }
  // Only the last commit marker stays: every entry is in the database.
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(j.count(fmt::format("meta WHERE key = 'journal.{}'", project)), 1);
  // The position row: next segment, previous hash, counter.
  auto pos = j.run([&](sql::Conn& c) { return journal::applied_count(c, project); });
  ASSERT_TRUE(pos) << pos.error().display();
  // Having moved past segment 1 with a non-zero previous hash shows that the commits advanced the
  // position.
  EXPECT_GT(pos->next, 1u);
  EXPECT_NE(pos->prev, Hash{});
  auto value = j.run([&](sql::Conn& c) {
    return sql::query_row(c, "SELECT value FROM meta WHERE key = ?1", {fmt::format("journal.{}", project)},
                          sql::decode_text);
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, fmt::format("{} {} {}", pos->next, hash::to_hex(pos->prev), pos->counter));
}

TEST_F(JournalTest, ALandStoppedBeforeCommitLeavesNothingToApply) {
  // The third append belongs to the land, and the process stops before the database commits it.
  crash_at("appended", 3);
  j.open(true);
  EXPECT_EQ(j.replayed, 0u);
  // The submit stands; the land's entry was never committed and is dropped.
  EXPECT_EQ(j.count("changesets WHERE state = 'active'"), 1);
  // The single row is revision 0, so the next land becomes @1.
  EXPECT_EQ(j.count("mainline"), 1);
  EXPECT_EQ(j.count("lands"), 0);
  // The journal goes on from past the dropped entry.
  auto r = submit_and_land("b.txt", "b\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->seq, 1);
}

// Stopped after a commit and before its segments were trimmed: the database
// has the work and the journal has nothing for it to apply again.
TEST_F(JournalTest, AProcessStoppedAfterCommitKeepsItsWork) {
  crash_at("committed", 2);  // the submit committed; the land did not run
  j.open(true);
  EXPECT_EQ(j.replayed, 0u);
  EXPECT_EQ(j.count("changesets WHERE state = 'landed'"), 0);
  EXPECT_EQ(j.count("changesets"), 1);
  EXPECT_EQ(j.count("changeset_projections"), 1);
  expect_next_land(1);
}

TEST_F(JournalTest, ALandStoppedAfterItsCommitStands) {
  // The third commit is the land itself, so the mainline holds revision 0 and @1, and the next
  // land is @2.
  crash_at("committed", 3);
  j.open(true);
  EXPECT_EQ(j.replayed, 0u);
  EXPECT_EQ(j.count("changesets WHERE state = 'landed'"), 1);
  EXPECT_EQ(j.count("mainline"), 2);
  EXPECT_EQ(j.count("lands"), 1);
  expect_next_land(2);
}

TEST_F(JournalTest, ConfirmedEntriesTheDatabaseLostAreAppliedAgain) {
  j.db.reset();  // closing checkpoints the database into trov.db
  // This copy has the user and project but none of the work that follows.
  fs::copy_file(j.dir / "trov.db", j.dir / "before.db");
  j.open(true, /*keep=*/true);
  ASSERT_TRUE(submit_and_land("a.txt", "a\n"));
  j.db.reset();
  // The database goes back to before the submit and land, the journal stays.
  fs::remove(j.dir / "trov.db-wal");
  // Both side files must go, since SQLite could otherwise apply the newer write-ahead log to the
  // restored older database.
  fs::remove(j.dir / "trov.db-shm");
  fs::copy_file(j.dir / "before.db", j.dir / "trov.db", fs::copy_options::overwrite_existing);
  {
    auto raw = sqlite::Connection::open(j.dir / "trov.db");
    ASSERT_TRUE(raw);
    // Planted as an outdated index row. Its absence after the reopen shows that applying entries
    // also clears the project's conflict index.
    ASSERT_TRUE(raw->exec(fmt::format("INSERT INTO conflict_index (project_id, built_at) VALUES ({}, 'x')", project)));
  }
  j.open(true, true);
  // The submit's changeset and projection records come back; the land's own
  // rows were never journaled.
  EXPECT_GE(j.replayed, 1u);
  EXPECT_EQ(j.count("changesets"), 1);
  EXPECT_EQ(j.count("conflict_index"), 0);
  EXPECT_GE(j.count("changeset_versions"), 1);
}

TEST_F(JournalTest, ABadCursorIsNamedInTheError) {
  // The position should read as segment, hash and counter. Here "abc" stands where the hash
  // belongs, and the error must quote the value and name the project.
  ASSERT_TRUE(j.run([&](sql::Conn& c) {
    return c.execute("INSERT INTO meta (key, value) VALUES (?1, '1 abc 0')", fmt::format("journal.{}", project));
  }));
  auto pos = j.run([&](sql::Conn& c) { return journal::applied_count(c, project); });
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().display(), fmt::format("journal cursor \"1 abc 0\" for project {}", project));
}

TEST(JournalEnv, OnlyTheValueOneSwitchesItOn) {
  // "11" shows that the whole value is compared and not just its first character.
  for (const char* v : {"", "0", "true", "11"}) {
    ::setenv("TROV_JOURNAL", v, 1);
    EXPECT_EQ(journal::from_env("/x/trov.db"), nullptr) << v;
  }
  ::setenv("TROV_JOURNAL", "1", 1);
  ::unsetenv("TROV_JOURNAL_DIR");
  // Without TROV_JOURNAL_DIR the journal folder is the database path with ".log" added.
  auto j = journal::from_env("/x/trov.db");
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->dir(), fs::path("/x/trov.db.log"));
  ::unsetenv("TROV_JOURNAL");
}

}  // namespace
}  // namespace trov
