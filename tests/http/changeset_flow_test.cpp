// A changeset's whole way through HTTP alone, on both back ends: the objects
// the server lacks are found and uploaded, the changeset is submitted as a
// draft, queued, landed by the queue, and read back as landed at seq 1 with
// its file on the mainline.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "api/changeset.h"
#include "api/changeset_records.h"
#include "api/mainline.h"
#include "core/hash.h"
#include "core/json_record.h"
#include "lib/http_client.h"
#include "tests/http/served_demo.h"

namespace trov::test {
namespace {

using ChangesetFlow = ServedDemo;

TEST_P(ChangesetFlow, UploadedSubmittedQueuedAndLandedOverHttp) {
  auto client = client::HttpClient::make(server().url(""), admin, "human", std::nullopt);
  ASSERT_TRUE(client) << client.error().display();
  const std::string text = "written by the flow test\n";
  const Hash blob = hash::blob_id(text);

  auto missing = (*client)->missing_objects("demo", {blob, blobs[0]});
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(*missing, std::vector<Hash>{blob});
  auto sent = client::upload_missing_objects(**client, "demo", {{ObjectKind::Blob, blob, text}});
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, 1u);

  const Uuid id = submit("flow", {added("docs/flow.txt", blob)}, true);
  const std::string cs = "/api/v1/projects/demo/changesets/" + id.to_string();
  Answer queued = call("POST", cs + "/queue", R"({"queued":true})");
  ASSERT_EQ(queued.status, 200) << queued.body;

  auto info = json::from_str<api::ChangesetInfo>(get(cs).body);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, "landed");
  EXPECT_EQ(info->landed_seq, std::optional<uint64_t>(1));

  auto tree = json::from_str<api::TreeListing>(get("/api/v1/projects/demo/tree?seq=1").body);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->files.size(), 1u);
  EXPECT_EQ(tree->files[0].path, "docs/flow.txt");
  EXPECT_EQ(tree->files[0].file.blob, blob);
}

INSTANTIATE_TEST_SUITE_P(Both, ChangesetFlow,
                         ::testing::Values(sql::testing::Backend::Sqlite, sql::testing::Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
