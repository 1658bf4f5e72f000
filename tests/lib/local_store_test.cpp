/*
 * Checks a content-addressed object store kept in a SQLite database: where its directory lies, how
 * it is created and upgraded, and how objects are written, listed, deleted and read back. The
 * tests work on temporary directories and write either through the free functions in local or
 * through the store's own put and get methods. Many then look past that interface with plain SQL
 * on the store's connection, to see which rows, flags and transaction state were really left
 * behind. Refusals are checked by error kind and often by exact message, so rewording an error can
 * break a test here. The last test forks processes that open one directory at the same time.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core/change_encoding.h"
#include "core/compress.h"
#include "core/graph.h"
#include "core/graph_encoding.h"
#include "core/graph_store.h"
#include "core/tree.h"
#include "core/sqlite.h"
#include "lib/local/staged_store.h"
#include "lib/local/store.h"
#include "tests/core/graph_fixture.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

using testing_local::open_fresh;
using testing_local::query_int;
using testing_local::query_text;
using testing_local::TempDir;

// Pins the directory name made from a server URL. A change here would send existing clients to a
// different directory and leave their stored objects behind.
TEST(LocalStoreLocation, ServerKey) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"http://127.0.0.1:7878", "127.0.0.1_7878"},
      {"https://127.0.0.1:7878/", "127.0.0.1_7878_"},
      {"https://https://x", "x"},
      {"https://http://x", "x"},
      {"http://https://x", "https___x"},
      {"http://a/b c", "a_b_c"},
      {"https://Caf\xc3\xa9.example", "Caf_.example"},
      {"https://x\xf0\x9f\x98\x80y", "x_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(local::server_key(c.url), c.key) << c.url;
}

TEST(LocalStoreLocation, StoreDirChecksTheProjectName) {
  std::filesystem::path data = "/data";
  auto plain = local::store_dir(data, "http://127.0.0.1:7878", "demo");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::filesystem::path("/data/stores/127.0.0.1_7878/demo"));
  auto org = local::store_dir(data, "https://h", "acme.io/demo");
  ASSERT_TRUE(org);
  EXPECT_EQ(*org, std::filesystem::path("/data/stores/h/acme.io/demo"));
  // Each of these would escape the stores directory, hide itself or nest wrongly. A single slash
  // is accepted only in some names: acme.io/demo passes above, while acme/demo, whose first part
  // has no dot, is refused.
  for (const char* bad : {"", "..", "../x", ".hidden", "a/b/c", "acme/demo", "acme.io/..", "x y", "a\\b"}) {
    auto r = local::store_dir(data, "https://h", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), client::Error::Kind::User);
  }
}

TEST(LocalStoreOpen, NewStoreHasTheSchemaAndSettings) {
  TempDir tmp;
  // None of the three levels exists yet, so opening has to create the parents too.
  auto dir = tmp.path() / "a" / "b" / "c";
  {
    auto store = open_fresh(dir);
    auto& c = store.conn();
    EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
    // In SQLite 2 means incremental auto-vacuum. This mode and the page size are properties of the
    // database file, and switching auto-vacuum on after tables exist takes a full VACUUM, so a new
    // store must set them before its schema.
    EXPECT_EQ(query_int(c, "PRAGMA auto_vacuum"), 2);
    EXPECT_EQ(query_int(c, "PRAGMA page_size"), 65536);
    EXPECT_EQ(query_int(c, "PRAGMA busy_timeout"), 5000);
    // A new, empty store records encoding 2 at once. The upgrade test below shows the other case,
    // where objects without this row leave the table empty.
    EXPECT_EQ(query_int(c, "SELECT value FROM meta WHERE key = 'encoding'"), 2);
    EXPECT_EQ(query_text(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                            "'table' ORDER BY name)"),
              "changesets,encoding_map,meta,objects,worktrees");
    EXPECT_EQ(query_text(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'objects'"),
              "objects_hash");
    EXPECT_FALSE(*local::objects_without_rowid(c));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "store.db"));
  // Opening again changes nothing, and writes nothing: a command that only
  // reads the store leaves its log empty (no page, no sync).
  auto again = open_fresh(dir);
  // Still the single row from the first opening, so setting up the schema again neither duplicates
  // nor adds settings.
  EXPECT_EQ(query_int(again.conn(), "SELECT count(*) FROM meta"), 1);
  std::error_code ec;
  // With the error code overload a log that does not exist sets ec instead of throwing. The size
  // returned then is meaningless, so ec has to be tested before wal.
  const auto wal = std::filesystem::file_size(dir / "store.db-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal << " bytes in the log after opening";
}

TEST(LocalStoreOpen, OldStoresAreUpgraded) {
  TempDir tmp;
  {
    // An old store: no auto-vacuum, objects WITHOUT ROWID and no z column.
    auto conn = *sqlite::Connection::open(tmp.path() / "store.db");
    // The table has no rowid and no compression flag, so the upgrade must rebuild it and carry the
    // rows across, not merely add a column.
    ASSERT_TRUE(conn.exec("CREATE TABLE objects (hash BLOB PRIMARY KEY, kind INTEGER NOT NULL, data BLOB NOT NULL) "
                          "without rowid;"
                          "INSERT INTO objects VALUES (x'01', 1, 'one'), (x'02', 2, 'two');"
                          "CREATE TABLE changesets (id TEXT PRIMARY KEY, json TEXT NOT NULL);"));
  }
  {
    auto store = open_fresh(tmp.path());
    auto& c = store.conn();
    EXPECT_FALSE(*local::objects_without_rowid(c));
    // Old rows were written uncompressed, so they must come out with z = 0. Any other value would
    // make a later read try to decompress plain bytes.
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM objects WHERE z = 0"), 2);
    EXPECT_EQ(query_text(c, "SELECT data FROM objects WHERE hash = x'02'"), "two");
    EXPECT_EQ(query_int(c, "SELECT max(rowid) FROM objects"), 2);
    EXPECT_EQ(query_int(c, "PRAGMA auto_vacuum"), 2);
    // Objects present and no encoding row: the store reads as encoding 1.
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM meta"), 0);
    // Leaves a store with no objects but with an encoding row. An empty store otherwise gets
    // encoding 2, so finding 7 after the next opening proves that an existing row is never
    // overwritten.
    ASSERT_TRUE(c.exec("INSERT INTO meta VALUES ('encoding', 7); DELETE FROM objects;"));
  }
  auto store = open_fresh(tmp.path());
  EXPECT_EQ(query_int(store.conn(), "SELECT value FROM meta WHERE key = 'encoding'"), 7);
}

TEST(LocalStoreOpen, UnusableDirectoryFailsWithContext) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever the user's permissions, even for root.
  std::ofstream(tmp.path() / "file") << "x";
  auto r = local::open_store(tmp.path() / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), client::Error::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("creating " + (tmp.path() / "file" / "sub").string() + ": "))
      << r.error().display();
}

// ---------------------------------------------------------------- objects

struct Row {
  // The stored number of the object kind; the tests below meet 2 for a tree, 3 for a change and 4
  // for a graph.
  int64_t kind;
  // 1 when data holds zstd output, 0 when it holds the object's own bytes.
  int64_t z;
  Bytes data;
};

// Reads past the store's getters, which would hide the compression. The row must exist: gtest's
// ASSERT macros cannot be used in a function that returns a value, so a missing row is only
// recorded as a failure and does not stop the function.
Row row_of(const local::LocalStore& s, const Hash& id) {
  auto st = *s.conn().prepare("SELECT kind, z, data FROM objects WHERE hash = ?1");
  EXPECT_TRUE(st.bind_blob(1, as_view(id.span())));
  EXPECT_TRUE(*st.step());
  return {st.column_int(0), st.column_int(1), Bytes(st.column_blob(2))};
}

TEST(LocalStoreObjects, StoredFormFollowsTheCompressionRule) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // The 63 repeated letters would compress very well, so their staying plain can only come from
  // their length. One byte more, at 64, and compression is tried.
  Bytes b63(63, 'a'), b64(64, '\0');
  // 100 bytes of a pseudo-random sequence: zstd cannot save a tenth.
  Bytes noisy;
  // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and platform.
  // The top byte is taken because the low bits of such a generator repeat after short periods; the
  // first step gives 3554416254, whose top byte is 0xd3.
  uint32_t x = 12345;
  for (int i = 0; i < 100; ++i) {
    x = x * 1103515245 + 12345;
    noisy.push_back(static_cast<char>(x >> 24));
  }
  for (const Bytes* b : {&b63, &b64, &noisy}) ASSERT_TRUE(local::insert_object(s, ObjectKind::Blob, hash::blob_id(*b), *b));
  EXPECT_EQ(row_of(s, hash::blob_id(b63)).z, 0);
  EXPECT_EQ(row_of(s, hash::blob_id(b64)).z, 1);
  EXPECT_EQ(row_of(s, hash::blob_id(noisy)).z, 0);
  EXPECT_EQ(row_of(s, hash::blob_id(noisy)).data, noisy);
  // Whichever form was stored, the reader gets back the original bytes.
  for (const Bytes* b : {&b63, &b64, &noisy}) EXPECT_EQ(*s.get_blob(hash::blob_id(*b)), *b);
  // The empty object is stored empty, not as NULL.
  ASSERT_TRUE(local::insert_object(s, ObjectKind::Blob, hash::blob_id(""), ""));
  EXPECT_EQ(*s.get_blob(hash::blob_id("")), "");
}

TEST(LocalStoreObjects, FirstRowWinsAndTestsSeeKinds) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // An empty table answers 0, not an error or a null; SQLite's automatic rowids start at 1, so 0
  // is below any of them.
  EXPECT_EQ(*local::max_object_rowid(s), 0);
  Hash id = testing_graph::id(7);
  ASSERT_TRUE(local::insert_object(s, ObjectKind::Tree, id, Bytes(200, 'x')));
  // Inserting under an id already held succeeds and changes nothing, even with another kind and
  // other bytes. The row read next is still the tree.
  ASSERT_TRUE(local::insert_object(s, ObjectKind::Blob, id, "other"));
  Row r = row_of(s, id);
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.z, 1);
  EXPECT_TRUE(*local::has_object(s, id));
  // The id is held, but as a tree, so the test for a blob says no while the test for any object
  // says yes.
  EXPECT_FALSE(*local::has_blob(s, id));
  EXPECT_FALSE(*local::has_object(s, testing_graph::id(8)));
  EXPECT_EQ(*local::max_object_rowid(s), 1);
}

// A staged store keeps only what its store lacks, once, and reads it back
// before it is written; the batch then goes in whole.
TEST(LocalStoreObjects, StagedStoreKeepsOnlyWhatTheStoreLacks) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  const Hash held = *s.put_blob("held\n");
  const Hash other = *s.put_blob("other\n");
  local::StagedStore staged(s);
  EXPECT_EQ(*staged.get_blob(held), "held\n");
  EXPECT_EQ(*staged.put_blob("held\n"), held);    // read just now
  EXPECT_EQ(*staged.put_blob("other\n"), other);  // held, not read
  const Hash fresh = *staged.put_blob("fresh\n");
  EXPECT_EQ(*staged.put_blob("fresh\n"), fresh);
  EXPECT_EQ(*staged.get_blob(fresh), "fresh\n");
  // Staging does not touch the database. The fresh blob is readable through the staged store only,
  // until insert_staged writes it.
  EXPECT_FALSE(*local::has_object(s, fresh));
  // Three different texts were put, but two were already in the store and the third, put twice, is
  // kept once.
  auto kept = staged.take();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, fresh);
  ASSERT_TRUE(local::insert_staged(s, kept));
  EXPECT_EQ(*s.get_blob(fresh), "fresh\n");
}

TEST(LocalStoreObjects, MissingObjectsAreTheAbsentIdsOnceInTheirFirstOrder) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // Even ids are held, odd ones are not; kinds do not matter.
  auto id = [](uint32_t i) { return hash::blob_id(std::to_string(i)); };
  // Holds the 1300 even numbers from 0 to 2598. Those not divisible by 4 are stored as trees and
  // the rest as blobs, all with the same dummy bytes, since only the id matters here.
  for (uint32_t i = 0; i < 2600; i += 2)
    ASSERT_TRUE(local::insert_object(s, i % 4 ? ObjectKind::Tree : ObjectKind::Blob, id(i), "x"));
  struct Case {
    const char* why;
    std::vector<Hash> ids;
    std::vector<Hash> missing;
  };
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"all held", {id(4), id(0), id(2)}, {}},
      {"none held, kept in the given order", {id(9), id(3), id(7)}, {id(9), id(3), id(7)}},
      {"mixed", {id(2), id(5), id(4), id(1)}, {id(5), id(1)}},
      {"duplicates named once, where first seen", {id(3), id(2), id(5), id(3), id(2), id(5)}, {id(3), id(5)}},
  };
  // Stored hashes that are not 32 bytes sort among the others (an id is
  // held only by its very bytes).
  ASSERT_TRUE(s.conn().exec("INSERT INTO objects (hash, kind, data) VALUES ('text', 1, 'x'), (x'00', 1, 'x'), "
                            "(zeroblob(33), 1, 'x'), (x'" + std::string(62, 'f') + "', 1, 'x')"));
  // Other objects, so that a few lists' worth of ids is a small part of the
  // table and is looked up.
  ASSERT_TRUE(s.conn().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
                            "INSERT INTO objects (hash, kind, data) SELECT randomblob(32), 2, 'x' FROM n"));
  // All ff bytes, to meet the stored 31-byte run of ff above, which is a prefix of this id but not
  // the id itself.
  Hash highest;
  highest.bytes.fill(0xff);
  // Many lists' worth, in a shuffled order, with a short last list, and
  // then a good part of the table (read in one pass over it): the answer
  // must match asking one id at a time.
  for (uint32_t count : {1301u, 2600u}) {
    // The table now has 1300 + 4 + 12000 = 13304 rows. The two lists come to 1306 and 2605 ids
    // once the extras below are added, about a tenth and a fifth of it.
    Case many{count < 2000 ? "several lists" : "one pass", {}, {}};
    // 7919 and 2603 share no factor, so the products visit different numbers until i reaches 2603:
    // 0, 110, 220 and so on, wrapping to 37 at i = 24. Numbers 2600 and 2602 can turn up as well;
    // they are even but were never stored.
    for (uint32_t i = 0; i < count; ++i) many.ids.push_back(id((i * 7919) % 2603));
    many.ids.push_back(id(2601));  // absent, and the last of the sorted ids
    // The zero id appears twice and must be reported once, although the table holds a 33-byte run
    // of zeros that begins with it. The fourth id, number 330, is a repeat of a held one and must
    // not be reported.
    many.ids.insert(many.ids.end(), {ZERO_HASH, highest, many.ids[3], ZERO_HASH});
    std::set<Hash> seen;
    // The slow but plain answer to compare with: the set lets a repeated id through only the first
    // time, and the list order of first sightings is kept.
    for (const Hash& h : many.ids)
      if (seen.insert(h).second && !*local::has_object(s, h)) many.missing.push_back(h);
    // Makes sure the lists really exercise a large answer; about half of the numbers asked for are
    // odd and so absent.
    ASSERT_GT(many.missing.size(), 500u);
    cases.push_back(many);
  }
  for (const Case& c : cases) {
    auto got = local::missing_objects(s, c.ids);
    ASSERT_TRUE(got) << c.why << ": " << got.error().display();
    EXPECT_EQ(*got, c.missing) << c.why;
  }
}

TEST(LocalStoreObjects, ListingAndDeletion) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  ASSERT_TRUE(local::insert_object(s, ObjectKind::Blob, testing_graph::id(1), "b"));
  EXPECT_TRUE(local::list_non_blob_objects(s)->empty());
  ASSERT_TRUE(local::insert_object(s, ObjectKind::Graph, testing_graph::id(9), "g"));
  ASSERT_TRUE(local::insert_object(s, ObjectKind::Tree, testing_graph::id(3), "t"));
  ASSERT_TRUE(local::insert_object(s, ObjectKind::Change, testing_graph::id(5), "c"));
  // The rows went in as 9, 3, 5 and come out sorted by id, with the blob left out.
  auto list = *local::list_non_blob_objects(s);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], std::pair(testing_graph::id(3), ObjectKind::Tree));
  EXPECT_EQ(list[1], std::pair(testing_graph::id(5), ObjectKind::Change));
  EXPECT_EQ(list[2], std::pair(testing_graph::id(9), ObjectKind::Graph));

  // Deletion goes by id alone: the first entry calls a stored tree a blob and its row still goes.
  // The second id was never stored, and that is not an error.
  ASSERT_TRUE(local::delete_objects(s, {{testing_graph::id(3), ObjectKind::Blob}, {testing_graph::id(4), ObjectKind::Tree}}));
  EXPECT_FALSE(*local::has_object(s, testing_graph::id(3)));
  EXPECT_EQ(local::list_non_blob_objects(s)->size(), 2u);

  ASSERT_TRUE(s.conn().exec("INSERT INTO objects (hash, kind, data) VALUES (x'0102', 2, 'short')"));
  // One malformed hash fails the whole listing instead of being skipped.
  auto bad = local::list_non_blob_objects(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "hash must be 32 bytes, got 2");
}

TEST(LocalStoreTxn, GuardsJoinCommitAndRollBack) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  {
    auto outer = *local::begin_immediate(s);
    EXPECT_TRUE(outer.holds());
    // SQLite does not nest BEGIN, so a second guard joins the open transaction and holds nothing
    // of its own. Its commit below succeeds without ending the transaction.
    auto inner = *local::begin_immediate(s);
    EXPECT_FALSE(inner.holds());
    ASSERT_TRUE(local::insert_object(s, ObjectKind::Blob, testing_graph::id(1), "a"));
    ASSERT_TRUE(local::commit(std::move(inner)));
    EXPECT_FALSE(s.conn().autocommit());  // the outer transaction still decides
    // outer dropped without commit: rolled back
  }
  EXPECT_TRUE(s.conn().autocommit());
  EXPECT_FALSE(*local::has_object(s, testing_graph::id(1)));
  {
    auto txn = *local::begin_immediate(s);
    ASSERT_TRUE(local::insert_object(s, ObjectKind::Blob, testing_graph::id(2), "b"));
    ASSERT_TRUE(local::commit(std::move(txn)));
  }
  EXPECT_TRUE(*local::has_object(s, testing_graph::id(2)));
}

TEST(LocalStoreTxn, FailedBulkInsertStoresNothing) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // A temporary trigger belongs to this connection and leaves the store's own schema alone. It
  // makes the graph, third in the batch, fail after two rows have gone in.
  ASSERT_TRUE(s.conn().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON objects WHEN new.kind = 4 "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  std::vector<local::ObjectEntry> batch = {{ObjectKind::Blob, testing_graph::id(1), "a"},
                                           {ObjectKind::Blob, testing_graph::id(2), "b"},
                                           {ObjectKind::Graph, testing_graph::id(3), "c"},
                                           {ObjectKind::Blob, testing_graph::id(4), "d"}};
  auto r = local::insert_objects(s, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), client::Error::Kind::Store);
  EXPECT_NE(r.error().display().find("refused"), std::string::npos);
  // RAISE(ABORT) undoes only the failing statement, so the two earlier rows vanish only because
  // the bulk insert rolls its transaction back. Being in autocommit again shows that no
  // transaction was left open.
  EXPECT_TRUE(s.conn().autocommit());
  EXPECT_EQ(*local::max_object_rowid(s), 0);
}

TEST(LocalStoreObjects, FetchedObjectsAreCheckedAgainstTheirIds) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  Bytes content = "hello\n";
  Hash blob = hash::blob_id(content);
  // The change's id is computed from the change with its text, while the stored genesis object
  // names only the blob. Checking such an object therefore needs the blob's content.
  Hash change = encoding::change_id(encoding::genesis_change(content));
  Tree empty;
  Bytes tree_bytes = object::encode_tree(empty);
  // The genesis change comes before the blob it refers to, so a batch must be accepted whatever
  // order its members arrive in.
  std::vector<local::ObjectEntry> good = {
      {ObjectKind::Change, change, encoding::genesis_object(blob)},
      {ObjectKind::Blob, blob, content},
      {ObjectKind::Tree, object::hash_object(ObjectKind::Tree, tree_bytes), tree_bytes},
  };
  ASSERT_TRUE(local::insert_fetched_objects(s, good));
  EXPECT_EQ(s.get_change(change).value()->content, content);

  struct Case {
    local::ObjectEntry object;
    const char* why;
  } cases[] = {
      {{ObjectKind::Blob, testing_graph::id(1), "forged"}, "a blob under another id"},
      // A tree's bytes as a blob: the ids of the two kinds differ.
      {{ObjectKind::Blob, object::hash_object(ObjectKind::Tree, tree_bytes), tree_bytes}, "kind prefix"},
      {{ObjectKind::Change, testing_graph::id(2), encoding::genesis_object(blob)}, "genesis under a wrong id"},
      {{ObjectKind::Change, change, encoding::genesis_object(testing_graph::id(3))}, "genesis of an absent blob"},
  };
  for (const auto& c : cases) {
    // A valid blob goes first in every batch. Its absence afterwards shows that one bad object
    // keeps out the whole batch, not just itself.
    std::vector<local::ObjectEntry> batch = {{ObjectKind::Blob, hash::blob_id("x"), "x"}, c.object};
    auto r = local::insert_fetched_objects(s, batch);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), client::Error::Kind::Core) << c.why;
    EXPECT_FALSE(*local::has_object(s, hash::blob_id("x"))) << c.why;
  }
}

// ---------------------------------------------------------------- the object store interface

TEST(LocalObjectStore, EmptyTreeAndAbsentObjects) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // The empty tree has two well-known ids, one for each encoding. Both read as a tree with no
  // entries although no row is stored, so get_raw finds nothing for them.
  for (const Hash& id : {object::empty_tree_id(), object::empty_tree_json_id()}) {
    auto t = s.get_tree(id);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_TRUE(t->entries.empty());
    EXPECT_FALSE(*s.get_raw(id));
  }
  Hash none = testing_graph::id(0x42);
  // The typed getters turn absence into an error with a shortened id, and changes and graphs share
  // one wording. Prefetching an absent id, by contrast, succeeds.
  EXPECT_EQ(s.get_blob(none).error().display(), "missing blob " + hash::short_hex(none));
  EXPECT_EQ(s.get_tree(none).error().display(), "missing tree " + hash::short_hex(none));
  EXPECT_EQ(s.get_change(none).error().display(), "missing graph object " + hash::short_hex(none));
  EXPECT_EQ(s.get_graph(none).error().display(), "missing graph object " + hash::short_hex(none));
  EXPECT_TRUE(s.prefetch(std::vector<Hash>{none}));
  EXPECT_FALSE(s.cached_graph(none));
}

TEST(LocalObjectStore, PutAndPutWithId) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  Bytes body(64, 'z');
  Hash id = *s.put_blob(body);
  EXPECT_EQ(id, hash::blob_id(body));
  EXPECT_EQ(*s.put(ObjectKind::Blob, body), id);
  // The second put of the same bytes found the row and added none.
  EXPECT_EQ(*local::max_object_rowid(s), 1);
  EXPECT_EQ(row_of(s, id).z, 1);

  // The caller's id is taken as given, without being compared with the bytes; checking is the work
  // of insert_fetched_objects. As with other inserts, the first row stays.
  ASSERT_TRUE(s.put_with_id(ObjectKind::Change, testing_graph::id(5), "first"));
  ASSERT_TRUE(s.put_with_id(ObjectKind::Graph, testing_graph::id(5), "second"));
  // The outer result says whether the read worked, the inner optional whether the object exists.
  EXPECT_EQ(**s.get_raw(testing_graph::id(5)), "first");
  EXPECT_EQ(row_of(s, testing_graph::id(5)).kind, 3);

  Tree t;
  t.entries["a.txt"] = TreeEntry{EntryKind::File, id, std::nullopt};
  Hash tid = *s.put_tree(t);
  EXPECT_EQ(tid, object::hash_object(ObjectKind::Tree, object::encode_tree(t)));
  EXPECT_EQ(*s.get_tree(tid), t);
}

TEST(LocalObjectStore, KindsAreCheckedOnRead) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  Tree t;
  t.entries["f"] = TreeEntry{EntryKind::File, hash::blob_id("x"), std::nullopt};
  Hash tid = *s.put_tree(t);
  auto as_blob = s.get_blob(tid);
  ASSERT_FALSE(as_blob);
  // A wrong kind is reported as corruption, not as a missing object, so a caller does not mistake
  // it for something it could simply fetch.
  EXPECT_EQ(as_blob.error().kind(), CoreError::Kind::Corrupt);
  EXPECT_EQ(as_blob.error().display(), "object " + hash::short_hex(tid) + " is stored as a tree, not a blob");
  EXPECT_EQ(s.get_change(tid).error().kind(), CoreError::Kind::Corrupt);
  EXPECT_EQ(s.get_graph(tid).error().kind(), CoreError::Kind::Corrupt);
  // get_raw answers whatever kind is stored.
  EXPECT_TRUE(*s.get_raw(tid));
  auto obj = *s.get_object(tid);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->first, ObjectKind::Tree);
}

TEST(LocalObjectStore, GenesisObjectsAndGraphDeltas) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // A genesis object whose blob is missing.
  Hash blob = hash::blob_id("text\n");
  Hash cid = encoding::change_id(encoding::genesis_change("text\n"));
  ASSERT_TRUE(s.put_with_id(ObjectKind::Change, cid, encoding::genesis_object(blob)));
  auto missing = s.get_change(cid);
  ASSERT_FALSE(missing);
  // The change's own row is present, so the error names the blob that could not be found, not the
  // change that was asked for.
  EXPECT_EQ(missing.error().display(), "missing graph object " + hash::short_hex(blob));

  // A history of one file stored through the core: genesis, then deltas.
  Graph g;
  GraphBase base = graph::delta_base(std::nullopt, g);
  std::vector<Hash> ids;
  for (int i = 0; i < 5; ++i) {
    Change c = i == 0 ? encoding::genesis_change("l0\n")
                      : testing_graph::insert_change({ids.back()}, {{ids.back(), 3}}, {}, "l" + std::to_string(i) + "\n");
    Hash id = *graph::store_change(s, c);
    ASSERT_TRUE(graph::apply_change(g, id, c));
    ids.push_back(id);
    Hash gid = *graph::store_graph(s, base, g);
    // The graph's id depends on its content alone, not on the base it was stored against.
    EXPECT_EQ(gid, graph::graph_id(g));
    // The next round stores its graph against this one, so the base must list exactly the changes
    // this graph already has. A stale list would describe the wrong difference.
    base = GraphBase{gid, {}};
    for (const auto& [k, v] : g.changes) base.changes.insert(k);
  }
  // Only the newest graph is asked for, so reading it has to work back through the bases stored in
  // the earlier rounds.
  auto back = s.get_graph(base.id);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, g);
  EXPECT_EQ(s.get_change(ids[0]).value()->content, "l0\n");
}

TEST(LocalObjectStore, CorruptCompressedBytes) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // The flag alone decides that the bytes go to zstd, so plain text marked z = 1 must give an
  // error rather than be returned as it is.
  ASSERT_TRUE(s.conn().exec("INSERT INTO objects (hash, kind, data, z) VALUES (zeroblob(32), 1, 'not zstd', 1)"));
  auto r = s.get_raw(Hash{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("corrupt zstd data: ")) << r.error().display();
  // SQLite accepts text in an ordinary integer column. The reader has to refuse it as a store
  // error instead of taking it for 0 and returning the bytes unexpanded.
  ASSERT_TRUE(s.conn().exec("UPDATE objects SET z = 'yes'"));
  auto bad_z = s.get_raw(Hash{});
  ASSERT_FALSE(bad_z);
  EXPECT_EQ(bad_z.error().kind(), CoreError::Kind::Store);
}

}  // namespace
}  // namespace trov

namespace trov {
namespace {

// Several processes opening one new store at once all succeed, and the store
// ends with one encoding row.
TEST(LocalStoreOpen, ConcurrentOpeningFromProcesses) {
  testing_local::TempDir tmp;
  // The parent opens nothing here before forking, because a SQLite connection must not be carried
  // into a child process. The directory does not exist yet, so the children also race to create
  // it.
  auto dir = tmp.path() / "shared";
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int round = 0; round < 5 && ok; ++round) {
        // The store is opened and closed again in each round, so openings also meet other
        // processes that are writing or closing.
        auto s = local::open_store(dir);
        if (!s) {
          // A gtest failure recorded in a child would never reach the parent, so problems go to
          // stderr and the exit status carries the verdict.
          std::fprintf(stderr, "child %d round %d: open: %s\n", i, round, s.error().display().c_str());
          ok = false;
          break;
        }
        // Child i uses ids i * 10 + round, that is 0 to 4, 10 to 14, 20 to 24 and 30 to 34, so no
        // two inserts share an id.
        auto put = local::insert_object(*s, ObjectKind::Blob, testing_graph::id(static_cast<uint8_t>(i * 10 + round)), "x");
        if (!put) {
          std::fprintf(stderr, "child %d round %d: insert: %s\n", i, round, put.error().display().c_str());
          ok = false;
        }
      }
      // Ends the child at once, without running the destructor of tmp or the rest of the test
      // program, both of which belong to the parent.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto s = testing_local::open_fresh(dir);
  // Four children with five rounds each make 20 rows; fewer would mean that an insert reported as
  // done was lost.
  EXPECT_EQ(testing_local::query_int(s.conn(), "SELECT count(*) FROM objects"), 20);
  EXPECT_EQ(testing_local::query_int(s.conn(), "SELECT count(*) FROM meta WHERE key = 'encoding'"), 1);
}

}  // namespace
}  // namespace trov
