/*
 * Pins down what the object cache keeps in memory and when it goes back to storage. Tests put
 * objects into a store beneath the cache, set the store's read counter to zero, and then compare
 * the number of reads with what should already be held. Admission works on a running total of
 * bytes: an object over the single limit is not counted, and passing the total drops everything.
 * Prefetch fills the same cache through a batch function supplied by the test.
 */
#include "server/store/object_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "core/graph_encoding.h"
#include "core/graph_store.h"
#include "core/tree.h"
#include "tests/core/counting_store.h"
#include "tests/core/graph_fixture.h"

namespace trov {
namespace {

using testing_graph::insert_change;

TEST(ObjectCache, AdmissionLimitsSingleObjectsAndTheTotal) {
  MemoryStore store;
  cache::ObjectCache c(store);
  EXPECT_TRUE(c.admit(cache::MAX_CACHED_OBJECT));
  EXPECT_EQ(c.cached_bytes(), cache::MAX_CACHED_OBJECT);
  EXPECT_FALSE(c.admit(cache::MAX_CACHED_OBJECT + 1));
  EXPECT_EQ(c.cached_bytes(), cache::MAX_CACHED_OBJECT);
  // Eight objects of the largest size fill the total exactly, and reaching it is still allowed.
  // One byte more empties the cache, so the count restarts at 1 rather than at the limit plus 1.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(c.admit(cache::MAX_CACHED_OBJECT));
  EXPECT_EQ(c.cached_bytes(), cache::MAX_CACHED_BYTES);
  EXPECT_TRUE(c.admit(0));
  EXPECT_EQ(c.cached_bytes(), cache::MAX_CACHED_BYTES);
  EXPECT_TRUE(c.admit(1));
  EXPECT_EQ(c.cached_bytes(), 1u);
}

// A file's graph after each of n appended changes, stored as deltas.
std::vector<Hash> file_history(const Store& store, size_t n) {
  std::vector<Hash> out;
  Graph g;
  std::optional<FileRef> file;
  Hash prev;
  for (size_t i = 0; i < n; ++i) {
    Change ch = i == 0 ? encoding::genesis_change("a\n") : insert_change({prev}, {{prev, 2}}, {}, "b\n");
    // Taken before the change is applied: the base must describe the graph as the previous round
    // stored it. In the first round file is empty, so there is no earlier graph to build on.
    GraphBase base = graph::delta_base(file, g);
    prev = *graph::store_change(store, ch);
    EXPECT_TRUE(graph::apply_change(g, prev, ch));
    Hash gid = *graph::store_graph(store, base, g);
    // Names the graph just stored, so that the next round can write its own as a delta on it.
    file = FileRef{hash::blob_id("x"), false, false, gid};
    out.push_back(gid);
  }
  return out;
}

TEST(ObjectCache, GraphsTreesAndChangesAreReadOnce) {
  test::CountingStore store;
  auto ids = file_history(store, 6);
  Tree t;
  t.entries.emplace("f", TreeEntry{});
  cache::ObjectCache c(store);
  // Writing through the cache also keeps the tree, which is why reading it back below costs no
  // read.
  Hash tid = *c.put_tree(t);

  // Building the history may have used the counter, so it is cleared before each measurement.
  store.reads = 0;
  auto g1 = c.get_graph(ids.back());
  ASSERT_TRUE(g1) << g1.error().display();
  int first = store.reads;
  EXPECT_GT(first, 0);
  EXPECT_EQ(*c.get_graph(ids.back()), *g1);
  EXPECT_TRUE(c.cached_graph(ids.back()));
  // The changes are shared: an earlier graph reads only its four deltas.
  store.reads = 0;
  ASSERT_TRUE(c.get_graph(ids[3]));
  // The fourth graph is the fourth link of the chain, so reading it takes four objects, provided
  // the load of the last graph left the changes in memory.
  EXPECT_EQ(store.reads, 4);
  store.reads = 0;
  EXPECT_EQ(*c.get_tree(tid), t);
  EXPECT_EQ(store.reads, 0);
  // The empty tree needs no object at all.
  EXPECT_TRUE(c.get_tree(object::empty_tree_id())->entries.empty());
  EXPECT_EQ(store.reads, 0);

  // Passing the total empties every map: the next reads go to storage.
  ASSERT_TRUE(c.admit(cache::MAX_CACHED_OBJECT));
  // The cache already holds something, so eight full-size admissions must pass the total at some
  // point.
  for (int i = 0; i < 7; ++i) c.admit(cache::MAX_CACHED_OBJECT);
  EXPECT_FALSE(c.cached_graph(ids.back()));
  store.reads = 0;
  ASSERT_TRUE(c.get_tree(tid));
  EXPECT_EQ(store.reads, 1);
}

// A genesis object is 47 stored bytes naming its blob, but holds the whole
// file once decoded: the total counts what stays in memory, so a land over
// many new files cannot keep every file's content at once.
TEST(ObjectCache, GenesisChangesCountAsDecoded) {
  MemoryStore store;
  const std::string text(1 << 20, 'x');
  Hash id = *graph::store_change(store, encoding::genesis_change(text + "\n"));
  // Shows that the stored form is tiny, so a total of a mebibyte or more below can only come from
  // the decoded size.
  ASSERT_LT((*store.get_raw(id))->size(), 100u);
  cache::ObjectCache c(store);
  ASSERT_TRUE(c.get_change(id));
  EXPECT_GE(c.cached_bytes(), text.size());

  std::vector<Hash> ids = {id};
  // A second, empty cache checks that objects arriving by prefetch are counted the same way as
  // those read singly.
  cache::ObjectCache p(store, [&](std::span<const Hash> want) -> CoreResult<std::vector<std::pair<Hash, Bytes>>> {
    std::vector<std::pair<Hash, Bytes>> out;
    for (const Hash& h : want) out.emplace_back(h, **store.get_raw(h));
    return out;
  });
  ASSERT_TRUE(p.prefetch(ids));
  EXPECT_GE(p.cached_bytes(), text.size());
}

TEST(ObjectCache, AbsentObjectsAreMissingWithTheirKindWord) {
  MemoryStore store;
  cache::ObjectCache c(store);
  Hash h = testing_graph::id(5);
  // Changes and graphs share one kind word, while trees and blobs have their own.
  EXPECT_EQ(c.get_change(h).error().display(), "missing graph object 050505050505");
  EXPECT_EQ(c.get_graph(h).error().display(), "missing graph object 050505050505");
  EXPECT_EQ(c.get_tree(h).error().display(), "missing tree 050505050505");
  EXPECT_EQ(c.get_blob(h).error().display(), "missing blob 050505050505");
}

TEST(ObjectCache, PrefetchReadsChangesInOneBatchAndSkipsWhatDoesNotLoad) {
  test::CountingStore store;
  Change a = insert_change({}, {ROOT}, {}, "one\n");
  Hash ida = *graph::store_change(store, a);
  Hash blob = *store.put_blob("not a change");
  int batches = 0;
  cache::ObjectCache c(store, [&](std::span<const Hash> ids) -> CoreResult<std::vector<std::pair<Hash, Bytes>>> {
    ++batches;
    std::vector<std::pair<Hash, Bytes>> out;
    // Ids the store lacks are left out of the reply instead of failing the batch.
    for (const Hash& id : ids)
      if (auto raw = *store.get_raw(id)) out.emplace_back(id, *raw);
    return out;
  });
  // A valid change, a blob that does not decode as one, and a repeat. The prefetch succeeds in one
  // batch, and the bad entry does not spoil the good one.
  std::vector<Hash> ids = {ida, blob, ida};
  ASSERT_TRUE(c.prefetch(ids));
  EXPECT_EQ(batches, 1);
  // The batch function reads through the same store, so its reads are cleared before checking that
  // the change comes from memory.
  store.reads = 0;
  EXPECT_EQ(**c.get_change(ida), a);
  EXPECT_EQ(store.reads, 0);
  // Already cached: nothing is asked again.
  std::vector<Hash> again = {ida};
  ASSERT_TRUE(c.prefetch(again));
  EXPECT_EQ(batches, 1);
}

TEST(ObjectCache, LargeTreesAreReturnedButNotKept) {
  test::CountingStore store;
  Tree t;
  // Names padded to 60 characters give at least 6,000,000 encoded bytes, which the assertion below
  // checks against the limit.
  for (int i = 0; i < 100000; ++i) t.entries.emplace(fmt::format("{:060}", i), TreeEntry{});
  cache::ObjectCache c(store);
  Hash id = *c.put_tree(t);
  ASSERT_GT(object::encode_tree(t).size(), cache::MAX_CACHED_OBJECT);
  EXPECT_EQ(c.cached_bytes(), 0u);
  store.reads = 0;
  EXPECT_EQ(*c.get_tree(id), t);
  EXPECT_EQ(*c.get_tree(id), t);
  // One read per call: the tree is too large to keep, so the second call gets no help from the
  // first.
  EXPECT_EQ(store.reads, 2);
}

}  // namespace
}  // namespace trov
