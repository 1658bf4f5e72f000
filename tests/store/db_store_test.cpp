/*
 * Tests the object store on a real database, from single blobs to uploads, fetches, pack merges
 * and deltas. The suite parameter picks the back end and whether objects go into packs or stay as
 * rows; SetUp builds the pack store on a temporary directory and opens the database with it. Cases
 * store through write or the upload call, count table rows to see where the data went, and read it
 * back, often through expect_readable, which also looks each object up with a second pack store.
 */
#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "core/compress.h"
#include "core/frame.h"
#include "core/graph_encoding.h"
#include "core/graph_store.h"
#include "server/store/errors.h"
#include "server/store/objects.h"
#include "server/store/pending_pack.h"
#include "server/store/transfer.h"
#include "tests/core/graph_fixture.h"
#include "tests/store/db_fixture.h"
#include "tests/store/pack_fixture.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

using test::Backend;
constexpr int64_t P = 5;

class DbStoreTest : public ::testing::TestWithParam<std::tuple<Backend, bool>> {
 protected:
  void SetUp() override {
    auto s = packs::new_store(packs_on(), nullptr);
    s->cache_dir = dir.path() / "cache";
    s->first_maintenance = std::chrono::system_clock::now();
    // open returns false only for PostgreSQL without a test server; skipping in SetUp keeps the
    // test body from running.
    if (!db.open(std::get<0>(GetParam()), s, dir.path())) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
  }
  bool packs_on() const { return std::get<1>(GetParam()); }

  // Stores blobs in one transaction of their own.
  std::vector<Hash> write(const std::vector<Bytes>& blobs) {
    auto r = db.run([&](sql::Conn& c) -> sql::DbResult<std::vector<Hash>> {
      auto tx = TROV_TRY(c.begin());
      db::ConnObjects o(c);
      std::vector<Hash> ids;
      for (const auto& b : blobs) {
        auto id = db::put_object(o, P, ObjectKind::Blob, b);
        if (!id) return std::unexpected(packs::to_db_error(id.error()));
        // Inside the transaction the object is already found.
        auto back = db::get_object(o, P, *id);
        if (!back || !*back || **back != b) return std::unexpected(sql::DbError::other("not readable in its transaction"));
        ids.push_back(*id);
      }
      // With packs on, the objects gathered by put_object become a pack at this commit, so the ids
      // are handed out only after it.
      TROV_TRY(tx.commit());
      return ids;
    });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<Hash>{};
  }

  // Reads every blob back through a fresh node's view of the packs.
  void expect_readable(const std::vector<Hash>& ids, const std::vector<Bytes>& blobs) {
    // A second store object, separate from the one on the connection, so it has to learn from the
    // database which packs there are.
    auto fresh = packs::new_store(packs_on(), nullptr);
    fresh->cache_dir = dir.path() / "fresh";
    auto r = db.run([&](sql::Conn& c) -> sql::DbResult<int> {
      db::ConnObjects o(c);
      for (size_t i = 0; i < ids.size(); ++i) {
        auto got = db::get_object(o, P, ids[i]);
        if (!got) return std::unexpected(packs::to_db_error(got.error()));
        if (!*got || **got != blobs[i]) return std::unexpected(sql::DbError::other("blob " + std::to_string(i) + " differs"));
        if (packs_on()) {
          packs::SqlPackTables t(c);
          auto loc = packs::lookup(*fresh, P, ids[i]);
          // The new store has not read the pack list yet, so its first lookup misses; one refresh
          // loads the list, and later blobs can be found without another.
          if (!loc) {
            if (auto rr = packs::refresh_pack_list(*fresh, &t, P); !rr) return std::unexpected(packs::to_db_error(rr.error()));
            loc = packs::lookup(*fresh, P, ids[i]);
          }
          if (!loc) return std::unexpected(sql::DbError::other("not in a pack"));
          auto b = packs::read_object_at(*fresh, &t, P, ids[i], *loc);
          if (!b || *b != blobs[i]) return std::unexpected(sql::DbError::other("pack read differs"));
        }
      }
      return 0;
    });
    EXPECT_TRUE(r) << r.error().display();
  }

  // Declared before db on purpose: members are destroyed in reverse order, so the database, whose
  // SQLite file lies in this directory, is closed before the directory object goes.
  test::TempDir dir;
  test::StoreDb db;
};

TEST_P(DbStoreTest, ATransactionsObjectsBecomeOnePackAtCommit) {
  auto vs = test::versions(4, 3000, 50);
  auto ids = write(vs);
  if (packs_on()) {
    EXPECT_EQ(db.count("objects"), 0);
    EXPECT_EQ(db.count("pack_files"), 1);
    EXPECT_EQ(db.count("pack_list"), 1);
    EXPECT_EQ(db.count("pack_stats"), 1);
  } else {
    EXPECT_EQ(db.count("objects"), 4);
    EXPECT_EQ(db.count("pack_files"), 0);
  }
  expect_readable(ids, vs);
  // The server-wide object count adds loose rows and packed objects.
  auto n = db.run([&](sql::Conn& c) {
    // SUM is null over no rows, hence COALESCE, and PostgreSQL sums BIGINT as NUMERIC, hence the
    // CAST. With packs on the total is 0 + 4, with packs off 4 + 0. The API result is wrapped in a
    // DbResult, so an API error comes back as a plain value and value() strips only the outer
    // layer.
    return sql::DbResult<db::ApiResult<std::optional<int64_t>>>(api::query_count(
        c, "SELECT CAST((SELECT COUNT(*) FROM objects) + (SELECT COALESCE(SUM(objects), 0) FROM pack_stats) AS BIGINT)"));
  }).value();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, std::optional<int64_t>(4));
}

TEST_P(DbStoreTest, APendingPackPastSixtyFourMiBIsWrittenAtOnce) {
  if (!packs_on()) GTEST_SKIP() << "rows are written as they come";
  auto r = db.run([&](sql::Conn& c) -> sql::DbResult<std::vector<int64_t>> {
    auto tx = TROV_TRY(c.begin());
    db::ConnObjects o(c);
    std::vector<int64_t> lists;
    // Runs on the connection of the open transaction, so it also counts a list row that is not
    // committed yet.
    auto list_rows = [&]() -> sql::DbResult<int64_t> {
      return sql::query_row(c, "SELECT COUNT(*) FROM pack_list", {}, sql::decode_i64);
    };
    // Exactly 64 MiB pending: nothing written yet; one byte more writes it.
    Bytes big = test::random_bytes(packs::PENDING_LIMIT - 1, 70);
    Hash a = *db::put_object(o, P, ObjectKind::Blob, big);
    Hash b = *db::put_object(o, P, ObjectKind::Blob, "x");
    lists.push_back(TROV_TRY(list_rows()));
    Hash d = *db::put_object(o, P, ObjectKind::Blob, "y");
    lists.push_back(TROV_TRY(list_rows()));
    // The rest of the transaction finds the items in the new pack.
    for (const Hash& h : {a, b, d})
      if (!*db::get_object(o, P, h)) return std::unexpected(sql::DbError::other("lost"));
    TROV_TRY(tx.commit());
    return lists;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<int64_t>{0, 1}));
  // Nothing was pending any more at the commit, so it adds no second pack.
  EXPECT_EQ(db.count("pack_list"), 1);
}

TEST_P(DbStoreTest, AnUploadThatFailsPartWayStoresNothing) {
  Bytes body;
  object::write_frame(body, ObjectKind::Blob, hash::blob_id("one"), "one");
  object::write_frame(body, ObjectKind::Blob, hash::blob_id("two"), "two");
  // The tree carries its correct hash, so it is refused for its kind alone, and only after two
  // acceptable blobs have been read.
  object::write_frame(body, ObjectKind::Tree, object::hash_object(ObjectKind::Tree, "t"), "t");
  auto r = db.run([&](sql::Conn& c) { return sql::DbResult<db::ApiResult<json::Value>>(api::upload_objects(c, P, body, false)); }).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().message, "clients may only upload blobs and graph changes");
  EXPECT_EQ(db.count("objects"), 0);
  EXPECT_EQ(db.count("pack_files"), 0);
  std::vector<Hash> ask = {hash::blob_id("one"), hash::blob_id("two")};
  auto missing = db.run([&](sql::Conn& c) { return sql::DbResult<db::ApiResult<std::vector<Hash>>>(api::missing_objects(c, P, ask)); }).value();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size(), 2u);
}

TEST_P(DbStoreTest, ACompressedBombIsRefusedAndNothingIsStored) {
  Bytes frames;
  Bytes big(8 << 20, '\0');
  object::write_frame(frames, ObjectKind::Blob, hash::blob_id("first"), "first");
  object::write_frame(frames, ObjectKind::Blob, hash::blob_id(big), big);
  Bytes bomb = *codec::compress_zstd(frames);
  // The body itself is far below the 1 MiB limit given next; only its expansion to more than 8 MiB
  // can cause the refusal.
  ASSERT_LT(bomb.size(), 4096u);
  auto r = db.run([&](sql::Conn& c) { return sql::DbResult<db::ApiResult<json::Value>>(api::upload_objects(c, P, bomb, true, 1 << 20)); }).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().message, "compressed body expands past the size limit");
  EXPECT_EQ(db.count("objects"), 0);
  EXPECT_EQ(db.count("pack_list"), 0);
  // Within its limit the same body is stored, and fetched back.
  auto ok = db.run([&](sql::Conn& c) { return sql::DbResult<db::ApiResult<json::Value>>(api::upload_objects(c, P, bomb, true)); }).value();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->find("stored")->as_i64(), 2);
  // The absent id is left out of the answer without an error.
  std::vector<Hash> ids = {hash::blob_id("first"), hash::blob_id("absent"), hash::blob_id("first")};
  auto fetched = db.run([&](sql::Conn& c) { return sql::DbResult<db::ApiResult<Bytes>>(api::fetch_objects(c, P, ids, true)); }).value();
  ASSERT_TRUE(fetched);
  auto back = object::read_frames(*codec::zstd_decompress(*fetched));
  ASSERT_TRUE(back);
  // A repeated id is answered once.
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].data, "first");
}

TEST_P(DbStoreTest, ChangesMustComeInTheirCanonicalEncoding) {
  Change c = testing_graph::insert_change({}, {ROOT}, {}, "text\n");
  Bytes json_form = encoding::encode_change_json(c);
  Bytes body;
  object::write_frame(body, ObjectKind::Blob, hash::blob_id("kept?"), "kept?");
  // The JSON bytes are framed with their own correct hash, so the refusal rests on the encoding
  // alone. The blob ahead of them must not be stored either.
  object::write_frame(body, ObjectKind::Change, object::hash_object(ObjectKind::Change, json_form), json_form);
  auto r = db.run([&](sql::Conn& cn) { return sql::DbResult<db::ApiResult<json::Value>>(api::upload_objects(cn, P, body, false)); }).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a graph change must be in the canonical encoding (object encoding 2)");
  EXPECT_EQ(r.error().hint, std::optional<std::string>("upgrade trov"));
  EXPECT_EQ(db.count("objects"), 0);

  Bytes good;
  Bytes bin = encoding::encode_change(c);
  object::write_frame(good, ObjectKind::Change, object::hash_object(ObjectKind::Change, bin), bin);
  auto ok = db.run([&](sql::Conn& cn) { return sql::DbResult<db::ApiResult<json::Value>>(api::upload_objects(cn, P, good, false)); }).value();
  ASSERT_TRUE(ok) << ok.error().message;
}

TEST_P(DbStoreTest, RepackKeepsEveryObjectReadable) {
  if (!packs_on()) GTEST_SKIP() << "repacks merge packs";
  std::vector<Hash> ids;
  std::vector<Bytes> all;
  for (uint32_t seed : {60u, 61u, 62u}) {
    auto vs = test::versions(3, 2000, seed);
    auto got = write(vs);
    ids.insert(ids.end(), got.begin(), got.end());
    all.insert(all.end(), vs.begin(), vs.end());
  }
  EXPECT_EQ(db.count("pack_files"), 3);
  // Without a grace time the merged packs can be deleted at once below, and the test need not
  // wait.
  db.store().grace_ms = 0;
  auto r = db.run([&](sql::Conn& c) -> sql::DbResult<int> {
    auto tx = TROV_TRY(c.begin());
    packs::SqlPackTables t(c);
    auto merged = packs::merge_small_packs(db.store(), &t, P, 128 << 20);
    if (!merged) return std::unexpected(packs::to_db_error(merged.error()));
    if (!*merged) return std::unexpected(sql::DbError::other("nothing merged"));
    // Done in the merge's transaction: the three old rows and the new one must change places
    // together, or object counts taken from pack_stats would be wrong.
    if (auto s = packs::replace_pack_stats(t, P, **merged); !s) return std::unexpected(packs::to_db_error(s.error()));
    TROV_TRY(tx.commit());
    return 0;
  });
  ASSERT_TRUE(r) << r.error().display();
  // The retired packs are not deleted yet; reads must work in this state as well as after the
  // deletion.
  expect_readable(ids, all);
  EXPECT_EQ(db.count("pack_stats"), 1);
  auto del = db.run([&](sql::Conn& c) -> sql::DbResult<int> {
    auto tx = TROV_TRY(c.begin());
    packs::SqlPackTables t(c);
    if (auto d = packs::delete_retired_pack(db.store(), &t); !d) return std::unexpected(packs::to_db_error(d.error()));
    TROV_TRY(tx.commit());
    return 0;
  });
  ASSERT_TRUE(del) << del.error().display();
  EXPECT_EQ(db.count("pack_files"), 1);
  expect_readable(ids, all);
}

TEST_P(DbStoreTest, BlobDeltasOnRealRows) {
  if (packs_on()) GTEST_SKIP() << "rows are written with packs off";
  Bytes text;
  // Lines that compress, but not to nothing: a delta must halve the stored size.
  for (int i = 0; i < 300; ++i) text += "line " + hash::short_hex(hash::blob_id(std::to_string(i))) + "\n";
  Bytes edited = text;
  // Same length and only five bytes replaced, so a delta is far smaller than the text.
  edited.replace(100, 5, "EDIT!");
  auto ids = write({text, edited, Bytes(63, 'x'), Bytes(64, 'x')});
  auto r = db.run([&](sql::Conn& c) -> sql::DbResult<std::vector<int>> {
    db::ConnObjects o(c);
    std::vector<int> out;
    // Each pair is target, then base. The first is stored as a delta; the second would make ids[0]
    // depend on ids[1], which already depends on ids[0], so it is turned down with 0.
    for (auto [t, b] : {std::pair{ids[1], ids[0]}, std::pair{ids[0], ids[1]}}) {
      auto d = db::store_blob_as_delta(o, P, t, b);
      if (!d) return std::unexpected(packs::to_db_error(d.error()));
      out.push_back(*d);
    }
    // 63 and 64 bytes lie on either side of a threshold: the stored z is 0 for the first and 1 for
    // the second.
    for (int k : {2, 3}) out.push_back((*o.read_object_row(P, ids[k]))->z);
    return out;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<int>{1, 0, 0, 1}));
  expect_readable(ids, {text, edited, Bytes(63, 'x'), Bytes(64, 'x')});
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(DbStoreTest);

// Decodes the same 50 blobs compressed and plain and expects equal results, then spoils the input
// in one way at a time to pin down the error text.
TEST(UploadDecoding, StreamsFramesAndNamesEveryFault) {
  Bytes frames;
  for (int i = 0; i < 50; ++i) {
    Bytes b = test::random_bytes(40000, uint32_t(i));
    object::write_frame(frames, ObjectKind::Blob, hash::blob_id(b), b);
  }
  auto z = *codec::compress_zstd(frames);
  auto got = api::decode_upload(z, true);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->size(), 50u);
  EXPECT_EQ(*api::decode_upload(frames, false), *got);
  // Two zstd frames back to back are one body.
  Bytes two = *codec::compress_zstd(BytesView(frames).substr(0, 1000)) + *codec::compress_zstd(BytesView(frames).substr(1000));
  EXPECT_EQ(api::decode_upload(two, true)->size(), 50u);
  EXPECT_EQ(api::decode_upload(z.substr(0, z.size() / 2), true).error().display(), "corrupt zstd data: incomplete frame");
  EXPECT_TRUE(api::decode_upload("not zstd at all", true).error().display().starts_with("corrupt zstd data: "));
  // Here the zstd data is whole and the object frames inside are cut: 30 bytes end within the
  // first header, 100 bytes within its data.
  EXPECT_EQ(api::decode_upload(*codec::compress_zstd(frames.substr(0, 30)), true).error().display(), "truncated object frame");
  EXPECT_EQ(api::decode_upload(*codec::compress_zstd(frames.substr(0, 100)), true).error().display(), "truncated object data");
  // One byte below the expanded size, so the limit is exact.
  EXPECT_EQ(api::decode_upload(z, true, frames.size() - 1).error().display(), "compressed body expands past the size limit");
  EXPECT_TRUE(api::decode_upload("", true)->empty());
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

// An empty subclass gives these cases a suite name of their own, which is instantiated separately
// with the same setup.
class FetchTest : public DbStoreTest {};

// Stores a first change and a graph as a delta, then checks that a fetch returns full encodings,
// which a client can read without holding a base.
TEST_P(FetchTest, GraphDeltasAndGenesisObjectsGoOutWhole) {
  struct Stored {
    Hash genesis, delta_graph;
    Bytes change_bin, graph_bin;
  };
  auto r = db.run([&](sql::Conn& c) -> sql::DbResult<Stored> {
    auto tx = TROV_TRY(c.begin());
    db::ConnObjects o(c);
    db::ProjectStore s(o, P);
    Change first = encoding::genesis_change("a\n");
    auto fail = [](const CoreError& e) { return packs::to_db_error(e); };
    auto gid = graph::store_change(s, first);
    if (!gid) return std::unexpected(fail(gid.error()));
    Graph g;
    if (auto a = graph::apply_change(g, *gid, first); !a) return std::unexpected(fail(a.error()));
    GraphBase base = graph::delta_base(std::nullopt, Graph{});
    auto g1 = graph::store_graph(s, base, g);
    if (!g1) return std::unexpected(fail(g1.error()));
    // The fetch below is a separate run, so the objects have to be committed first.
    TROV_TRY(tx.commit());
    return Stored{*gid, *g1, encoding::encode_change(first), encoding::encode_graph(g)};
  });
  ASSERT_TRUE(r) << r.error().display();
  std::vector<Hash> ids = {r->genesis, r->delta_graph};
  auto fetched = db.run([&](sql::Conn& c) { return sql::DbResult<db::ApiResult<Bytes>>(api::fetch_objects(c, P, ids, false)); }).value();
  ASSERT_TRUE(fetched) << fetched.error().message;
  auto frames = object::read_frames(*fetched);
  ASSERT_TRUE(frames) << frames.error().display();
  ASSERT_EQ(frames->size(), 2u);
  // Frames are compared in the order the ids were asked for: the change, then the graph.
  EXPECT_EQ((*frames)[0].data, r->change_bin);
  EXPECT_EQ((*frames)[1].data, r->graph_bin);
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(FetchTest);

}  // namespace
}  // namespace trov
