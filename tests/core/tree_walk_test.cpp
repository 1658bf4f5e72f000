/*
 * Exercises the operations that work on whole directory trees in a store: building from a file
 * list, listing, updating, looking up one path, comparing two trees and checking listed paths. The
 * tests mostly build trees from flat path maps and compare ids, since equal content must give an
 * equal id whichever way the tree was made. The store counts its reads and tree writes; tests that
 * care about cost set the counters to zero after building, then assert how many trees a walk
 * touched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/path.h"
#include "core/tree.h"
#include "core/tree_walk.h"
#include "tests/core/counting_store.h"

namespace trov {
namespace {

using test::CountingStore;
using List = std::vector<std::string>;

// The content is hashed but not stored, so the walks have to manage with tree objects alone.
FileRef file(const std::string& content, bool exec = false) {
  return FileRef{.blob = hash::blob_id(content), .exec = exec};
}

// A new fixture is made for each test, so stored trees and counters do not carry over from one to
// the next.
class TreeWalk : public ::testing::Test {
 protected:
  Hash build(const FileMap& files) {
    auto r = object::tree_from_files(store, files);
    EXPECT_TRUE(r) << r.error().display();
    return *r;
  }
  // An empty filter lists everything. On failure the test is marked as failed and goes on with an
  // empty map.
  FileMap list(const Hash& root, const List& filter = {}) {
    auto r = object::list_files(store, root, filter);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : FileMap{};
  }
  // Hands back the result unopened, as some tests expect an error from it.
  CoreResult<Hash> update(const Hash& root, const ChangeMap& changes) {
    return object::update_tree(store, root, changes);
  }
  CountingStore store;
};

TEST_F(TreeWalk, BuildAndListRoundTrip) {
  // "a.txt" sorts before "a/b" as a path ('.' is below '/'), but in the tree the directory "a"
  // sorts before "a.txt". Building must cope with both orders.
  FileMap files = {{"a.txt", file("1")}, {"a/b", file("2", true)}, {"a/c/d", file("3")}, {"z", file("4")}};
  files["l"] = FileRef{.blob = hash::blob_id("target"), .link = true, .graph = hash::blob_id("g")};
  Hash root = build(files);
  EXPECT_EQ(list(root), files);
  // Same files, same tree.
  EXPECT_EQ(build(files), root);
  EXPECT_EQ(build({}), object::empty_tree_id());
}

TEST_F(TreeWalk, ExecAndLinkIsALink) {
  Hash root = build({{"x", FileRef{.blob = hash::blob_id("t"), .exec = true, .link = true}}});
  Tree t = *store.get_tree(root);
  EXPECT_EQ(t.entries.at("x").kind, EntryKind::Link);
  // The exec flag is gone after the round trip: an entry has one kind, and link wins.
  EXPECT_EQ(list(root).at("x"), (FileRef{.blob = hash::blob_id("t"), .link = true}));
}

TEST_F(TreeWalk, RemovalsOnEmptyTreeGiveEmptyTree) {
  auto r = update(object::empty_tree_id(), {{"a", std::nullopt}, {"b/c", std::nullopt}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, object::empty_tree_id());
}

TEST_F(TreeWalk, EmptiedDirectoriesDisappearUpwards) {
  Hash root = build({{"a/b/c", file("1")}, {"x", file("2")}});
  Hash after = *update(root, {{"a/b/c", std::nullopt}});
  // Removing c empties a/b, which in turn empties a. Neither may stay as an empty directory, or
  // the id would differ from that of a tree built without them.
  EXPECT_EQ(after, build({{"x", file("2")}}));
  EXPECT_FALSE(store.get_tree(after)->entries.contains("a"));
  EXPECT_EQ(*update(after, {{"x", std::nullopt}}), object::empty_tree_id());
}

TEST_F(TreeWalk, UpdateConflictsAndHarmlessRemovals) {
  Hash file_a = build({{"a", file("1")}});
  Hash dir_a = build({{"a/b", file("1")}});
  Hash deep = build({{"d/a", file("1")}});
  struct Case {
    const char* label;
    Hash root;
    ChangeMap changes;
    std::string error;  // empty: the root stays the same
  };
  // Setting a path never turns a file into a directory or the reverse; the old entry must be
  // removed first. The message names the component in the way, not the full path: "d/a/b/c"
  // reports "a". A removal that finds no file at its path changes nothing and gives back the same
  // root id.
  const Case cases[] = {
      {"set below a file", file_a, {{"a/b", file("2")}}, "cannot create a/...: \"a\" is a file"},
      {"set below a file, deeper", deep, {{"d/a/b/c", file("2")}}, "cannot create a/...: \"a\" is a file"},
      {"file over a directory", dir_a, {{"a", file("2")}}, "cannot write file \"a\": a directory with that name exists"},
      {"remove below a file", file_a, {{"a/b", std::nullopt}}, ""},
      {"remove a directory as a file", dir_a, {{"a", std::nullopt}}, ""},
      {"remove what is not there", dir_a, {{"q", std::nullopt}, {"a/q/r", std::nullopt}}, ""},
  };
  for (const auto& c : cases) {
    auto r = update(c.root, c.changes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().display();
      EXPECT_EQ(*r, c.root) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Conflict) << c.label;
      EXPECT_EQ(r.error().display(), c.error) << c.label;
    }
  }
}

TEST_F(TreeWalk, OneSubtreeForSiblingChanges) {
  Hash root = *update(object::empty_tree_id(), {{"x/a", file("1")}, {"x/b", file("2")}});
  Tree t = *store.get_tree(root);
  // Both changes must land in a single new "x"; handling them apart could let the second subtree
  // replace the first.
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(store.get_tree(t.entries.at("x").hash)->entries.size(), 2u);
}

TEST_F(TreeWalk, UpdateReadsOnlyChangedPaths) {
  FileMap files;
  for (std::string d : {"p", "q", "r"})
    for (std::string f : {"1", "2"}) files[d + "/s/" + f] = file(d + f);
  Hash root = build(files);
  // Reset after the build, which writes seven trees: the root, p, q, r and an s below each of the
  // three.
  store.reads = 0;
  store.tree_writes = 0;
  Hash after = *update(root, {{"q/s/1", file("new")}});
  EXPECT_EQ(store.reads, 3);        // root, q, q/s
  EXPECT_EQ(store.tree_writes, 3);  // the same three, rewritten
  files["q/s/1"] = file("new");
  EXPECT_EQ(after, build(files));
}

TEST_F(TreeWalk, EntryAtPath) {
  Hash root = build({{"a/b", file("1")}, {"f", file("2")}});
  struct Case {
    std::string path;
    std::optional<FileRef> want;
  };
  // A directory, the empty path, a step below a file, a trailing slash and an unknown name all
  // give no entry, and none of them is an error.
  const Case cases[] = {
      {"a/b", file("1")}, {"f", file("2")},     {"a", std::nullopt},   {"", std::nullopt},
      {"f/x", std::nullopt}, {"a/c", std::nullopt}, {"a/b/", std::nullopt}, {"zz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = object::entry_at_path(store, root, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.want) << c.path;
  }
}

TEST_F(TreeWalk, ListWithFilters) {
  Hash root = build({{"ab", file("1")}, {"a/b/c", file("2")}, {"a/bc", file("3")}, {"a/x", file("4")}});
  auto keys = [](const FileMap& m) {
    List out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  // Filters match whole path components: "a" does not take in "ab", nor does "a/b" take in "a/bc".
  EXPECT_EQ(keys(list(root, {"a"})), (List{"a/b/c", "a/bc", "a/x"}));
  EXPECT_EQ(keys(list(root, {"a/b"})), (List{"a/b/c"}));
  // The result is in path order, not in the order of the filters.
  EXPECT_EQ(keys(list(root, {"ab", "a/x"})), (List{"a/x", "ab"}));
  EXPECT_EQ(keys(list(root, {"nothing"})), List{});
  store.reads = 0;
  list(root, {"ab"});
  EXPECT_EQ(store.reads, 1);  // a/ cannot hold ab: not entered
}

TEST_F(TreeWalk, DiffOfATreeWithItselfReadsNothing) {
  Hash root = build({{"a/b", file("1")}});
  store.reads = 0;
  EXPECT_TRUE(object::diff_trees(store, root, root, {})->empty());
  EXPECT_EQ(store.reads, 0);
}

TEST_F(TreeWalk, DiffIgnoresGraphIdsUnlessAskedToCompareThem) {
  FileRef with_graph = file("1");
  with_graph.graph = hash::blob_id("graph");
  Hash a = build({{"d/f", file("1")}});
  Hash b = build({{"d/f", with_graph}});
  // The graph id is part of the tree's bytes, so the roots differ and the walk cannot stop there;
  // it has to compare the entries themselves.
  ASSERT_NE(a, b);
  EXPECT_TRUE(object::diff_trees(store, a, b, {})->empty());
  EXPECT_EQ(*object::diff_trees(store, a, b, {}, object::GraphIds::Compared),
            (std::vector<PathChange>{{"d/f", file("1"), with_graph}}));
}

TEST_F(TreeWalk, DiffFileBecomesDirectoryAndBack) {
  Hash as_file = build({{"a", file("1")}});
  Hash as_dir = build({{"a/b", file("2")}});
  auto forward = *object::diff_trees(store, as_file, as_dir, {});
  // Changes come in tree order, which is not always an order to apply them in: on the way back the
  // new file "a" is listed before the removal of "a/b".
  EXPECT_EQ(forward, (std::vector<PathChange>{{"a", file("1"), std::nullopt}, {"a/b", std::nullopt, file("2")}}));
  auto back = *object::diff_trees(store, as_dir, as_file, {});
  EXPECT_EQ(back, (std::vector<PathChange>{{"a", std::nullopt, file("1")}, {"a/b", file("2"), std::nullopt}}));
}

TEST_F(TreeWalk, DiffRunsInTreeOrderAndFollowsTheDifference) {
  FileMap old_files = {{"a.txt", file("1")}, {"a/b", file("2")}, {"k/x", file("3")}, {"m/y", file("4")}};
  FileMap new_files = old_files;
  // Same content with another exec flag still counts as a change.
  new_files["a.txt"] = file("1", true);
  new_files["a/b"] = file("5");
  new_files.erase("k/x");
  new_files["n"] = file("6");
  Hash o = build(old_files), n = build(new_files);
  store.reads = 0;
  auto d = *object::diff_trees(store, o, n, {});
  // "a/b" comes before "a.txt" because the walk follows entry names, where "a" is a prefix of
  // "a.txt"; sorting whole paths would put them the other way round.
  EXPECT_EQ(d, (std::vector<PathChange>{{"a/b", file("2"), file("5")},
                                        {"a.txt", file("1"), file("1", true)},
                                        {"k/x", file("3"), std::nullopt},
                                        {"n", std::nullopt, file("6")}}));
  EXPECT_EQ(store.reads, 5);  // both roots, both a/, the old k/ (m/ is the same on both sides)
  auto filtered = *object::diff_trees(store, o, n, List{"k"});
  EXPECT_EQ(filtered, (std::vector<PathChange>{{"k/x", file("3"), std::nullopt}}));
}

TEST_F(TreeWalk, MissingSubtreeEndsTheWalk) {
  Tree root;
  Hash gone = hash::blob_id("no such tree");
  // The root is stored but the subtree it points to is not. Each of the three walks needs that
  // subtree, and must report it as missing instead of treating it as empty.
  root.entries["d"] = {EntryKind::Dir, gone, std::nullopt};
  Hash id = *store.put_tree(root);
  for (auto r : {object::list_files(store, id, {}).error(),
                 object::diff_trees(store, object::empty_tree_id(), id, {}).error(),
                 object::update_tree(store, id, {{"d/x", file("1")}}).error()}) {
    EXPECT_EQ(r.kind(), CoreError::Kind::Missing);
    EXPECT_EQ(r.display(), "missing tree " + hash::short_hex(gone));
  }
}

// Paths and trees from outside can nest very deep; every walk takes them
// with explicit stacks and one path buffer.
TEST_F(TreeWalk, VeryDeepPaths) {
  std::string dir;
  // Ten thousand nested directories, giving a path of 20001 bytes with the file name.
  for (int i = 0; i < 10000; ++i) dir += i ? "/d" : "d";
  const std::string path = dir + "/f";
  Hash root = build({{path, file("deep")}, {"top", file("1")}});
  EXPECT_EQ(list(root), (FileMap{{path, file("deep")}, {"top", file("1")}}));
  EXPECT_EQ(*object::entry_at_path(store, root, path), file("deep"));
  auto diff = *object::diff_trees(store, object::empty_tree_id(), root, List{path});
  EXPECT_EQ(diff, (std::vector<PathChange>{{path, std::nullopt, file("deep")}}));
  // Removal and addition meet in the deepest directory within one update, so that directory must
  // survive.
  Hash moved = *update(root, {{path, std::nullopt}, {dir + "/g", file("deep")}});
  EXPECT_EQ(list(moved), (FileMap{{dir + "/g", file("deep")}, {"top", file("1")}}));
  // Removing the one deep file empties every directory above it.
  EXPECT_EQ(*update(root, {{path, std::nullopt}}), build({{"top", file("1")}}));
}

// A tree from outside may name entries anything its decoder accepts; listing
// passes the names through and the checked form refuses them before any file
// could be written.
TEST_F(TreeWalk, HostileTreeNeverYieldsACheckedPath) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The expected path is "sub/" with the raw name joined on. A leading slash or an empty name
  // therefore shows up as an empty component, and slashes inside a name count as separators.
  // Backslashes appear doubled because the message prints the path escaped.
  const Case cases[] = {
      {"..", "path \"sub/..\" has an invalid component"},
      {"../../etc/passwd", "path \"sub/../../etc/passwd\" has an invalid component"},
      {"/etc/passwd", "path \"sub//etc/passwd\" has an invalid component"},
      {"", "path \"sub/\" has an invalid component"},
      {".", "path \"sub/.\" has an invalid component"},
      {".trov", "path \"sub/.trov\" is inside .trov"},
      {".trov/hooks/x", "path \"sub/.trov/hooks/x\" is inside .trov"},
      {"..\\..\\x", "path \"sub/..\\\\..\\\\x\" contains a backslash or NUL"},
  };
  for (const auto& c : cases) {
    Tree inner;
    inner.entries[c.name] = {EntryKind::File, hash::blob_id("evil"), std::nullopt};
    Tree outer;
    outer.entries["sub"] = {EntryKind::Dir, *store.put_tree(inner), std::nullopt};
    // Round trip through the binary form, as a tree arriving from outside would.
    Hash root = *store.put(ObjectKind::Tree, object::encode_tree(outer));
    // Listing succeeds even for these names; refusing them is left to checked_files, so callers
    // must go through it before using a path.
    FileMap files = list(root);
    ASSERT_EQ(files.size(), 1u) << c.name;
    auto checked = object::checked_files(files);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind(), CoreError::Kind::Invalid);
    EXPECT_EQ(checked.error().display(), c.error);
  }
  // A well-formed tree passes whole.
  Hash good = build({{"a/b", file("1")}, {"c", file("2")}});
  auto checked = object::checked_files(list(good));
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->size(), 2u);
  EXPECT_EQ(checked->begin()->first.str(), "a/b");
}

}  // namespace
}  // namespace trov
