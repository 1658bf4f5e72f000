/*
 * Checks a pending changeset against the mainline without landing it. Three changesets are
 * submitted on revision 1 and one of them lands, so the other two must be judged against a tip
 * that has moved on beneath them.
 */
#include <gtest/gtest.h>

#include "server/db/fit.h"
#include "tests/land/land_fixture.h"

namespace trov {
namespace {

using test::add_file;
using test::edit_file;

class FitTest : public test::LandFixture {
 protected:
  db::ApiResult<std::vector<api::RefCheck>> check(const Uuid& id) {
    auto a = access(ann);
    return db.run([&](sql::Conn& c) -> db::ApiResult<std::vector<api::RefCheck>> {
      auto row = TROV_TRY(db::api(db::load_changeset(c, id)));
      if (!row) return std::unexpected(db::refusal(404, "not_found", "gone"));
      // With nullopt as the last argument, the answer holds one entry, for the ref "tip".
      return db::check_changeset_onto(c, a, *row, std::nullopt);
    });
  }
};

TEST_P(FitTest, TheCheckProjectsOntoTheTipAndFindsConflicts) {
  Hash a = blob("a\n"), b = blob("b\n"), c = blob("c\n"), d = blob("d\n");
  ASSERT_TRUE(land({submit({add_file("a.txt", a)})}));
  Uuid first = submit({edit_file("a.txt", a, b)}, 1, "first");
  Uuid second = submit({edit_file("a.txt", a, c)}, 1, "second");
  Uuid elsewhere = submit({add_file("d.txt", d)}, 1, "elsewhere");
  ASSERT_TRUE(land({first}));

  auto clean = check(elsewhere);
  ASSERT_TRUE(clean) << clean.error().message;
  ASSERT_EQ(clean->size(), 1u);
  EXPECT_EQ(clean->front().ref, "tip");
  EXPECT_EQ(clean->front().seq, 2u);
  EXPECT_TRUE(clean->front().clean);

  // The second changeset expects a.txt to hold a, but the first one has already landed b there at
  // @2, so it conflicts.
  auto clash = check(second);
  ASSERT_TRUE(clash) << clash.error().message;
  ASSERT_EQ(clash->size(), 1u);
  EXPECT_FALSE(clash->front().clean);
  EXPECT_FALSE(clash->front().conflicts.empty());
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(FitTest);

}  // namespace
}  // namespace trov
