/*
 * Exercises pack maintenance against a real database. The tests write rows with packs switched
 * off, call the fold, claim, repack or worker functions, and judge the outcome by table counts and
 * by reading the objects back. The fixture opens a store in a temporary directory for the backend
 * given as the test parameter. Store functions fail with a core error while db.run expects a
 * database error, so lambdas convert one to the other. The two worker tests share one routine, run
 * once with packs in database tables and once with a blob store.
 */
#include "server/store/maintain.h"

#include <gtest/gtest.h>

#include "core/compress.h"
#include "server/store/errors.h"
#include "server/store/objects.h"
#include "server/store/records.h"
#include "tests/store/db_fixture.h"
#include "tests/store/pack_fixture.h"

namespace trov {
namespace {

using test::Backend;
// The forged record test spells this number out in its expected message, so the two must change
// together.
constexpr int64_t P = 11;

class MaintainTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Rows are written with packs off; maintenance folds them all the same.
    auto s = packs::new_store(false, nullptr);
    s->cache_dir = dir.path() / "cache";
    if (!db.open(GetParam(), s, dir.path())) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
  }
  // Runs f on a connection and unwraps its value. A failure is recorded on the test but does not
  // stop it: the caller gets a default T, so later checks may fail as a consequence. T has to be
  // named at the call because it cannot be deduced from f.
  template <class T, class F>
  T ok(F&& f) {
    auto r = db.run([&](sql::Conn& c) -> sql::DbResult<T> {
      auto v = f(c);
      if (!v) return std::unexpected(packs::to_db_error(v.error()));
      return std::move(*v);
    });
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : T{};
  }
  // Members are destroyed in reverse order, so db goes before the directory it was opened in.
  test::TempDir dir;
  test::StoreDb db;
};

TEST_P(MaintainTest, FoldingMovesRowsIntoAPackAndEverythingStaysReadable) {
  Bytes text;
  for (int i = 0; i < 300; ++i) text += "line " + hash::short_hex(hash::blob_id(std::to_string(i))) + "\n";
  Bytes edited = text;
  edited.replace(50, 4, "EDIT");
  // The four blobs take different paths: a long text, a near copy that can become a delta on it, a
  // very short one, and one that compresses well.
  std::vector<Bytes> blobs = {text, edited, "small", Bytes(5000, 'z')};
  auto ids = ok<std::vector<Hash>>([&](sql::Conn& c) -> CoreResult<std::vector<Hash>> {
    db::ConnObjects o(c);
    std::vector<Hash> out;
    for (const auto& b : blobs) out.push_back(TROV_TRY(db::store_object(o, P, ObjectKind::Blob, b)));
    // A refused delta is turned into an error, because the check for a delta entry at the end
    // would mean nothing without a delta row to start from.
    if (!TROV_TRY(db::store_blob_as_delta(o, P, out[1], out[0]))) return std::unexpected(CoreError::corrupt("no delta"));
    return out;
  });
  Hash rec = ok<Hash>([&](sql::Conn& c) { return records::put(c, P, {}, {}); });
  ASSERT_EQ(db.count("objects"), 4);
  ASSERT_EQ(db.count("records"), 1);

  uint64_t folded = ok<uint64_t>([&](sql::Conn& c) { return packs::fold_project(c, P); });
  // Four object rows and one record row make five.
  EXPECT_EQ(folded, 5u);
  EXPECT_EQ(db.count("objects"), 0);
  EXPECT_EQ(db.count("records"), 0);
  EXPECT_EQ(db.count("pack_stats"), 1);
  EXPECT_EQ(db.store().counter(packs::ROWS_FOLDED), 5u);

  auto back = ok<std::vector<Bytes>>([&](sql::Conn& c) -> CoreResult<std::vector<Bytes>> {
    db::ConnObjects o(c);
    std::vector<Bytes> out;
    for (const Hash& id : ids) out.push_back(TROV_TRY(db::get_object(o, P, id)).value_or("absent"));
    auto r = TROV_TRY(records::get_one(c, P, rec));
    out.push_back(r->changes.empty() ? "record" : "wrong");
    // The edited blob that was a delta row is a delta entry now.
    auto loc = packs::lookup(o.pack_store(), P, ids[1]);
    // The lookup takes no tables, so it relies on the pack list that the reads above have brought
    // in.
    if (!loc) return std::unexpected(CoreError::corrupt("not packed"));
    auto raw = TROV_TRY(packs::read_raw_entry(o.pack_store(), o.pack_tables(), P, loc->pack, loc->offset, loc->size));
    out.push_back(raw.is_delta ? "delta" : "whole");
    return out;
  });
  // The two extra strings match what the lambda appended after the blobs, so one comparison covers
  // contents, the record and the form of the delta entry.
  blobs.push_back("record");
  blobs.push_back("delta");
  EXPECT_EQ(back, blobs);
  // With no rows left, a second fold reports zero instead of failing.
  EXPECT_EQ(ok<uint64_t>([&](sql::Conn& c) { return packs::fold_project(c, P); }), 0u);
}

TEST_P(MaintainTest, AForgedRecordStopsTheFoldAndNothingIsDeleted) {
  ok<Hash>([&](sql::Conn& c) -> CoreResult<Hash> {
    db::ConnObjects o(c);
    return db::store_object(o, P, ObjectKind::Blob, "kept");
  });
  // The row's data is a well-formed empty record, but its hash belongs to other bytes, so the fold
  // can notice only by hashing the data again.
  Hash forged = hash::blob_id("forged");
  ASSERT_TRUE(db.run([&](sql::Conn& c) {
    return c.execute("INSERT INTO records (project_id, hash, data) VALUES (?1, ?2, ?3)",
                     {P, forged, sql::blob(codec::encode_changeset_record({}, {}))});
  }));
  // Not run through ok, which would count the expected failure against the test.
  auto r = db.run([&](sql::Conn& c) -> sql::DbResult<uint64_t> {
    auto v = packs::fold_project(c, P);
    if (!v) return std::unexpected(packs::to_db_error(v.error()));
    return *v;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "changeset record " + hash::short_hex(forged) + " of project 11 does not match its hash");
  // The good blob keeps its row as well, and no pack is listed: one bad record undoes the fold of
  // the whole project.
  EXPECT_EQ(db.count("objects"), 1);
  EXPECT_EQ(db.count("records"), 1);
  EXPECT_EQ(db.count("pack_list"), 0);
}

TEST_P(MaintainTest, RepackClaimsBackOffAfterUnfinishedRepacks) {
  constexpr uint64_t MiB = 1 << 20;
  auto claim = [&](int64_t now) {
    return ok<std::optional<uint64_t>>([&](sql::Conn& c) { return packs::claim_repack(c, P, now); });
  };
  const int64_t t0 = 1700000000;
  // Each claim that finds an earlier one unfinished counts as one more failure and halves the
  // budget: 128, 64, 32, then 16 MiB. The wait grows too. After the first claim 899 seconds are
  // too few and 900 are enough, while after the third 3600 are too few and 21600 are enough.
  EXPECT_EQ(claim(t0), std::optional<uint64_t>(128 * MiB));
  EXPECT_EQ(claim(t0 + 899), std::nullopt);
  EXPECT_EQ(claim(t0 + 900), std::optional<uint64_t>(64 * MiB));
  EXPECT_EQ(claim(t0 + 1800), std::optional<uint64_t>(32 * MiB));  // failures 2
  EXPECT_EQ(claim(t0 + 1800 + 3600), std::nullopt);
  EXPECT_EQ(claim(t0 + 1800 + 21600), std::optional<uint64_t>(16 * MiB));
  // A repack that completes closes the claim: the next starts afresh.
  ok<std::optional<packs::RepackResult>>([&](sql::Conn& c) { return packs::repack_project(c, P, 128 * MiB); });
  EXPECT_EQ(db.count("pack_repacks"), 0);
  // One second after the previous claim this would be refused if its row were still there. The
  // completed repack removed it, so both the wait and the halving are gone.
  EXPECT_EQ(claim(t0 + 1800 + 21601), std::optional<uint64_t>(128 * MiB));
}

// GoogleTest applies an instantiation to tests of the suite defined further down as well, so the
// worker tests need no second one.
TROV_BOTH_BACKENDS(MaintainTest);

TEST(RepackBudget, ReadsItsSettingAndHalvesPerFailure) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    const char* value;
    uint64_t failures;
    uint64_t want;
  };
  // The budget is the setting in MiB, halved per failure and never below 8 in these cases: 128
  // with 3 failures gives 16, with 4 gives 8, and a setting of 4 is raised to 8. Text that is no
  // number, or a number too large for 64 bits, falls back to 128.
  for (auto c : std::vector<Case>{{nullptr, 0, 128 * MiB}, {"512", 0, 512 * MiB}, {"4", 0, 8 * MiB},
                                  {"abc", 0, 128 * MiB}, {nullptr, 4, 8 * MiB}, {nullptr, 3, 16 * MiB},
                                  {"99999999999999999999", 0, 128 * MiB}}) {
    if (c.value)
      ::setenv("TROV_REPACK_MAX_MB", c.value, 1);
    else
      ::unsetenv("TROV_REPACK_MAX_MB");
    EXPECT_EQ(packs::repack_budget(c.failures), c.want) << (c.value ? c.value : "unset") << " " << c.failures;
  }
  ::unsetenv("TROV_REPACK_MAX_MB");
}

TEST(BlobHashCheck, OnlyBlobsAreChecked) {
  // Kind 2 passes although the bytes do not match the hash; the same mismatch under kind 1 is an
  // error.
  EXPECT_TRUE(packs::check_blob_hash(3, hash::blob_id("x"), 2, "y"));
  EXPECT_EQ(packs::check_blob_hash(3, hash::blob_id("x"), 1, "y").error().display(),
            "blob " + hash::short_hex(hash::blob_id("x")) + " of project 3 does not match its hash");
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

// Three worker passes, each folding a new row into a pack of its own; later
// passes also find packs to merge. Every object stays readable.
void worker_passes(test::StoreDb& db, std::shared_ptr<blobstore::MemoryBlobStore> bs) {
  db.store().blob_store = bs;
  // The worker is given no project id, unlike fold_project, so the project has to exist as a row.
  ASSERT_TRUE(db.run([&](sql::Conn& c) -> sql::DbResult<int> {
    TROV_TRY(c.execute("INSERT INTO users (id, name, created_at) VALUES (1, 'ann', '2025-01-01T00:00:00Z')"));
    TROV_TRY(c.execute("INSERT INTO projects (id, name, created_by, created_at) VALUES (?1, 'p', 1, '2025-01-01T00:00:00Z')", {P}));
    return 0;
  }));
  // Without a grace period a retired pack need not be kept for later passes, which the count of a
  // single pack file below depends on.
  db.store().grace_ms = 0;
  std::vector<Hash> ids;
  std::vector<Bytes> contents;
  for (int pass = 0; pass < 3; ++pass) {
    // Length and seed differ per pass, so the three blobs have different hashes and each pass has
    // a new row to fold.
    Bytes b = test::random_bytes(1000 + pass, uint32_t(pass));
    auto id = db.run([&](sql::Conn& c) -> sql::DbResult<Hash> {
      db::ConnObjects o(c);
      auto r = db::store_object(o, P, ObjectKind::Blob, b);
      if (!r) return std::unexpected(packs::to_db_error(r.error()));
      return *r;
    });
    ASSERT_TRUE(id);
    ids.push_back(*id);
    contents.push_back(b);
    // The claim window is 15 minutes: clear it so that each pass may repack.
    ASSERT_TRUE(db.run([&](sql::Conn& c) { return c.execute("DELETE FROM pack_repacks"); }));
    auto worked = packs::maintain_once(db.db(), db.store());
    ASSERT_TRUE(worked) << store::error_chain(worked.error());
    EXPECT_TRUE(*worked);
  }
  EXPECT_EQ(db.count("objects"), 0);
  EXPECT_GE(db.store().counter(packs::REPACKS), 1u);
  EXPECT_EQ(db.count("pack_stats"), 1);
  if (bs) {
    // With a blob store the pack table stays empty and the pack list is an object in that store.
    // Without one, merging and deletion leave a single file in the table.
    EXPECT_EQ(db.count("pack_files"), 0);
    EXPECT_TRUE(bs->contains(pack::pack_list_key(P, 1)));
  } else {
    EXPECT_EQ(db.count("pack_files"), 1);
  }
  auto back = db.run([&](sql::Conn& c) -> sql::DbResult<std::vector<Bytes>> {
    db::ConnObjects o(c);
    std::vector<Bytes> out;
    for (const Hash& id : ids) {
      auto r = db::get_object(o, P, id);
      if (!r) return std::unexpected(packs::to_db_error(r.error()));
      out.push_back(r->value_or("absent"));
    }
    return out;
  });
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, contents);
}

TEST_P(MaintainTest, AWorkerPassFoldsRepacksAndDeletesRetiredPacks) { worker_passes(db, nullptr); }

TEST_P(MaintainTest, WithABlobStoreThePassWritesItsPacksOutsideTransactions) {
  worker_passes(db, std::make_shared<blobstore::MemoryBlobStore>());
}

}  // namespace
}  // namespace trov
