#include <gtest/gtest.h>

#include "core/land_check.h"
#include "core/tree_walk.h"
#include "tests/core/counting_store.h"

namespace trov::codec {
namespace {

Hash hash_of(uint8_t v) {
  Hash h;
  h.bytes.fill(v);
  return h;
}

FileRef file(uint8_t v) { return FileRef{hash_of(v), false, false, std::nullopt}; }

class LandCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    FileMap files{{"a.txt", file(1)}, {"dir/b.txt", file(2)}, {"dir/sub/c.txt", file(3)}};
    base = *object::tree_from_files(store, files);
    base_files = files;
  }

  // The tree that `files` describes, as the record should state it.
  Hash tree_of(const FileMap& files) { return *object::tree_from_files(store, files); }

  Landed land(std::vector<LandChange> changes, const Hash& tree) {
    Landed l;
    l.seq = 7;
    l.changes = std::move(changes);
    l.tree = tree;
    return l;
  }

  static LandChange change(std::string path, std::optional<FileRef> old, std::optional<FileRef> new_) {
    LandChange c;
    c.path = std::move(path);
    if (old) c.old = LandFile{*old, {"extra bytes are ignored"}};
    if (new_) c.new_ = LandFile{*new_, {}};
    return c;
  }

  std::string err(const Landed& l) {
    auto r = check_land_record(store, base, l);
    EXPECT_FALSE(r.has_value());
    return r ? "<ok>" : r.error().display();
  }

  test::CountingStore store;
  Hash base;
  FileMap base_files;
};

TEST_F(LandCheck, GoodRecords) {
  // No changes: the base tree written again.
  auto none = check_land_record(store, base, land({}, base));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, base);

  // Edit, add, remove (which empties dir/sub), and an old file that differs only in its graph id.
  FileRef with_graph = file(2);
  with_graph.graph = hash_of(9);
  FileMap after = base_files;
  after["a.txt"] = file(10);
  after["new/file"] = file(11);
  after.erase("dir/sub/c.txt");
  after["dir/b.txt"] = file(12);
  Landed l = land({change("a.txt", file(1), file(10)), change("new/file", std::nullopt, file(11)),
                   change("dir/sub/c.txt", file(3), std::nullopt), change("dir/b.txt", with_graph, file(12))},
                  tree_of(after));
  auto r = check_land_record(store, base, l);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, l.tree);
  EXPECT_FALSE((*object::entry_at_path(store, *r, "dir/sub/c.txt")).has_value());

  // An absent old file matches a path where a directory stands; removing it leaves the directory.
  auto dir = check_land_record(store, base, land({change("dir", std::nullopt, std::nullopt)}, base));
  ASSERT_TRUE(dir.has_value()) << dir.error().display();
}

// A land of many files judges them all against the one base tree, read once.
TEST_F(LandCheck, ReadsEachBaseTreeOnce) {
  FileMap files;
  std::vector<LandChange> changes;
  for (int i = 0; i < 50; ++i) {
    std::string path = "many/f" + std::to_string(i);
    files[path] = file(static_cast<uint8_t>(i));
    changes.push_back(change(path, file(static_cast<uint8_t>(i)), file(static_cast<uint8_t>(i + 100))));
  }
  Hash start = tree_of(files);
  for (auto& [path, ref] : files) ref.blob = hash_of(static_cast<uint8_t>(ref.blob.bytes[0] + 100));
  Hash want = tree_of(files);
  store.reads = 0;
  auto r = check_land_record(store, start, land(changes, want));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, want);
  EXPECT_EQ(store.reads, 4);  // root and many/ for the lookups, and again for the update
}

TEST_F(LandCheck, Failures) {
  FileRef exec1 = file(1);
  exec1.exec = true;
  Hash wrong = hash_of(0xEE);
  FileMap after = base_files;
  after["a.txt"] = file(10);
  Hash computed = tree_of(after);

  struct Case {
    Landed record;
    std::string text;
  };
  const Case cases[] = {
      {land({change("a.txt", std::nullopt, file(10))}, base), "log record: land 7: a.txt is not what the revision before had"},
      {land({change("a.txt", exec1, file(10))}, base), "log record: land 7: a.txt is not what the revision before had"},
      {land({change("a.txt", file(4), file(10))}, base), "log record: land 7: a.txt is not what the revision before had"},
      {land({change("missing", file(1), std::nullopt)}, base),
       "log record: land 7: missing is not what the revision before had"},
      // The second change of a path is judged against the base tree first.
      {land({change("a.txt", file(1), file(10)), change("a.txt", file(1), file(11))}, base),
       "log record: land 7: a.txt appears twice"},
      {land({change("a.txt", file(1), file(10)), change("a.txt", file(10), file(11))}, base),
       "log record: land 7: a.txt is not what the revision before had"},
      {land({change("a.txt", file(1), file(10))}, wrong),
       "log record: land 7: its changes make tree " + hash::short_hex(computed) + ", not " + hash::short_hex(wrong)},
      // A removal that the recorded tree does not reflect.
      {land({change("a.txt", file(1), std::nullopt)}, base),
       "log record: land 7: its changes make tree " + hash::short_hex(tree_of({{"dir/b.txt", file(2)}, {"dir/sub/c.txt", file(3)}})) +
           ", not " + hash::short_hex(base)},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.record), c.text);

  // Tree update conflicts pass through unchanged.
  auto r = check_land_record(store, base, land({change("dir", std::nullopt, file(5))}, base));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Conflict);

  // A base tree that is not in the store.
  auto missing = check_land_record(store, hash_of(0x77), land({change("x", std::nullopt, file(1))}, base));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Missing);
}

}  // namespace
}  // namespace trov::codec
