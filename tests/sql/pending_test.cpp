/*
 * Checks what a connection does with objects and journal entries queued during a transaction. Two
 * fake stores write the calls they get into a shared Notes, and the cases commit, roll back or
 * fail and then compare those notes, often with the rows left in t. On SQLite the operation's own
 * commit writes packs and journal groups. On PostgreSQL that commit only ends a savepoint, so
 * packs are written when the runner commits, and the journal is not used.
 */
#include <gtest/gtest.h>

#include "server/sql/db.h"
#include "tests/sql/backend.h"

namespace trov::sql {
namespace {

using testing::BackendTest;

Hash hash_of(uint8_t n) {
  Hash h;
  h.bytes[0] = n;
  return h;
}

// An Archived record serves as a journal record that is not a pack; FakeJournal notes it as "r".
codec::LogRecord record(int64_t n) {
  codec::Archived a;
  a.stamp.user_id = n;
  return a;
}

// Pack and journal stores that note what the SQL layer asks of them.
struct Notes {
  std::vector<std::pair<int64_t, size_t>> flushed;  // project, objects
  int refreshed = 0;
  bool fail_flush = false;
  std::vector<std::string> journal;  // "prepare 7 x2", "publish 7", "abort 7"
  // The project whose prepare is refused; while empty it equals no project, so nothing fails.
  std::optional<int64_t> fail_prepare;
};

class FakePacks : public PackStore {
 public:
  explicit FakePacks(std::shared_ptr<Notes> n) : n_(std::move(n)) {}
  bool enabled() const override { return true; }
  DbResult<std::optional<codec::PackWritten>> flush_pending(Conn&, int64_t project, PendingPack pack,
                                                            bool) override {
    // The failure comes before the note, so a refused flush leaves flushed unchanged.
    if (n_->fail_flush) return std::unexpected(DbError::other("the disk is full"));
    n_->flushed.emplace_back(project, pack.objects.size());
    codec::PackWritten w;
    w.name = fmt::format("pack-{}", n_->flushed.size());
    w.objects = pack.objects.size();
    return w;
  }
  DbResult<void> refresh_pack_list(Conn&, int64_t) override {
    ++n_->refreshed;
    return {};
  }

 private:
  std::shared_ptr<Notes> n_;
};

class FakeJournal : public Journal {
 public:
  explicit FakeJournal(std::shared_ptr<Notes> n) : n_(std::move(n)) {}
  // Notes one letter for each record in the order given, "P" for a pack and "r" for the rest: a
  // pack and two records for project 7 give "prepare 7 Prr". A refused project gets no note.
  DbResult<std::unique_ptr<Prepared>> prepare(Conn&, int64_t project, std::vector<codec::LogRecord> records) override {
    if (n_->fail_prepare == project) return std::unexpected(DbError::other("journal full"));
    std::string kinds;
    for (auto& r : records) kinds += std::holds_alternative<codec::PackWritten>(r) ? "P" : "r";
    n_->journal.push_back(fmt::format("prepare {} {}", project, kinds));
    return std::make_unique<Prepared>();
  }
  void publish(int64_t project, std::unique_ptr<Prepared>) override {
    n_->journal.push_back(fmt::format("publish {}", project));
  }
  void abort(Conn&, int64_t project) override { n_->journal.push_back(fmt::format("abort {}", project)); }

 private:
  std::shared_ptr<Notes> n_;
};

class Pending : public BackendTest {
 protected:
  Stores stores() const override {
    Stores s;
    s.packs = std::make_shared<FakePacks>(notes);
    if (GetParam() == testing::Backend::Sqlite) s.journal = std::make_shared<FakeJournal>(notes);
    return s;
  }
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a failed assertion returns only from the base SetUp, and then there may be no
    // handle for exec to use.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE t (k BIGINT PRIMARY KEY)");
  }
  // Counts in a run of its own, so it sees what the run under test really committed.
  int64_t rows() {
    return *run([](Conn& c) { return query_row(c, "SELECT COUNT(*) FROM t", {}, decode_i64); });
  }
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
};
TROV_BOTH_BACKENDS(Pending);

// The second add under hash 1 changes nothing: bytes is 3 + 2 = 5, and the hash stands once in
// order.
TEST(PendingPackAdd, KeepsTheFirstDataOfAHash) {
  PendingPack p;
  p.add(hash_of(1), 1, "abc");
  p.add(hash_of(1), 1, "longer data");
  p.add(hash_of(2), 3, "de");
  EXPECT_EQ(p.bytes, 5u);
  EXPECT_EQ(p.objects.at(hash_of(1)).second, "abc");
  EXPECT_EQ(p.order, (std::vector<Hash>{hash_of(1), hash_of(2)}));
}

TEST_P(Pending, ObjectsBecomeOnePackPerProjectAtCommit) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    auto tx = TROV_TRY(c.begin());
    TROV_TRY(c.add_pending_object(7, hash_of(1), 1, "one"));
    TROV_TRY(c.add_pending_object(7, hash_of(2), 1, "two"));
    TROV_TRY(c.add_pending_object(3, hash_of(3), 2, "three"));
    // A repeated delta and one of an object against itself must not upset the commit.
    c.add_pending_delta(7, hash_of(2), hash_of(1));
    c.add_pending_delta(7, hash_of(2), hash_of(1));
    c.add_pending_delta(7, hash_of(1), hash_of(1));
    EXPECT_EQ(c.pending_object(7, hash_of(2))->second, "two");
    EXPECT_FALSE(c.pending_object(3, hash_of(2)));
    EXPECT_EQ(c.pending_hashes(7), (std::vector<std::pair<Hash, uint8_t>>{{hash_of(1), 1}, {hash_of(2), 1}}));
    TROV_TRY(c.execute("INSERT INTO t VALUES (1)"));
    if (c.is_postgres()) {
      TROV_TRY(tx.commit());
      EXPECT_TRUE(notes->flushed.empty()) << "a savepoint's commit leaves the packs for the top level";
      return {};
    }
    // The entries alternate between projects, yet each project must end up as one group: 7 with
    // two records, then 3 with one.
    c.queue_journal_entry(7, record(1));
    c.queue_journal_entry(3, record(2));
    c.queue_journal_entry(7, record(3));
    return tx.commit();
  });
  ASSERT_TRUE(r) << r.error().display();
  // Sorted because the order in which the projects' packs are written is not part of the test.
  std::sort(notes->flushed.begin(), notes->flushed.end());
  EXPECT_EQ(notes->flushed, (std::vector<std::pair<int64_t, size_t>>{{3, 1}, {7, 2}}));
  if (!pg()) {
    // Two groups, in the order of each project's first entry; each project's pack first.
    EXPECT_EQ(notes->journal, (std::vector<std::string>{"prepare 7 Prr", "prepare 3 Pr", "publish 7", "publish 3"}));
  }
  EXPECT_EQ(rows(), 1);
}

// Project 3's packs are queued after its record but go before it, in their own order. The null
// entry for 7 adds nothing, and project 9 has no records, so its pack goes to the end.
TEST_P(Pending, PackEntriesGoBeforeTheirProjectsRecords) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    c.queue_journal_entry(7, record(1));
    c.queue_journal_entry(3, record(2));
    c.queue_pack_entry(3, codec::PackWritten{"a", {}, {}, {}, 1});
    c.queue_pack_entry(3, codec::PackWritten{"b", {}, {}, {}, 1});
    c.queue_pack_entry(7, std::nullopt);
    c.queue_pack_entry(9, codec::PackWritten{"c", {}, {}, {}, 1});
    std::vector<std::string> got;
    for (auto& [p, rec] : c.pending_journal())
      got.push_back(fmt::format("{}{}", p,
                                std::holds_alternative<codec::PackWritten>(rec)
                                    ? std::get<codec::PackWritten>(rec).name
                                    : std::string("r")));
    EXPECT_EQ(got, (std::vector<std::string>{"7r", "3a", "3b", "3r", "9c"}));
    // Drops the made-up entries, so that the end of the run has nothing to write.
    c.reset_tx_state();
    EXPECT_TRUE(c.pending_journal().empty());
    return {};
  });
  ASSERT_TRUE(r);
}

// The inner braces end tx without a commit, which rolls it back before the lookup. On PostgreSQL
// the object still goes into a pack when the runner commits, even though the savepoint that added
// it is gone.
TEST_P(Pending, RollingBackASavepointKeepsPendingObjects) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    {
      auto tx = TROV_TRY(c.begin());
      TROV_TRY(c.add_pending_object(1, hash_of(1), 1, "kept"));
    }  // dropped: rolled back
    EXPECT_EQ(c.pending_object(1, hash_of(1)).has_value(), pg())
        << "a savepoint's rollback keeps them; SQLite's top-level rollback drops them";
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(notes->flushed.size(), pg() ? 1u : 0u) << "written when the runner commits level 1";
}

// On PostgreSQL tx.commit() only closes the savepoint and the error comes from the runner's
// commit; on SQLite it comes from tx.commit() itself. Either way it reaches r with the same
// prefix, and the inserted row is undone.
TEST_P(Pending, AFailedPackWriteRollsTheTransactionBack) {
  notes->fail_flush = true;
  auto r = run([&](Conn& c) -> DbResult<void> {
    auto tx = TROV_TRY(c.begin());
    TROV_TRY(c.execute("INSERT INTO t VALUES (1)"));
    TROV_TRY(c.add_pending_object(1, hash_of(1), 1, "x"));
    return tx.commit();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "writing a pack: the disk is full");
  EXPECT_EQ(rows(), 0);
}

TEST_P(Pending, AFullPendingPackIsWrittenAtOnce) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    auto tx = TROV_TRY(c.begin());
    // The limit less 10 plus 10 more bytes is exactly the limit, which does not trigger a write.
    // The one byte of "z" does, and the pack takes all three objects, the last one included.
    TROV_TRY(c.add_pending_object(5, hash_of(1), 1, std::string(PENDING_PACK_LIMIT - 10, 'x')));
    TROV_TRY(c.add_pending_object(5, hash_of(2), 1, std::string(10, 'y')));
    EXPECT_TRUE(notes->flushed.empty()) << "exactly at the limit it stays pending";
    TROV_TRY(c.add_pending_object(5, hash_of(3), 1, "z"));
    EXPECT_EQ(notes->flushed, (std::vector<std::pair<int64_t, size_t>>{{5, 3}}));
    EXPECT_FALSE(c.pending_object(5, hash_of(1)));
    EXPECT_EQ(notes->refreshed, 1) << "the new pack is findable in the same transaction";
    return tx.commit();
  });
  ASSERT_TRUE(r) << r.error().display();
}

// The first call for a project refreshes and returns true, a repeat returns false: projects 4 and
// 5 make 2 refreshes. The two calls outside a transaction add 2, which gives 4.
TEST_P(Pending, PackListsRefreshOncePerTransaction) {
  auto r = run([&](Conn& c) -> DbResult<void> {
    auto tx = TROV_TRY(c.begin());
    EXPECT_TRUE(TROV_TRY(c.refresh_pack_list_once(4)));
    EXPECT_FALSE(TROV_TRY(c.refresh_pack_list_once(4)));
    EXPECT_TRUE(TROV_TRY(c.refresh_pack_list_once(5)));
    return tx.commit();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(notes->refreshed, 2);
  if (!pg()) {
    // Outside a transaction and outside a run, every call refreshes.
    Conn& c = *db().sqlite_side().conn;
    EXPECT_TRUE(*c.refresh_pack_list_once(4));
    EXPECT_TRUE(*c.refresh_pack_list_once(4));
    EXPECT_EQ(notes->refreshed, 4);
  }
}

TEST_P(Pending, JournalGroupsOfAFailedCommitAreAborted) {
  if (pg()) GTEST_SKIP() << "the journal is SQLite's";
  // A deferred foreign key makes COMMIT itself fail.
  exec("PRAGMA foreign_keys = ON;"
       "CREATE TABLE parent (id BIGINT PRIMARY KEY);"
       "CREATE TABLE child (p BIGINT REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);");
  auto r = run([&](Conn& c) -> DbResult<void> {
    auto tx = TROV_TRY(c.begin());
    // No parent has id 42, but the deferred key is checked only at COMMIT, after both journal
    // groups were prepared; so both must be aborted and neither published.
    TROV_TRY(c.execute("INSERT INTO child VALUES (42)"));
    TROV_TRY(c.execute("INSERT INTO t VALUES (1)"));
    c.queue_journal_entry(7, record(1));
    c.queue_journal_entry(3, record(2));
    return tx.commit();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Sqlite);
  EXPECT_EQ(notes->journal, (std::vector<std::string>{"prepare 7 r", "prepare 3 r", "abort 7", "abort 3"}));
  EXPECT_EQ(rows(), 0);

  // A group that cannot be prepared: the ones prepared before it are aborted too.
  notes->journal.clear();
  // Project 3 is refused, so it has nothing to abort; only 7, prepared before it, is undone, and
  // the row is rolled back.
  notes->fail_prepare = 3;
  auto p = run([&](Conn& c) -> DbResult<void> {
    auto tx = TROV_TRY(c.begin());
    TROV_TRY(c.execute("INSERT INTO t VALUES (2)"));
    c.queue_journal_entry(7, record(1));
    c.queue_journal_entry(3, record(2));
    return tx.commit();
  });
  EXPECT_EQ(p.error().display(), "journal full");
  EXPECT_EQ(notes->journal, (std::vector<std::string>{"prepare 7 r", "abort 7"}));
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace trov::sql
