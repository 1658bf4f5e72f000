/*
 * Tests how objects are stored, found and rebuilt, using the in-memory connection in place of a
 * database. The first group runs every case twice, with packs on and with plain rows. The next
 * looks at the rows themselves: compression, external blobs, hash checks and delta chains. The
 * last mixes both forms, with a delta row on a packed base and a delta hint carried out by the
 * pack writer. Objects meant for a pack are written between begin and commit, since the commit is
 * what flushes them.
 */
#include "server/store/objects.h"

#include <gtest/gtest.h>

#include "core/compress.h"
#include "server/store/errors.h"
#include "tests/store/memory_object_db.h"
#include "tests/store/pack_fixture.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

constexpr int64_t P = 3;

// The cache directory belongs to the calling test, so stores of different tests do not share
// cached packs.
std::shared_ptr<packs::PackStore> store_with(bool packs_on, const std::filesystem::path& cache) {
  auto s = packs::new_store(packs_on, nullptr);
  s->cache_dir = cache;
  s->first_maintenance = std::chrono::system_clock::now();
  return s;
}

// The parameter says whether packs are on.
class ObjectsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packs_on() const { return GetParam(); }
  test::TempDir dir;
  // Initialized from dir, which therefore has to be declared above it.
  test::MemoryObjectDb db{store_with(GetParam(), dir.path() / "cache")};

  // Stores one blob in a transaction of its own. With packs on it is in a pack when this returns;
  // with packs off it is a row.
  Hash put_blob(BytesView b) {
    db.begin();
    auto id = db::store_object(db, P, ObjectKind::Blob, b);
    EXPECT_TRUE(id) << store::error_chain(id.error());
    EXPECT_TRUE(db.commit());
    return *id;
  }
};

TEST_P(ObjectsTest, WrittenObjectsReadBackAndAreStoredOnce) {
  db.begin();
  Hash a = *db::store_object(db, P, ObjectKind::Blob, "hello");
  EXPECT_EQ(*db::store_object(db, P, ObjectKind::Blob, "hello"), a);
  // Inside the transaction the object is there before any commit.
  EXPECT_EQ(**db::get_object(db, P, a), "hello");
  EXPECT_TRUE(*db::has_object(db, P, a));
  // With packs on the object is still pending and no row exists. With packs off, the two equal
  // writes share one row.
  EXPECT_EQ(db.rows.size(), packs_on() ? 0u : 1u);
  ASSERT_TRUE(db.commit());
  EXPECT_EQ(**db::get_object(db, P, a), "hello");
  auto raw = **db::get_raw_object(db, P, a);
  EXPECT_EQ(raw.first, ObjectKind::Blob);
  EXPECT_EQ(db.tables.list.size(), packs_on() ? 1u : 0u);
  // An absent object is an empty value, not an error.
  EXPECT_FALSE(*db::get_object(db, P, hash::blob_id("absent")));
}

TEST_P(ObjectsTest, ARolledBackTransactionLeavesNothing) {
  db.begin();
  Hash a = *db::store_object(db, P, ObjectKind::Blob, "kept nowhere");
  db.rollback();
  EXPECT_FALSE(*db::get_object(db, P, a));
  // With packs on, the object was only pending, so no pack may be listed after the rollback; with
  // packs off, its row has to be gone.
  EXPECT_TRUE(db.tables.list.empty());
  EXPECT_TRUE(db.rows.empty());
}

TEST_P(ObjectsTest, MissingHashesKeepsOrderAndRepeats) {
  Hash a = put_blob("present");
  Hash b = hash::blob_id("absent");
  std::vector<Hash> ask = {b, a, b};
  // The answer follows the order of the question, and the hash asked for twice is reported twice.
  EXPECT_EQ(*db::missing_hashes(db, P, ask), (std::vector<Hash>{b, b}));
  std::vector<Hash> many;
  for (int i = 0; i < 401; ++i) many.push_back(hash::blob_id(std::to_string(i)));
  db.row_batches = 0;
  EXPECT_EQ(db::missing_hashes(db, P, many)->size(), 401u);
  // If batches are equal in size except for the last, three for 401 hashes means between 134 and
  // 200 in each. A change to the batch size may need a new count here.
  EXPECT_EQ(db.row_batches, 3);
  auto listed = *db::list_objects(db, P);
  // Asking for hashes stores nothing, so the one blob written above is the whole list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, a);
}

INSTANTIATE_TEST_SUITE_P(PacksOnAndOff, ObjectsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "packs" : "rows"; });

// Rows without packs: the forms of the `objects` table.
class ObjectRowsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::MemoryObjectDb db{store_with(false, dir.path() / "cache")};
  // Throws when the object has no row, so it also checks that one was written.
  const db::ObjectRow& row(const Hash& id) { return db.rows.at({P, id}); }
};

TEST_F(ObjectRowsTest, CompressionIsKeptOnlyWhereItPays) {
  // Both repeated texts would shrink, but 63 bytes are stored plain and 64 are compressed. The
  // 5000 random bytes are long enough yet gain nothing, so they stay plain.
  Hash small = *db::store_object(db, P, ObjectKind::Blob, Bytes(63, 'a'));
  Hash repeated = *db::store_object(db, P, ObjectKind::Blob, Bytes(64, 'a'));
  Hash noise = *db::store_object(db, P, ObjectKind::Blob, test::random_bytes(5000, 1));
  EXPECT_FALSE(row(small).z);
  EXPECT_EQ(row(small).data, Bytes(63, 'a'));
  EXPECT_TRUE(row(repeated).z);
  EXPECT_FALSE(row(noise).z);
  EXPECT_EQ(**db::get_object(db, P, repeated), Bytes(64, 'a'));
}

TEST_F(ObjectRowsTest, BlobsGoToTheBlobStoreAndTreesStayInRows) {
  auto blobs = std::make_shared<blobstore::MemoryBlobStore>();
  db.blobs = blobs;
  Hash b = *db::store_object(db, P, ObjectKind::Blob, "file content");
  Hash t = *db::store_object(db, P, ObjectKind::Tree, "tree bytes");
  EXPECT_TRUE(row(b).ext);
  // The row keeps no content, just the mark that it is elsewhere; reading then goes through the
  // blob store.
  EXPECT_TRUE(row(b).data.empty());
  EXPECT_TRUE(blobs->contains(blobstore::object_key(P, b)));
  EXPECT_FALSE(row(t).ext);
  EXPECT_EQ(row(t).data, "tree bytes");
  EXPECT_EQ(**db::get_object(db, P, b), "file content");
  // Taking the store away must give an error that explains the cause, not a report of a missing
  // blob.
  db.blobs = nullptr;
  EXPECT_EQ(db::get_object(db, P, b).error().display(),
            "this blob is in an external blob store, but the server was started without --blobs");
}

TEST_F(ObjectRowsTest, RowsThatAreNotTheirIdAreCorrupt) {
  Hash id = hash::blob_id("the real content");
  for (bool z : {false, true}) {
    Bytes data = z ? *codec::compress_zstd("forged content") : Bytes("forged content");
    // Written straight into the map, because store_object would derive the id from the content.
    // The loop shows that the hash is checked for plain data and after decompression alike.
    db.rows[{P, id}] = db::ObjectRow{1, data, z, false};
    auto r = db::get_object(db, P, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "blob " + hash::short_hex(id) + " does not match its hash");
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
    // Through the Store interface the error is a store error of the same text.
    db::ProjectStore ps(db, P);
    EXPECT_EQ(ps.get_raw(id).error().kind(), CoreError::Kind::Store);
  }
}

// Versions of one file, each a small edit of the one before.
std::vector<Hash> store_versions(test::MemoryObjectDb& db, size_t n, std::vector<Bytes>* out = nullptr) {
  std::vector<Hash> ids;
  Bytes text;
  // Every call starts from the same text, so version k of one call has the same bytes and id as
  // version k of another.
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of a file that changes slowly\n";
  for (size_t i = 0; i < n; ++i) {
    // The new text is six characters long like the piece it replaces, so the length stays the
    // same. Edits move on by 37 bytes per version, and taking the remainder by the size less 10
    // keeps them inside the text.
    text.replace(i * 37 % (text.size() - 10), 6, "edit" + std::to_string(i % 10) + "!");
    ids.push_back(*db::store_object(db, P, ObjectKind::Blob, text));
    if (out) out->push_back(text);
  }
  return ids;
}

TEST_F(ObjectRowsTest, BlobDeltasStopAtDepthSixteen) {
  std::vector<Bytes> texts;
  auto ids = store_versions(db, 18, &texts);
  // ids[k] on ids[k-1]: depth k.
  for (size_t k = 1; k < ids.size(); ++k) {
    auto r = db::store_blob_as_delta(db, P, ids[k], ids[k - 1]);
    ASSERT_TRUE(r) << store::error_chain(r.error());
    // Versions 1 to 16 become deltas. Version 17 would be at depth 17, so the call returns false
    // and leaves it as it was; it must still read back.
    EXPECT_EQ(*r, k <= 16) << k;
  }
  for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(**db::get_object(db, P, ids[k]), texts[k]) << k;
  EXPECT_EQ((*codec::parse_blob_delta(row(ids[16]).data))->depth, 16);
}

TEST_F(ObjectRowsTest, ADeltaIsNotMadeOnTopOfItsOwnDependant) {
  auto ids = store_versions(db, 2);
  EXPECT_TRUE(*db::store_blob_as_delta(db, P, ids[0], ids[1]));
  // The first blob now depends on the second, so a delta the other way round would close a loop
  // and neither could be rebuilt. A blob on itself is the shortest such loop.
  EXPECT_FALSE(*db::store_blob_as_delta(db, P, ids[1], ids[0]));
  EXPECT_FALSE(*db::store_blob_as_delta(db, P, ids[1], ids[1]));
  Hash plain = *db::store_object(db, P, ObjectKind::Blob, "short");
  EXPECT_FALSE(*db::store_blob_as_delta(db, P, plain, ids[1]));
}

TEST_F(ObjectRowsTest, BrokenDeltaChainsNameTheirFault) {
  Hash id = hash::blob_id("whatever");
  auto set_delta = [&](const Hash& on) {
    // The body is no real delta, which does not matter here: both faults lie in the chain and are
    // reported instead of the body.
    db.rows[{P, id}] = db::ObjectRow{1, codec::build_blob_delta({on, 1, "body"}), true, false};
  };
  // A row that names itself as base must end in an error rather than an endless read.
  set_delta(id);
  EXPECT_EQ(db::get_object(db, P, id).error().display(),
            "blob " + hash::short_hex(id) + " is a delta chain without end");
  Hash gone = hash::blob_id("gone");
  set_delta(gone);
  EXPECT_EQ(db::get_object(db, P, id).error().display(),
            "blob " + hash::short_hex(id) + " is a delta on " + hash::short_hex(gone) + ", which is missing");
}

TEST(ObjectsInPacks, ADeltaRowRebuildsOnABaseHeldInAPack) {
  test::TempDir dir;
  test::MemoryObjectDb db{store_with(true, dir.path() / "cache")};
  std::vector<Bytes> texts;
  // The base goes into a pack; the newer version is written as a row.
  db.begin();
  auto ids = store_versions(db, 1, &texts);
  ASSERT_TRUE(db.commit());
  // From here on new objects are written as rows, while the pack made above stays readable.
  db.store->enabled = false;
  // Starts again from the same first version, so texts now holds the base twice and then the newer
  // version at the end.
  auto more = store_versions(db, 2, &texts);
  Bytes newer = texts.back();
  Hash nid = more.back();
  auto body = *codec::compress_delta_body(texts[0], newer);
  // Replaces the newer version's row with a delta at depth 1 on the packed blob, so reading it has
  // to cross from a row into a pack.
  db.rows[{P, nid}] = db::ObjectRow{1, codec::build_blob_delta({ids[0], 1, body}), true, false};
  auto got = db::get_object(db, P, nid);
  ASSERT_TRUE(got) << store::error_chain(got.error());
  EXPECT_EQ(*got, newer);
}

TEST(ObjectsInPacks, DeltifyInATransactionRecordsAHintForThePackWriter) {
  test::TempDir dir;
  test::MemoryObjectDb db{store_with(true, dir.path() / "cache")};
  db.begin();
  std::vector<Bytes> texts;
  auto ids = store_versions(db, 2, &texts);
  // False because no row was rewritten: the objects are still pending, and the wish for a delta is
  // passed on as a hint.
  EXPECT_FALSE(*db::deltify_blob(db, P, ids[1], ids[0]));
  ASSERT_EQ(db.deltas.size(), 1u);
  EXPECT_TRUE(db.rows.empty());
  ASSERT_TRUE(db.commit());
  // The pack holds the newer blob as a delta and both read back.
  auto entries = packs::all_entries(*db.store, P);
  EXPECT_TRUE(entries.empty());  // not refreshed yet
  // These reads come before the lookup for a reason: the store lists no entries until they load
  // the pack list, and lookup is given no tables to load it from.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(**db::get_object(db, P, ids[i]), texts[i]);
  auto loc = *packs::lookup(*db.store, P, ids[1]);
  auto raw = *packs::read_raw_entry(*db.store, db.pack_tables(), P, loc.pack, loc.offset, loc.size);
  EXPECT_TRUE(raw.is_delta);
}

}  // namespace
}  // namespace trov
