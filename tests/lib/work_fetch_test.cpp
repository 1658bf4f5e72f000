#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "lib/local/store.h"
#include "lib/work/fetch.h"
#include "tests/lib/work_apply_fixture.h"

namespace trov {
namespace {

using work_test::FakeClient;
using work_test::WorkFixture;

// A genesis change from the server can only be checked with its blob at hand;
// fetching one whose blob the store lacks still stores both, in either of the
// ways objects are fetched.
TEST(WorkFetch, GenesisChangeArrivesWithItsBlob) {
  for (bool needed : {false, true}) {
    WorkFixture fx(0);
    FileRef blob = fx.server.blob("abc");
    Hash change = encoding::change_id(encoding::genesis_change("abc"));
    fx.server.objects[change] =
        client::WireObject{ObjectKind::Change, change, encoding::genesis_object(blob.blob)};

    auto store = fx.store();
    FakeClient client(fx.server);
    if (needed) {
      fetch::fetch_needed_objects(&client, store, work_test::kProject, {}, {change});
    } else {
      auto r = fetch::fetch_missing(client, store, work_test::kProject, {change});
      ASSERT_TRUE(r) << r.error().display();
    }
    auto got = store.get_change(change);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*local::has_object(store, blob.blob));
  }
}

// Objects come in batches of 2000 ids, each stored before the next is asked
// for; what the server leaves out is named.
TEST(WorkFetch, BatchesAreStoredOneByOne) {
  WorkFixture fx(0);
  std::vector<Hash> ids;
  for (int i = 0; i < 4001; ++i) ids.push_back(fx.server.blob("blob " + std::to_string(i)).blob);
  Hash absent = object::hash_object(ObjectKind::Blob, "never sent");
  ids.push_back(absent);
  auto store = fx.store();
  FakeClient client(fx.server);
  auto r = fetch::fetch_missing(client, store, work_test::kProject, ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "server did not return 1 object(s), e.g. " + hash::short_hex(absent));
  ASSERT_EQ(fx.server.fetches.size(), 3u);
  EXPECT_EQ(fx.server.fetches[0].size(), 2000u);
  EXPECT_EQ(fx.server.fetches[2].size(), 2u);
  EXPECT_TRUE(*local::has_object(store, ids[4000]));
}

}  // namespace
}  // namespace trov
