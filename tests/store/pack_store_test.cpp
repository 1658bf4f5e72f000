/*
 * Exercises the pack store from publishing to reading: blobs gathered in a pending pack are
 * flushed as one pack with an entry in the project's numbered list, found by another node through
 * that list, and read back with deltas resolved. The parameterised tests keep packs either in a
 * memory blob store or in fake database tables, and `blobs` or db() is null accordingly. Other
 * tests cover the disk cache, merging and deleting packs, settings, counters and key parsing. A
 * node learns of another node's pack by refreshing its list, so a refresh has to come before the
 * lookup.
 */
#include "server/store/pack_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/git_delta.h"
#include "core/object.h"
#include "server/store/conn_store.h"
#include "server/store/errors.h"
#include "server/store/pending_pack.h"
#include "tests/store/fake_pack_tables.h"
#include "tests/store/pack_fixture.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

// The project most tests use. It shows up as "project 7" in error texts, and one test relies on
// "p/70" starting with the same characters as this project's keys.
constexpr int64_t P = 7;

enum class Where { BlobStore, Tables };

struct Objects {
  std::vector<Hash> ids;
  std::vector<Bytes> data;
};

class PackStoreTest : public ::testing::TestWithParam<Where> {
 protected:
  // `blobs` has to be set before the first node is made, since fresh_node() hands it to new_store.
  // Left null, it puts the test on the tables.
  void SetUp() override {
    if (GetParam() == Where::BlobStore) blobs = std::make_shared<blobstore::MemoryBlobStore>();
    store = fresh_node();
  }
  // Another node over the same blob store or tables.
  std::shared_ptr<packs::PackStore> fresh_node() {
    auto s = packs::new_store(true, blobs);
    // Each node gets a cache directory of its own, so it starts without disk copies and its
    // counters show what it fetched itself.
    s->cache_dir = dir.path() / ("cache" + std::to_string(nodes++));
    // Hints become deltas only once this time has come; set to now, it lets hinted writes produce
    // delta entries.
    s->first_maintenance = std::chrono::system_clock::now();
    return s;
  }
  // One of the two places is in use at a time: null here means the packs are in `blobs`.
  packs::PackTables* db() { return blobs ? nullptr : &tables; }

  // Writes blobs through a pending pack; with `hinted`, each on the one before.
  Objects write(size_t n, uint32_t seed, bool hinted = false) {
    Objects o;
    packs::PendingPack p;
    auto vs = test::versions(n, 3000, seed);
    for (size_t i = 0; i < n; ++i) {
      Hash id = object::hash_object(ObjectKind::Blob, vs[i]);
      p.add(id, 1, vs[i]);
      // Object i is hinted on object i - 1, whose id was pushed a round earlier, so n hinted
      // objects form one chain.
      if (hinted && i) p.add_hint(id, o.ids.back());
      o.ids.push_back(id);
      o.data.push_back(vs[i]);
    }
    auto r = packs::flush_pending(*store, db(), P, p, false);
    EXPECT_TRUE(r) << store::error_chain(r.error());
    return o;
  }

  CoreResult<Bytes> read(packs::PackStore& s, const Hash& id) {
    // The node's list is tried first and refreshed only on a miss, so a fresh node can be read
    // from without an explicit refresh. A second miss is reported as a missing blob.
    auto loc = packs::lookup(s, P, id);
    if (!loc) {
      TROV_TRY(packs::refresh_pack_list(s, db(), P));
      loc = packs::lookup(s, P, id);
    }
    if (!loc) return std::unexpected(CoreError::missing("blob", id));
    return packs::read_object_at(s, db(), P, id, *loc);
  }

  void expect_all_readable(packs::PackStore& s, const Objects& o) {
    for (size_t i = 0; i < o.ids.size(); ++i) {
      auto b = read(s, o.ids[i]);
      ASSERT_TRUE(b) << store::error_chain(b.error());
      EXPECT_EQ(*b, o.data[i]);
    }
  }

  test::TempDir dir;
  std::shared_ptr<blobstore::MemoryBlobStore> blobs;
  test::MemoryPackTables tables;
  std::shared_ptr<packs::PackStore> store;
  int nodes = 0;
};

TEST_P(PackStoreTest, PublishedPacksAreFoundByAFreshNodeAndReadBack) {
  auto a = write(5, 1, true);
  auto b = write(3, 2);
  auto other = fresh_node();
  ASSERT_TRUE(packs::refresh_pack_list(*other, db(), P));
  EXPECT_EQ(other->counter(packs::LIST_READS), 1u);
  EXPECT_EQ(other->counter(packs::LIST_ENTRIES), 2u);
  // A second refresh reads the list again, so LIST_READS rises to 2, but the two entries already
  // known are not counted twice.
  ASSERT_TRUE(packs::refresh_pack_list(*other, db(), P));
  EXPECT_EQ(other->counter(packs::LIST_READS), 2u);
  EXPECT_EQ(other->counter(packs::LIST_ENTRIES), 2u);
  expect_all_readable(*other, a);
  expect_all_readable(*other, b);
  EXPECT_EQ(store->counter(packs::PACKS_WRITTEN), 2u);
  EXPECT_EQ(store->counter(packs::OBJECTS_WRITTEN), 8u);
  if (!blobs) {
    EXPECT_EQ(tables.stats.size(), 2u);
    EXPECT_GT(other->counter(packs::DB_READS), 0u);
  } else {
    EXPECT_GT(other->counter(packs::CACHE_READS), 0u);
    EXPECT_EQ(other->counter(packs::DOWNLOADS), 2u);
  }
}

TEST_P(PackStoreTest, PacksHeldInTablesAreReadFromAVerifiedDiskCopy) {
  if (blobs) GTEST_SKIP() << "packs in the blob store are cached as before";
  auto a = write(20, 3);
  auto other = fresh_node();
  expect_all_readable(*other, a);
  EXPECT_EQ(other->counter(packs::DOWNLOADS), 1u) << "one copy serves the pack's 20 objects";
  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(other->cache_dir / std::to_string(P)))
    if (e.path().extension() == ".pack") copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  // A damaged copy is not used: a node that finds it takes a fresh one.
  {
    // Opening for both reading and writing keeps the file from being truncated: one byte past the
    // 12-byte header is overwritten and the length stays as it was. The block closes the stream,
    // which puts the byte on disk before the next node looks.
    std::fstream f(copies[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\xff');
  }
  auto third = packs::new_store(true, nullptr);
  // Sharing the cache directory is what makes this node meet the damaged copy; its single download
  // shows that it took the pack anew.
  third->cache_dir = other->cache_dir;
  expect_all_readable(*third, a);
  EXPECT_EQ(third->counter(packs::DOWNLOADS), 1u);
}

TEST_P(PackStoreTest, AListThatDoesNotStartAtOneIsRefused) {
  test::Blobs b;
  b.add("x");
  auto built = *pack::build(b.objects, {}, true, b.loader());
  // The entry is written straight to its place because publish_pack would pick the number itself.
  // A bare index is a valid list entry, so the number is the only thing wrong: an empty view
  // stands at 0, and 2 leaves a gap.
  if (blobs) {
    ASSERT_TRUE(*blobs->create(pack::pack_list_key(P, 2), built.sidx));
  } else {
    tables.list[{P, 2}] = built.sidx;
  }
  auto r = packs::refresh_pack_list(*store, db(), P);
  ASSERT_FALSE(r);
  EXPECT_EQ(store::error_chain(r.error()), "pack list of project 7: entry 2 follows 0");
}

// A pack of a whole blob and `deltas` offset deltas, each on the entry before.
pack::BuiltPack delta_chain(int deltas, std::vector<Bytes>& contents) {
  // PackWriter is used directly because pack::build starts a new whole entry after ten deltas and
  // could not make a chain this long.
  pack::PackWriter w;
  Bytes cur = test::random_bytes(2000, 4);
  contents = {cur};
  EXPECT_TRUE(w.add_full(hash::blob_id(cur), 1, cur));
  for (int i = 0; i < deltas; ++i) {
    Bytes next = cur;
    // Step i changes the four bytes at 20 x i, so each version differs from the one before. With
    // 65 deltas the last change starts at 1280, well inside the 2000 bytes.
    next.replace(size_t(i) * 20, 4, "step");
    Bytes d = *gitdelta::make_delta(cur, next);
    EXPECT_TRUE(*w.add_delta(hash::blob_id(next), 1, next, hash::blob_id(cur), d));
    contents.push_back(next);
    cur = next;
  }
  return std::move(w).finish();
}

TEST_P(PackStoreTest, ReadsThroughSixtyFourDeltasAndRefusesSixtyFive) {
  for (int deltas : {64, 65}) {
    std::vector<Bytes> contents;
    auto built = delta_chain(deltas, contents);
    store = fresh_node();
    // Each length has its own project, 71 or 72. The blob store and tables outlive the fresh node,
    // so under one number the second round would also see the first round's pack.
    int64_t project = P + deltas;
    ASSERT_TRUE(packs::publish_pack(*store, db(), project, built, {}));
    ASSERT_TRUE(packs::refresh_pack_list(*store, db(), project));
    Hash last = hash::blob_id(contents.back());
    auto loc = packs::lookup(*store, project, last);
    ASSERT_TRUE(loc);
    auto r = packs::read_object_at(*store, db(), project, last, *loc);
    if (deltas == 64) {
      ASSERT_TRUE(r) << store::error_chain(r.error());
      EXPECT_EQ(*r, contents.back());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(store::error_chain(r.error()).find("a delta chain longer than 64 at"), std::string::npos)
          << store::error_chain(r.error());
    }
  }
}

TEST_P(PackStoreTest, AnEntryThatIsNotItsIdIsCorrupt) {
  // The index claims the id of "right" for an entry holding "wrong".
  pack::PackWriter w;
  // The writer takes the id as given, which lets the mismatch into the pack; it comes to light
  // when the entry is read and its bytes are hashed.
  ASSERT_TRUE(w.add_full(hash::blob_id("right"), 1, "wrong"));
  auto built = std::move(w).finish();
  ASSERT_TRUE(packs::publish_pack(*store, db(), P, built, {}));
  auto r = read(*store, hash::blob_id("right"));
  ASSERT_FALSE(r);
  std::string chain = store::error_chain(r.error());
  EXPECT_NE(chain.find("blob " + hash::short_hex(hash::blob_id("right")) + " does not match its hash"), std::string::npos)
      << chain;
}

TEST_P(PackStoreTest, RepackMergesSmallPacksAndKeepsEveryObjectReadable) {
  store->grace_ms = 3600 * 1000;
  auto a = write(4, 10, true);
  auto b = write(4, 11, true);
  auto c = write(4, 12);
  // The budget is 128 MiB, far above these packs of a few kilobytes, so it does not limit the
  // merge. Success with an empty value means nothing was merged, hence the second check on the
  // result.
  auto r = packs::merge_small_packs(*store, db(), P, 128 << 20);
  ASSERT_TRUE(r) << store::error_chain(r.error());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->replaced.size(), 3u);
  EXPECT_EQ((*r)->objects, 12u);
  EXPECT_EQ(store->counter(packs::REPACKS), 1u);
  if (!blobs) {
    ASSERT_TRUE(packs::replace_pack_stats(tables, P, **r));
  }
  for (auto* o : {&a, &b, &c}) expect_all_readable(*store, *o);
  // Every location now points into the new pack.
  auto pp = packs::project_packs(*store, P);
  for (auto& [id, loc] : packs::all_entries(*store, P)) EXPECT_EQ(pp->packs[loc.pack].name, (*r)->name);
  // Within the grace period nothing is deleted; a fresh node still reads all.
  ASSERT_TRUE(packs::delete_retired_pack(*store, db()));
  EXPECT_EQ(store->counter(packs::DELETED), 0u);
  store->grace_ms = 0;
  // With no grace left, one call deletes all three retired packs. The fresh node made afterwards
  // has an empty cache, so it can only read from the merged pack.
  ASSERT_TRUE(packs::delete_retired_pack(*store, db()));
  EXPECT_EQ(store->counter(packs::DELETED), 3u);
  auto other = fresh_node();
  for (auto* o : {&a, &b, &c}) expect_all_readable(*other, *o);
  if (!blobs) {
    EXPECT_EQ(tables.files.size(), 1u);
    EXPECT_EQ(tables.stats.size(), 1u);
  }
  // A single live pack is never repacked.
  auto again = packs::merge_small_packs(*store, db(), P, 128 << 20);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_P(PackStoreTest, ARepackWhoseInputsAnotherNodeRetiredIsNotPublished) {
  if (!blobs) GTEST_SKIP() << "races between nodes are settled by the transaction in the database";
  write(3, 20);
  write(3, 21);
  auto other = fresh_node();
  // The order matters: `other` must learn of both packs before the merge retires them, or its view
  // would not be out of date.
  ASSERT_TRUE(packs::refresh_pack_list(*other, db(), P));
  ASSERT_TRUE(*packs::merge_small_packs(*store, db(), P, 128 << 20));
  // The other node's view is older: its merge loses on publishing.
  pack::BuiltPack built = *packs::build_pending(*other, [] {
    packs::PendingPack p;
    p.add(hash::blob_id("merged elsewhere"), 1, "merged elsewhere");
    return p;
  }());
  auto pp = packs::project_packs(*other, P);
  std::vector<std::string> names = {pp->packs[0].name, pp->packs[1].name};
  auto r = packs::publish_pack(*other, db(), P, built, names);
  ASSERT_TRUE(r);
  // Losing is not an error: the call succeeds with false, and neither file of the rejected pack
  // may stay in the blob store.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(blobs->contains(pack::pack_file_key(P, built.name, "pack")));
  EXPECT_FALSE(blobs->contains(pack::pack_file_key(P, built.name, "idx")));
}

TEST_P(PackStoreTest, TwoNodesPublishingTakeConsecutiveListNumbers) {
  if (!blobs) GTEST_SKIP() << "list numbers in the database come from the transaction";
  auto other = fresh_node();
  test::Blobs a, b;
  a.add("from the first node");
  b.add("from the second node");
  auto pa = *pack::build(a.objects, {}, true, a.loader());
  auto pb = *pack::build(b.objects, {}, true, b.loader());
  // Both start from an empty view; the second finds number 1 taken.
  ASSERT_TRUE(*packs::publish_pack(*store, nullptr, P, pa, {}));
  // `other` has not refreshed, so its view still ends at 0 and number 1 looks free. It has to move
  // on to 2 and leave the first node's entry in place.
  ASSERT_TRUE(*packs::publish_pack(*other, nullptr, P, pb, {}));
  EXPECT_TRUE(blobs->contains(pack::pack_list_key(P, 1)));
  EXPECT_TRUE(blobs->contains(pack::pack_list_key(P, 2)));
  ASSERT_TRUE(packs::refresh_pack_list(*store, nullptr, P));
  EXPECT_TRUE(packs::lookup(*store, P, b.objects[0].id));
  EXPECT_TRUE(packs::lookup(*store, P, a.objects[0].id));
}

INSTANTIATE_TEST_SUITE_P(BothPlaces, PackStoreTest, ::testing::Values(Where::BlobStore, Where::Tables),
                         [](const auto& info) { return info.param == Where::BlobStore ? "blobs" : "tables"; });

// Works on the blob store alone. Each test starts with one published pack of three blobs and a
// cache directory that is named but not yet created, so a test can prepare that path before the
// first read.
class PackCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = packs::new_store(true, blobs);
    store->cache_dir = dir.path() / "cache";
    Blobs b;
    for (auto& v : test::versions(3, 5000, 30)) b.add(v);
    // `objects` keeps the ids and bytes for the tests. The loader holds a pointer to `b`, which
    // lives until the build is done.
    objects = b;
    built = *pack::build(b.objects, {}, true, b.loader());
    ASSERT_TRUE(packs::publish_pack(*store, nullptr, P, built, {}));
  }
  CoreResult<Bytes> read_first() {
    TROV_TRY(packs::refresh_pack_list(*store, nullptr, P));
    auto loc = packs::lookup(*store, P, objects.objects[0].id);
    if (!loc) return std::unexpected(CoreError::store("not indexed"));
    return packs::read_object_at(*store, nullptr, P, objects.objects[0].id, *loc);
  }
  using Blobs = test::Blobs;
  test::TempDir dir;
  std::shared_ptr<blobstore::MemoryBlobStore> blobs = std::make_shared<blobstore::MemoryBlobStore>();
  std::shared_ptr<packs::PackStore> store;
  Blobs objects;
  pack::BuiltPack built;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(PackCacheTest, CacheDirectoriesArePrivate) {
  std::filesystem::create_directories(store->cache_dir);
  ::chmod(store->cache_dir.c_str(), 0777);
  // The directory already exists and is open to everyone, so the read has to tighten it as well as
  // give the project's directory the same mode.
  ASSERT_TRUE(read_first());
  EXPECT_EQ(mode_of(store->cache_dir), 0700u);
  EXPECT_EQ(mode_of(store->cache_dir / std::to_string(P)), 0700u);
  EXPECT_TRUE(std::filesystem::exists(packs::cache_path(*store, P, built.name)));
}

TEST_F(PackCacheTest, ACacheThatIsASymlinkIsRefused) {
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", store->cache_dir);
  auto r = read_first();
  ASSERT_FALSE(r);
  EXPECT_NE(store::error_chain(r.error()).find("is not a directory"), std::string::npos) << store::error_chain(r.error());
}

TEST_F(PackCacheTest, AForgedDiskCopyIsReplacedByTheRealPack) {
  auto path = packs::cache_path(*store, P, built.name);
  std::filesystem::create_directories(path.parent_path());
  Bytes forged = built.pack;
  // Name and length stay right, so only a check of the contents can tell this copy from the real
  // pack.
  forged[20] ^= 1;  // inside the first entry's zlib stream
  test::write_file(path, forged);
  auto r = read_first();
  ASSERT_TRUE(r) << store::error_chain(r.error());
  EXPECT_EQ(*r, objects.data[0]);
  EXPECT_EQ(store->counter(packs::DOWNLOADS), 1u);
  std::ifstream f(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), built.pack);
}

TEST_F(PackCacheTest, ADamagedDownloadLeavesNothingBehind) {
  Bytes damaged = built.pack;
  damaged[30] ^= 1;
  // Damages the source while the list entry stays intact, so the pack is still found but its
  // download cannot pass the check.
  ASSERT_TRUE(blobs->put(pack::pack_file_key(P, built.name, "pack"), damaged));
  auto r = read_first();
  ASSERT_FALSE(r);
  EXPECT_NE(store::error_chain(r.error()).find("pack " + built.name + " of project 7 is damaged"), std::string::npos);
  auto d = store->cache_dir / std::to_string(P);
  // is_empty throws if the directory is absent, so this also shows that it was made and that no
  // partial file is left in it.
  EXPECT_TRUE(std::filesystem::is_empty(d));
}

TEST_F(PackCacheTest, ForgettingAProjectRemovesItsPacksEverywhere) {
  ASSERT_TRUE(read_first());
  // This key shares the characters "p/7" with project 7 and must survive, so removal has to match
  // the project number up to the slash.
  ASSERT_TRUE(blobs->put("p/70/other", "another project's"));
  ASSERT_TRUE(packs::forget_project(*store, P));
  EXPECT_EQ(blobs->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(store->cache_dir / std::to_string(P)));
  EXPECT_TRUE(packs::all_entries(*store, P).empty());
}

TEST_F(PackCacheTest, LargePacksAreReadByRangeWithoutADownload) {
  // At 100 bytes the pack of three 5000-byte blobs counts as large. It was built without hints and
  // has no deltas, so one range read brings the whole object.
  store->large_pack = 100;
  auto r = read_first();
  ASSERT_TRUE(r);
  EXPECT_EQ(store->counter(packs::RANGE_READS), 1u);
  EXPECT_EQ(store->counter(packs::DOWNLOADS), 0u);
}

TEST(PackTablesRead, APackNotInTheSnapshotAsksForARetry) {
  test::TempDir dir;
  test::MemoryPackTables tables;
  auto s = packs::new_store(true, nullptr);
  test::Blobs b;
  b.add("item");
  auto built = *pack::build(b.objects, {}, true, b.loader());
  ASSERT_TRUE(packs::publish_pack(*s, &tables, P, built, {}));
  ASSERT_TRUE(packs::refresh_pack_list(*s, &tables, P));
  tables.files.clear();
  auto loc = *packs::lookup(*s, P, b.objects[0].id);
  auto r = packs::read_object_at(*s, &tables, P, b.objects[0].id, loc);
  ASSERT_FALSE(r);
  EXPECT_NE(store::error_chain(r.error()).find("pack " + built.name + " is not in the database"), std::string::npos);
  ASSERT_FALSE(tables.retries.empty());
  EXPECT_EQ(tables.retries[0], "a pack committed after this transaction's snapshot");
  // Without a connection the database cannot be asked at all.
  auto none = packs::refresh_pack_list(*s, nullptr, P);
  EXPECT_EQ(store::error_chain(none.error()), "packs in the database, but no connection");
}

TEST(PackMerge, ChoosesPacksOfSimilarSizeWithinTheBudget) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    std::vector<uint64_t> sizes;
    uint64_t budget;
    size_t taken;
  };
  // Sizes are in ascending order. First row: 12 < 2 x 10 groups the small packs, but 100 is not
  // below 2 x 22, so 2 are taken. Second row: 30 is not below 2 x 10, so none are. Third row: all
  // three are similar, yet 10 + 12 is over the budget of 20, which leaves 1. In the last row the
  // four smaller packs sum to 89, and adding 100 would pass 120.
  std::vector<Case> cases = {
      {{10 * MiB, 12 * MiB, 100 * MiB}, 128 * MiB, 2},
      {{10 * MiB, 30 * MiB}, 128 * MiB, 0},
      {{10 * MiB, 12 * MiB, 15 * MiB}, 20 * MiB, 1},
      {{10 * MiB}, 128 * MiB, 0},
      {{1, 1, 1, 1}, 128 * MiB, 4},
      // 40 < 2 x 24 gives i = 4; then 100 < 2 x 89 joins them.
      {{10, 15, 24, 40, 100}, 1000, 5},
      {{10, 15, 24, 40, 100}, 120, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(packs::choose_merge(c.sizes, c.budget), c.taken);
}

TEST(PendingPacks, ItemsAreKeptOnceAndTheLimitIsStrict) {
  packs::PendingPack p;
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(p.add(hash::blob_id("a"), 1, "a"));
  EXPECT_FALSE(p.add(hash::blob_id("a"), 1, "a"));
  EXPECT_EQ(p.ids.size(), 1u);
  EXPECT_EQ(p.bytes, 1u);
  p.bytes = packs::PENDING_LIMIT;
  EXPECT_FALSE(p.over_limit());
  p.bytes += 1;
  EXPECT_TRUE(p.over_limit());
}

TEST(PendingPacks, NoDeltasBeforeTheFirstMaintenance) {
  auto s = packs::new_store(true, nullptr);
  s->first_maintenance = std::chrono::system_clock::now() + std::chrono::hours(1);
  packs::PendingPack p;
  auto vs = test::versions(2, 4000, 40);
  Hash a = hash::blob_id(vs[0]), b = hash::blob_id(vs[1]);
  p.add(a, 1, vs[0]);
  p.add(b, 1, vs[1]);
  p.add_hint(b, a);
  // Builds the same pending pack afresh on each call, so the two counts differ only by the time
  // set for the first maintenance. The offset and size in the index cut each entry out of the
  // pack.
  auto count_deltas = [&] {
    auto built = *packs::build_pending(*s, p);
    auto ix = *pack::parse_index(built.sidx);
    int deltas = 0;
    for (auto& e : ix.entries) deltas += pack::parse_entry(BytesView(built.pack).substr(e.offset, e.size))->is_delta;
    return deltas;
  };
  EXPECT_EQ(count_deltas(), 0);
  s->first_maintenance = std::chrono::system_clock::now();
  EXPECT_EQ(count_deltas(), 1);
}

TEST(PackSettings, SecondsAndSwitchesReadTheirDefaults) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  // One leading plus is accepted. A minus sign, trailing letters, no digits, an unset value or a
  // number too large fall back to the default of 600.
  for (auto c : std::vector<Case>{{"+30", 30}, {"30", 30}, {"-30", 600}, {"30s", 600}, {"", 600}, {"+", 600},
                                  {nullptr, 600}, {"99999999999999999999999", 600}})
    EXPECT_EQ(packs::parse_seconds(c.value, 600), c.want) << (c.value ? c.value : "unset");
  ::setenv("TROV_PACKS", "00", 1);
  // The value is compared as text: "00" is not "0" and leaves packs on. Switched off by "0", the
  // store still has `consult` set.
  EXPECT_TRUE(packs::open_from_env()->enabled);
  ::setenv("TROV_PACKS", "0", 1);
  EXPECT_FALSE(packs::open_from_env()->enabled);
  EXPECT_TRUE(packs::open_from_env()->consult);
  ::unsetenv("TROV_PACKS");
  auto stores = packs::stores_from_env();
  EXPECT_TRUE(dynamic_cast<packs::ConnPackStore*>(stores.packs.get()));
  EXPECT_TRUE(stores.records);
  auto ph = packs::placeholder_store();
  EXPECT_FALSE(ph->enabled || ph->consult);
}

TEST(PackMetrics, TwelveCountersInTheirOrder) {
  auto s = packs::new_store(true, nullptr);
  auto rows = packs::write_metrics(*s);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_STREQ(rows[0].name, "trov_packs_written_total");
  EXPECT_STREQ(rows[0].help, "Packs written.");
  EXPECT_STREQ(rows[11].name, "trov_pack_deleted_total");
  for (auto& r : rows) EXPECT_EQ(r.value, 0u);
  s->count(packs::REPACKS, 2);
  // Rows are read by position, so REPACKS must come out at index 10; a counter added before it
  // would shift it.
  EXPECT_EQ(packs::write_metrics(*s)[10].value, 2u);
}

TEST(PackFetch, FetchAllKeepsKeyOrderAcrossBatches) {
  blobstore::MemoryBlobStore bs;
  std::vector<std::string> keys;
  for (int i = 0; i < 70; ++i) {
    keys.push_back("k/" + std::to_string(i));
    ASSERT_TRUE(bs.put(keys.back(), "v" + std::to_string(i)));
  }
  auto all = packs::fetch_all(bs, keys);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 70u);
  EXPECT_EQ((*all)[69], "v69");
  // One absent key in the middle fails the whole fetch; there is no partial result.
  keys.insert(keys.begin() + 40, "missing");
  EXPECT_FALSE(packs::fetch_all(bs, keys));
}

}  // namespace
}  // namespace trov

namespace trov::packs {
namespace {

// Leading zeros and one plus sign are accepted, and a key without slashes counts as its own last
// segment. UINT64_MAX still fits, while an empty segment, a lone plus, a minus or a letter is
// refused.
TEST(PackListKeys, LastSegmentIsTheEntryNumber) {
  struct Case {
    const char* key;
    std::optional<uint64_t> want;
  } cases[] = {
      {"p/1/packs/00000000000000000012", 12},
      {"12", 12},
      {"p/1/packs/+7", 7},
      {"p/1/packs/18446744073709551615", UINT64_MAX},
      {"p/1/packs/99999999999999999999", std::nullopt},  // 20 digits past the 64-bit range
      {"p/1/packs/x1", std::nullopt},
      {"p/1/packs/", std::nullopt},
      {"p/1/packs/+", std::nullopt},
      {"p/1/packs/-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_pack_list_key(c.key);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.key;
    if (c.want)
      EXPECT_EQ(*r, *c.want) << c.key;
    else
      EXPECT_NE(r.error().display().find("a pack list key"), std::string::npos) << r.error().display();
  }
}

}  // namespace
}  // namespace trov::packs
