// Conflicts between changesets in flight as the real `trov serve` lists
// them: two changesets that add one path two ways list each other; once one
// lands, the other is conflicted and what is stacked on it is blocked by it.

#include <gtest/gtest.h>

#include <map>

#include "api/land.h"
#include "core/json_record.h"
#include "tests/http/served_demo.h"

namespace trov::test {
namespace {

const std::string A = "a0000000-0000-4000-8000-000000000001";
const std::string B = "b0000000-0000-4000-8000-000000000002";
const std::string D = "d0000000-0000-4000-8000-000000000004";
const std::string CS = "/api/v1/projects/demo/changesets";

using Lists = std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>;

class ConflictRoutes : public ServedDemo {
 protected:
  void submit(const std::string& id, std::vector<FileChange> changes, std::optional<std::string> after = {}) {
    api::SubmitChangeset s;
    s.title = id.substr(0, 1);
    s.changes = std::move(changes);
    s.draft = false;
    if (after) s.after = *Uuid::parse(*after);
    Answer put = call("PUT", CS + "/" + id, json::to_json(s));
    ASSERT_EQ(put.status, 200) << put.body;
  }

  // Per listed changeset: its conflicts_with and blocked_by.
  Lists relations() {
    Answer a = call("GET", CS + "?state=inflight&fields=conflicts_with,blocked_by");
    EXPECT_EQ(a.status, 200) << a.body;
    Lists out;
    auto v = json::parse(a.body);
    if (!v || !v->is_array()) {
      ADD_FAILURE() << a.body;
      return out;
    }
    auto ids = [](const json::Value* list) {
      std::vector<std::string> got;
      if (list && list->is_array())
        for (const json::Value& e : *list->as_array()) got.push_back(*e.as_string());
      return got;
    };
    for (const json::Value& o : *v->as_array())
      out[*o.find("id")->as_string()] = {ids(o.find("conflicts_with")), ids(o.find("blocked_by"))};
    return out;
  }
};

TEST_P(ConflictRoutes, ListingsCarryTheIndexsConflictsAndWhatTheyHoldUp) {
  submit(A, {added("x.txt", blobs[0])});
  submit(B, {added("x.txt", blobs[1])});
  submit(D, {added("y.txt", blobs[2])}, A);
  EXPECT_EQ(relations(), (Lists{{A, {{B}, {}}}, {B, {{A}, {}}}, {D, {{}, {}}}}));

  api::LandRequest land;
  land.changesets = {*Uuid::parse(B)};
  Answer landed = call("POST", "/api/v1/projects/demo/land", json::to_json(land));
  ASSERT_EQ(landed.status, 200) << landed.body;
  EXPECT_EQ(relations(), (Lists{{A, {{}, {}}}, {D, {{}, {A}}}}));
}

INSTANTIATE_TEST_SUITE_P(Both, ConflictRoutes,
                         ::testing::Values(sql::testing::Backend::Sqlite, sql::testing::Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
