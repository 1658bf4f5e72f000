/*
 * Checks that changeset records can be written, read back and verified, using the tables, packs or
 * an in-memory blob store as storage. Tests write through records::put and read through get_many
 * or get_one inside db.run, emptying the record cache in between so that a read cannot be answered
 * from memory. Storage errors are converted to database errors so that they leave the db.run
 * callback as its failure. The cache's eviction and the key layout are tested directly, without a
 * database.
 */
#include "server/store/records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/store/errors.h"
#include "tests/store/db_fixture.h"

namespace trov {
namespace {

using test::Backend;
constexpr int64_t P = 9;

// The blob id is derived from the path, so equal paths give equal changes and therefore the same
// record id, while different paths give different ones.
std::vector<FileChange> changes_of(const std::string& path) {
  FileChange c;
  c.path = path;
  c.new_ = FileRef{hash::blob_id(path), false, false, std::nullopt};
  return {c};
}

class RecordsTest : public ::testing::TestWithParam<std::tuple<Backend, bool>> {
 protected:
  void SetUp() override {
    auto s = packs::new_store(std::get<1>(GetParam()), nullptr);
    s->cache_dir = dir.path() / "cache";
    // Skipping here also keeps the test body from running against a database that did not open.
    if (!db.open(std::get<0>(GetParam()), s, dir.path())) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
  }
  // Fresh cache: reads go to storage.
  void forget_cache() {
    db.record_store().with_cache([](records::RecordCache& c) {
      c = records::RecordCache();
      return 0;
    });
  }
  // Declared before db so that it is destroyed after it: the directory must outlive the open
  // database.
  test::TempDir dir;
  test::StoreDb db;
};

TEST_P(RecordsTest, RecordsWrittenInATransactionAreFoundAndKept) {
  auto r = db.run([&](sql::Conn& c) -> sql::DbResult<std::vector<Hash>> {
    auto tx = TROV_TRY(c.begin());
    std::vector<Hash> ids;
    // The repeated a.txt checks that putting the same record twice yields one id and one stored
    // record.
    for (const char* p : {"a.txt", "b.txt", "a.txt"}) {
      auto id = records::put(c, P, changes_of(p), {});
      if (!id) return std::unexpected(packs::to_db_error(id.error()));
      ids.push_back(*id);
    }
    // Found before commit, through the pending pack or the table.
    forget_cache();
    auto got = records::get_many(c, P, ids);
    if (!got) return std::unexpected(packs::to_db_error(got.error()));
    if ((*got)[0]->changes[0].path != "a.txt" || (*got)[0] != (*got)[2])
      return std::unexpected(sql::DbError::other("wrong records"));
    TROV_TRY(tx.commit());
    return ids;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)[0], (*r)[2]);
  // With packs on, the table stays empty; with packs off, three puts leave two rows because a.txt
  // is stored once.
  EXPECT_EQ(db.count("records"), std::get<1>(GetParam()) ? 0 : 2);
  forget_cache();
  auto again = db.run([&](sql::Conn& c) -> sql::DbResult<std::string> {
    auto got = records::get_one(c, P, (*r)[1]);
    if (!got) return std::unexpected(packs::to_db_error(got.error()));
    return (*got)->changes[0].path;
  });
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, "b.txt");
}

TEST_P(RecordsTest, MissingAndForgedRecordsFailTheCall) {
  Hash absent = hash::blob_id("no such record");
  // A failed read is returned as text, not as an error, so db.run succeeds and the caller can
  // compare the whole error chain.
  auto msg = [&](std::vector<Hash> ids) {
    auto r = db.run([&](sql::Conn& c) -> sql::DbResult<std::string> {
      auto got = records::get_many(c, P, ids);
      return got ? std::string("ok") : store::error_chain(got.error());
    });
    return r ? *r : r.error().display();
  };
  EXPECT_EQ(msg({absent}), "changeset record " + hash::short_hex(absent) + " is missing from the database");
  Hash forged = hash::blob_id("forged");
  // The row holds a well-formed record, but under a hash not computed from it, so only the hash
  // check can reject it.
  ASSERT_TRUE(db.run([&](sql::Conn& c) {
    return c.execute("INSERT INTO records (project_id, hash, data) VALUES (?1, ?2, ?3)",
                     {P, forged, sql::blob(codec::encode_changeset_record(changes_of("x"), {}))});
  }));
  // The forged id comes first and its error is the one reported, though the second id is missing
  // too.
  EXPECT_EQ(msg({forged, absent}), "changeset record " + hash::short_hex(forged) + " does not match its hash");
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(RecordsTest);

TEST(RecordCache, TwoGenerationsKeepRecentRecords) {
  records::RecordCache c;
  auto rec = std::make_shared<const codec::ChangesetRecord>();
  // Two entries of this size fit in one generation, and a third entry of even 1 byte forces a
  // rotation.
  const uint64_t big = records::RecordCache::GENERATION_LIMIT / 2;
  Hash a = hash::blob_id("a"), b = hash::blob_id("b"), d = hash::blob_id("d");
  c.insert(a, rec, big);
  c.insert(b, rec, big);
  c.insert(d, rec, 1);  // rotates: a and b move to the previous generation
  EXPECT_EQ(c.current_bytes(), 1u);
  EXPECT_TRUE(c.get(a));  // found in the previous generation, moved back
  EXPECT_EQ(c.current_bytes(), 1u + big);
  // The current generation holds d and a, 1 + big, so another big exceeds the limit. Those two
  // become the previous generation, replacing the one that still held b; a survives only because
  // the earlier get moved it.
  c.insert(hash::blob_id("e"), rec, big);  // rotates again: b is gone
  EXPECT_FALSE(c.get(b));
  EXPECT_TRUE(c.get(a));
}

TEST(RecordStoreBlobs, RecordsAreReadBackInRequestOrderFromTheBlobStore) {
  test::TempDir dir;
  test::StoreDb db;
  auto blobs = std::make_shared<blobstore::MemoryBlobStore>();
  auto s = packs::new_store(true, nullptr);
  s->cache_dir = dir.path() / "cache";
  ASSERT_TRUE(db.open(Backend::Sqlite, s, dir.path(), std::make_shared<records::RecordStore>(blobs)));
  for (size_t n : {3u, 4u, 40u, 100u}) {
    auto r = db.run([&](sql::Conn& c) -> sql::DbResult<bool> {
      std::vector<Hash> ids;
      for (size_t i = 0; i < n; ++i) {
        // The n prefix keeps paths distinct between rounds, so no round reuses another's records.
        auto id = records::put(c, P, changes_of(std::to_string(n) + "/" + std::to_string(i)), {});
        if (!id) return std::unexpected(packs::to_db_error(id.error()));
        ids.push_back(*id);
      }
      db.record_store().with_cache([](records::RecordCache& rc) {
        rc = records::RecordCache();
        return 0;
      });
      std::reverse(ids.begin(), ids.end());
      auto got = records::get_many(c, P, ids);
      if (!got) return std::unexpected(packs::to_db_error(got.error()));
      // The ids were reversed, so slot i must hold record n - 1 - i: for n = 3, slot 0 holds
      // "3/2".
      for (size_t i = 0; i < n; ++i)
        if ((*got)[i]->changes[0].path != std::to_string(n) + "/" + std::to_string(n - 1 - i)) return false;
      return true;
    });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(*r) << n;
  }
  EXPECT_EQ(db.count("records"), 0);
  // One blob per record: 3 + 4 + 40 + 100 = 147.
  EXPECT_EQ(blobs->size(), 147u);
  EXPECT_EQ(records::describe(db.record_store()), "memory");
}

TEST(RecordStoreBlobs, RecordsLiveUnderTheirKeys) {
  EXPECT_EQ(records::record_key(7, hash::blob_id("")).substr(0, 11), "rec/7/e3/e3");
  ::setenv("TROV_RECORDS", "blobs", 1);
  // The variable is process-wide, so this must not be an ASSERT, which would return before it is
  // unset.
  EXPECT_FALSE(records::open_from_env()->blobs());  // no blob store installed
  ::unsetenv("TROV_RECORDS");
}

}  // namespace
}  // namespace trov
