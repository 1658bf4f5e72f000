// The row readers of the local store's listings: a row whose columns are
// not of the listing's types ends the read with a Store error; a record
// whose text does not read is the caller's to skip.

#include <gtest/gtest.h>

#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/local/store.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

using testing_local::TempDir;

TEST(LocalRows, TypesAreCheckedAndNothingPartialIsReturned) {
  TempDir dir;
  local::LocalStore store = testing_local::open_fresh(dir.path() / "s");
  // Empty tables: empty lists.
  EXPECT_TRUE(local::list_changesets(store)->empty());
  EXPECT_TRUE(local::list_worktrees(store)->empty());
  EXPECT_TRUE(local::encoding_map(store)->empty());

  local::LocalChangeset c;
  c.id = Uuid::new_v4();
  c.title = "good";
  c.state = "local";
  ASSERT_TRUE(local::save_changeset(store, c));
  ASSERT_TRUE(store.conn().exec("INSERT INTO changesets (id, json) VALUES ('bad-text', 'not a record')"));
  auto listed = local::list_changesets(store);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u) << "a record that does not read is left out";
  EXPECT_EQ(listed->front().title, "good");

  // Bytes where the record's text belongs: the whole read fails.
  ASSERT_TRUE(store.conn().exec("INSERT INTO changesets (id, json) VALUES ('bytes', X'7B7D')"));
  auto records = local::list_changesets(store);
  auto rows = local::changeset_rows(store);
  ASSERT_FALSE(records);
  ASSERT_FALSE(rows);
  for (const client::Error& failed : {records.error(), rows.error()}) {
    EXPECT_EQ(failed.kind(), client::Error::Kind::Store) << failed.display();
    EXPECT_NE(failed.display().find("is bytes, not text"), std::string::npos) << failed.display();
  }

  // Worktree paths in path order; an encoding map row of the wrong type fails.
  ASSERT_TRUE(store.conn().exec("INSERT INTO worktrees (path, added_at) VALUES ('/b', 'x'), ('/a', 'x')"));
  auto paths = local::list_worktrees(store);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{"/a", "/b"}));
  ASSERT_TRUE(store.conn().exec("INSERT INTO encoding_map (old, new) VALUES (X'00', 'text')"));
  EXPECT_FALSE(local::encoding_map(store));
}

}  // namespace
}  // namespace trov
