/*
 * Exercises garbage collection, the keep set built from changeset records, the worktree list and
 * the merging of two stores, with fresh stores in temporary directories. A collection takes the
 * hashes to keep and a rowid watermark; the keep set supplies those hashes by following the blobs,
 * graphs and changes that records lead to. The page count a collection leaves in the meta table is
 * what decides later whether another is due. Results are read back through the store functions and
 * through raw SQL on the same connection.
 */
#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "core/graph_store.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "core/sqlite.h"
#include "lib/local/store.h"
#include "tests/core/graph_fixture.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

using testing_graph::id;
using testing_local::open_fresh;
using testing_local::query_int;
using testing_local::TempDir;

// Objects of 5000 bytes that do not compress, so that each takes pages.
void put_blobs(const local::LocalStore& s, int from, int to) {
  // The range is half open, so 1 to 41 stores 40 objects. The number seeds the bytes and also
  // picks the id, which is therefore not a hash of the content.
  for (int i = from; i < to; ++i) {
    Bytes b;
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
    for (int k = 0; k < 5000; ++k) {
      x = x * 1103515245 + 12345;
      // The top byte is taken because the low bits of such a generator repeat after short periods,
      // which would let the data compress.
      b.push_back(static_cast<char>(x >> 24));
    }
    // A failure here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(local::insert_object(s, ObjectKind::Blob, id(i), b));
  }
}

TEST(LocalGc, DeletesUnkeptObjectsUpToTheWatermark) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  put_blobs(s, 1, 41);
  EXPECT_EQ(*local::gc(s, {}, 0), 0);  // rowids start at 1
  // A run that deletes nothing still records the page count.
  EXPECT_EQ(query_int(s.conn(), "SELECT value FROM meta WHERE key = 'gc_pages'"), *local::used_pages(s));

  int64_t mark = *local::max_object_rowid(s);
  put_blobs(s, 41, 43);  // arrives after the watermark: survives unkept
  int64_t before = *local::used_pages(s);
  // Of the 40 objects at or below the mark, 1 and 2 are kept, which leaves 38 deleted. Keeping id
  // 99, which is not stored, does no harm.
  EXPECT_EQ(*local::gc(s, {id(1), id(2), id(99)}, mark), 38);
  EXPECT_TRUE(*local::has_object(s, id(1)));
  EXPECT_TRUE(*local::has_object(s, id(2)));
  EXPECT_FALSE(*local::has_object(s, id(3)));
  EXPECT_TRUE(*local::has_object(s, id(41)));
  EXPECT_TRUE(*local::has_object(s, id(42)));
  int64_t after = *local::used_pages(s);
  EXPECT_LT(after, before);
  EXPECT_EQ(query_int(s.conn(), "PRAGMA freelist_count"), 0);  // pages given back
  EXPECT_EQ(query_int(s.conn(), "SELECT value FROM meta WHERE key = 'gc_pages'"), after);
}

TEST(LocalGc, InsideACallersTransaction) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  put_blobs(s, 1, 5);
  {
    auto txn = *local::begin_immediate(s);
    EXPECT_EQ(*local::gc(s, {}, 100), 4);
    // The collection must not commit a transaction it did not open. It also leaves the page count
    // unrecorded in this case.
    EXPECT_FALSE(s.conn().autocommit());
    EXPECT_EQ(query_int(s.conn(), "SELECT count(*) FROM meta WHERE key = 'gc_pages'"), 0);
    // dropped: the deletion is rolled back with the caller's transaction
  }
  EXPECT_TRUE(*local::has_object(s, id(1)));
}

TEST(LocalGc, Due) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // A store that has never been collected has no recorded count and is due.
  EXPECT_TRUE(*local::gc_due(s));
  int64_t u = *local::used_pages(s);
  auto set = [&](int64_t g) {
    auto st = *s.conn().prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('gc_pages', ?1)");
    ASSERT_TRUE(st.bind_int(1, g));
    ASSERT_TRUE(st.run());
  };
  // g + g/4 < u: with g = 4k, 5k against u.
  ASSERT_GE(u, 2);
  set(u);
  // With the recorded count equal to the current one, a quarter on top is not below it.
  EXPECT_FALSE(*local::gc_due(s));
  set(0);
  EXPECT_TRUE(*local::gc_due(s));
  put_blobs(s, 1, 200);
  int64_t big = *local::used_pages(s);
  // Finds the largest count that is still due. For 1000 pages it starts at 800, where 800 + 200 is
  // not below 1000, and steps to 799, where 799 + 199 = 998 is. One more page then gives 1000
  // again, which is not due.
  int64_t g = big * 4 / 5;  // g + g/4 is close to big
  while (g + g / 4 >= big) --g;
  set(g);
  EXPECT_TRUE(*local::gc_due(s));
  set(g + 1);
  EXPECT_EQ(*local::gc_due(s), (g + 1) + (g + 1) / 4 < big);
}

TEST(LocalGc, KeepSetFromChangesetRecords) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  // A file with a genesis change and a graph stored as a delta over it.
  Change genesis = encoding::genesis_change("a\n");
  Hash gen = *graph::store_change(s, genesis);
  Graph g;
  ASSERT_TRUE(graph::apply_change(g, gen, genesis));
  Hash g1 = *graph::store_graph(s, graph::delta_base(std::nullopt, g), g);
  Change next = testing_graph::insert_change({gen}, {{gen, 2}}, {}, "b\n");
  Hash nid = *graph::store_change(s, next);
  Graph g2 = g;
  ASSERT_TRUE(graph::apply_change(g2, nid, next));
  // Stored against g1 as its base, so this graph can only be read while g1 exists, though no
  // record names g1.
  Hash g2id = *graph::store_graph(s, GraphBase{g1, {gen}}, g2);
  Hash content = *s.put_blob("a\nb\n");

  local::LocalChangeset rec;
  rec.id = *Uuid::parse("0123abcd-0000-4000-8000-000000000001");
  rec.title = "t";
  rec.state = "active";
  FileChange fc;
  fc.path = "f";
  fc.new_ = FileRef{content, false, false, g2id};
  fc.ops = {nid};
  rec.changes = {fc};
  // No object with this id is stored; the keep set has to list it from the conflict alone.
  rec.conflicts = {Conflict{"f", "both", {id(77)}}};
  ASSERT_TRUE(local::save_changeset(s, rec));
  local::LocalChangeset landed = rec;
  landed.id = *Uuid::parse("0123abcd-0000-4000-8000-000000000002");
  landed.state = "landed";
  // Only the blob differs from the active record. The other hashes are shared with it and would be
  // kept anyway, so this one shows whether landed records count.
  landed.changes[0].new_->blob = id(88);
  ASSERT_TRUE(local::save_changeset(s, landed));

  auto keep = local::changeset_keep_set(s);
  ASSERT_TRUE(keep) << keep.error().display();
  // The record itself names content, g2id, nid and id 77. The base graph, the genesis change and
  // the blob of its text are found only by following those.
  for (const Hash& h : {content, g2id, g1, nid, gen, hash::blob_id("a\n"), id(77)})
    EXPECT_TRUE(keep->contains(h)) << hash::short_hex(h);
  EXPECT_FALSE(keep->contains(id(88)));
  // Collecting with it leaves the graph readable.
  put_blobs(s, 1, 3);
  ASSERT_TRUE(local::gc(s, *keep, *local::max_object_rowid(s)));
  EXPECT_FALSE(*local::has_object(s, id(1)));
  auto back = s.get_graph(g2id);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, g2);

  // One unreadable record: no keep set, so nothing is collected.
  ASSERT_TRUE(s.conn().exec("INSERT INTO changesets (id, json) VALUES ('0123abcd-0000-4000-8000-000000000009', '{\"id\":')"));
  auto refused = local::changeset_keep_set(s);
  ASSERT_FALSE(refused);
  // The message names the row, so the unreadable record can be found.
  EXPECT_NE(refused.error().display().find("0123abcd-0000-4000-8000-000000000009"), std::string::npos)
      << refused.error().display();
}

TEST(LocalWorktrees, RegisterListRemove) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  for (const char* p : {"/w/b", "/w/a", "/w/B", "/w/a"}) ASSERT_TRUE(local::add_worktree(s, p));
  // Marks the row so that a second registration overwriting it would show.
  ASSERT_TRUE(s.conn().exec("UPDATE worktrees SET added_at = 'first' WHERE path = '/w/a'"));
  ASSERT_TRUE(local::add_worktree(s, "/w/a"));
  EXPECT_EQ(testing_local::query_text(s.conn(), "SELECT added_at FROM worktrees WHERE path = '/w/a'"), "first");
  auto list = *local::list_worktrees(s);
  // The order is by bytes, which puts the capital B before both small letters.
  EXPECT_EQ(list, (std::vector<std::filesystem::path>{"/w/B", "/w/a", "/w/b"}));
  ASSERT_TRUE(local::remove_worktree(s, "/w/a"));
  // Removing a path that was not registered succeeds and changes nothing.
  ASSERT_TRUE(local::remove_worktree(s, "/w/none"));
  EXPECT_EQ(local::list_worktrees(s)->size(), 2u);
  // A root that is not UTF-8 is kept as text with a replacement character.
  ASSERT_TRUE(local::add_worktree(s, std::filesystem::path("/w/\xff")));
  EXPECT_EQ(local::list_worktrees(s)->back(), std::filesystem::path("/w/\xef\xbf\xbd"));
}

TEST(LocalMerge, CopiesRowsAndKeepsOwn) {
  TempDir tmp;
  auto mine = open_fresh(tmp.path() / "mine");
  auto other = open_fresh(tmp.path() / "other");
  // The same id holds different bytes in each store, to show whose row survives: the receiving
  // store's.
  ASSERT_TRUE(local::insert_object(mine, ObjectKind::Blob, id(1), "mine"));
  ASSERT_TRUE(local::insert_object(other, ObjectKind::Blob, id(1), "theirs"));
  ASSERT_TRUE(local::insert_object(other, ObjectKind::Blob, id(2), Bytes(100, 'q')));
  ASSERT_TRUE(mine.conn().exec("INSERT INTO changesets (id, json) VALUES ('a', 'mine')"));
  ASSERT_TRUE(other.conn().exec("INSERT INTO changesets (id, json) VALUES ('a', 'theirs'), ('b', 'only')"));
  ASSERT_TRUE(local::add_worktree(other, "/w/x"));
  ASSERT_TRUE(local::merge_store(mine, other.dir()));
  EXPECT_EQ(**mine.get_raw(id(1)), "mine");
  EXPECT_EQ(**mine.get_raw(id(2)), Bytes(100, 'q'));
  EXPECT_EQ(testing_local::query_text(mine.conn(), "SELECT json FROM changesets WHERE id = 'a'"), "mine");
  EXPECT_EQ(testing_local::query_text(mine.conn(), "SELECT json FROM changesets WHERE id = 'b'"), "only");
  EXPECT_EQ(local::list_worktrees(mine)->size(), 1u);

  // A store without the tables: the batch fails and nothing changes.
  std::filesystem::create_directories(tmp.path() / "empty");
  auto r = local::merge_store(mine, tmp.path() / "empty");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("no such table"), std::string::npos) << r.error().display();
  // The failed merge must not leave its transaction open on this connection.
  EXPECT_TRUE(mine.conn().autocommit());
  EXPECT_EQ(query_int(mine.conn(), "SELECT count(*) FROM objects"), 2);
  // Detached again: a second merge works.
  ASSERT_TRUE(local::merge_store(mine, other.dir()));
}

}  // namespace
}  // namespace trov
