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

}  // namespace
}  // namespace trov
