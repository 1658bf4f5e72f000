// The offline road end to end through the library: start a changeset, edit
// two regions of one file, see two hunks, record one, see the status, and
// unapply the changeset, with no server to talk to.

#include <gtest/gtest.h>

#include "lib/work/apply.h"
#include "lib/work/diff.h"
#include "lib/work/new.h"
#include "lib/work/record.h"
#include "lib/work/status.h"
#include "record_fixture.h"

namespace trov::record {
namespace {

using record_test::Fixture;

std::string text_with(int a, int b) {
  std::string t;
  for (int i = 1; i <= 20; ++i) {
    t += "line " + std::to_string(i);
    if (i == a || i == b) t += " edited";
    t += "\n";
  }
  return t;
}

TEST(WorkOffline, NewRecordOneHunkStatusUnapply) {
  Fixture fx({{"notes.txt", text_with(0, 0)}, {"other.txt", "x\n"}});
  NewOptions o;
  o.title = "two regions";
  auto started = TROV_OK(new_changeset(fx.ctx(), o));
  EXPECT_TRUE(started.recorded.queued);
  const Uuid id = started.record.id;

  fx.write("notes.txt", text_with(3, 17));
  auto d = TROV_OK(diff::unrecorded(fx.ctx(), {}));
  ASSERT_EQ(d.hunks.size(), 2u);
  EXPECT_NE(d.hunks[0].id, d.hunks[1].id);
  EXPECT_NE(d.diff.find(d.hunks[0].id), std::string::npos);
  EXPECT_NE(d.diff.find(d.hunks[1].id), std::string::npos);

  RecordArgs args;
  args.paths = {d.hunks[0].id};
  auto rec = TROV_OK(record(fx.ctx(), args));
  EXPECT_TRUE(rec.report.queued);
  EXPECT_TRUE(rec.record.dirty);
  EXPECT_FALSE(rec.record.server_version);
  auto left = TROV_OK(diff::unrecorded(fx.ctx(), {}));
  ASSERT_EQ(left.hunks.size(), 1u);
  EXPECT_EQ(left.hunks[0].id, d.hunks[1].id);

  auto st = TROV_OK(status::status(fx.ctx()));
  ASSERT_EQ(st.applied.size(), 1u);
  EXPECT_EQ(st.current, id);
  EXPECT_TRUE(st.applied[0].current);
  EXPECT_EQ(st.applied[0].sync, "not synced");
  EXPECT_EQ(st.unrecorded, (std::vector<diff::PathChange>{{"notes.txt", "modified"}}));

  auto un = TROV_OK(unapply_changeset(fx.ctx(), local::short_id(id)));
  EXPECT_EQ(un.id, id);
  EXPECT_EQ(fx.read("notes.txt"), text_with(17, 0));
  EXPECT_EQ(fx.read("other.txt"), "x\n");
  // Nothing recorded offline is lost: the record keeps its change.
  auto kept = fx.record_of(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->changes.size(), 1u);
  EXPECT_TRUE(kept->dirty);
}

}  // namespace
}  // namespace trov::record
