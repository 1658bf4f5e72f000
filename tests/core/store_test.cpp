#include <gtest/gtest.h>

#include <string>

#include "core/graph.h"
#include "core/object.h"
#include "core/store.h"
#include "core/tree.h"
#include "tests/core/counting_store.h"

namespace trov {
namespace {

using namespace std::string_literals;

TEST(MemoryStore, AbsentObjects) {
  MemoryStore s;
  Hash id = hash::blob_id("nothing here");
  EXPECT_EQ(*s.get_raw(id), std::nullopt);
  auto blob = s.get_blob(id);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind(), CoreError::Kind::Missing);
  EXPECT_STREQ(blob.error().what(), "blob");
  EXPECT_EQ(blob.error().hash(), id);
  auto tree = s.get_tree(id);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().display(), "missing tree " + hash::short_hex(id));
}

TEST(MemoryStore, EmptyTreeNeedsNoObject) {
  test::CountingStore s;
  for (const Hash& id : {object::empty_tree_id(), object::empty_tree_json_id()}) {
    auto t = s.get_tree(id);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->entries.empty());
  }
  EXPECT_EQ(s.reads, 0);
}

TEST(MemoryStore, PutHashesByKind) {
  MemoryStore s;
  Hash blob = *s.put_blob("abc");
  EXPECT_EQ(hash::to_hex(blob), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Hash tree = *s.put(ObjectKind::Tree, "abc");
  EXPECT_NE(tree, blob);
  EXPECT_EQ(tree, object::hash_object(ObjectKind::Tree, "abc"));
  EXPECT_EQ(**s.get_raw(blob), "abc");
  EXPECT_EQ(**s.get_raw(tree), "abc");
  EXPECT_EQ(*s.get_blob(blob), "abc");
  // Putting again keeps one object.
  EXPECT_EQ(*s.put_blob("abc"), blob);
  EXPECT_EQ(s.size(), 2u);
}

TEST(MemoryStore, PutWithIdKeepsTheFirstBytes) {
  MemoryStore s;
  Hash id = hash::blob_id("anything");
  ASSERT_TRUE(s.put_with_id(ObjectKind::Change, id, "first"));
  ASSERT_TRUE(s.put_with_id(ObjectKind::Graph, id, "second"));
  EXPECT_EQ(**s.get_raw(id), "first");
}

TEST(MemoryStore, TreesRoundTripInBinaryForm) {
  MemoryStore s;
  Tree t;
  t.entries["f"] = {EntryKind::File, hash::blob_id("f"), std::nullopt};
  Hash id = *s.put_tree(t);
  EXPECT_EQ(id, object::tree_id(t));
  EXPECT_TRUE(object::is_binary_tree(**s.get_raw(id)));
  EXPECT_EQ(*s.get_tree(id), t);
  // Older JSON trees read too; damaged ones report the decoder's error.
  Hash json_id = *s.put(ObjectKind::Tree, object::encode_tree_json(t));
  EXPECT_EQ(*s.get_tree(json_id), t);
  Hash bad = *s.put(ObjectKind::Tree, "trov-tree 2\n\x01"s);
  EXPECT_EQ(s.get_tree(bad).error().display(), "not a trov tree: count is longer than the data");
}

TEST(MemoryStore, PrefetchAndCachedGraphDoNothing) {
  test::CountingStore s;
  Hash ids[] = {hash::blob_id("a"), hash::blob_id("b")};
  EXPECT_TRUE(s.prefetch(ids));
  EXPECT_FALSE(s.cached_graph(ids[0]));
  EXPECT_EQ(s.reads, 0);
  EXPECT_EQ(s.size(), 0u);
}

// The store is usable through the interface alone.
CoreResult<Bytes> read_back(const Store& s, BytesView bytes) {
  Hash id = TROV_TRY(s.put_blob(bytes));
  return s.get_blob(id);
}

TEST(MemoryStore, ThroughTheInterface) {
  MemoryStore s;
  EXPECT_EQ(*read_back(s, "xyz"), "xyz");
}

}  // namespace
}  // namespace trov
